/*
 * Sends a parsed command to the workbench function that runs it. The variant's active record picks
 * one lambda in dispatch, which passes the record's fields on as plain arguments. Records with an
 * action word first go through a converter that builds the workbench's own argument type, so the
 * console functions called here do not take parser types. `server` and `worker` are the
 * exceptions: they receive their parser record whole.
 */
#include "playground/dispatch.hpp"

#include <variant>

#include "workbench/console.hpp"
#include "workbench/lookup.hpp"

namespace quorvane::playground {
namespace {

// Joins several lambdas into one visitor by inheriting from them all; the using line brings their
// call operators into a single overload set.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the template arguments be deduced from the braced lambdas; before C++20 an aggregate needs
// this guide.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Maps by name, so the two enums need not share an order or numbering. Without a default case, a
// compiler can warn about an enumerator left out.
workbench::ApiKeyAction action_of(cli::ApiKeyAction action) {
    using A = workbench::ApiKeyAction;
    switch (action) {
        case cli::ApiKeyAction::Create: return A::Create;
        case cli::ApiKeyAction::List: return A::List;
        case cli::ApiKeyAction::Validate: return A::Validate;
        case cli::ApiKeyAction::Revoke: return A::Revoke;
        case cli::ApiKeyAction::Rotate: return A::Rotate;
        case cli::ApiKeyAction::Stats: return A::Stats;
    }
    // Only a value outside the enumerators gets here.
    return A::List;
}

workbench::GiteaAction action_of(cli::GiteaAction action) {
    using A = workbench::GiteaAction;
    switch (action) {
        case cli::GiteaAction::Create: return A::Create;
        case cli::GiteaAction::List: return A::List;
        case cli::GiteaAction::Delete: return A::Delete;
        case cli::GiteaAction::Verify: return A::Verify;
    }
    return A::List;
}

workbench::N8nAction action_of(cli::N8nAction action) {
    using A = workbench::N8nAction;
    switch (action) {
        case cli::N8nAction::Create: return A::Create;
        case cli::N8nAction::List: return A::List;
        case cli::N8nAction::Delete: return A::Delete;
        case cli::N8nAction::Verify: return A::Verify;
    }
    return A::List;
}

workbench::ApiKeyArgs api_key_args(const cli::ApiKey& args) {
    workbench::ApiKeyArgs a;
    a.action = action_of(args.action);
    a.name = args.name;
    // The key type is turned from text into its enum here; the other optional fields are copied,
    // absent ones staying absent.
    a.key_type = workbench::parse_key_type(args.key_type);
    a.ttl = args.ttl;
    a.key = args.key;
    return a;
}

workbench::GiteaArgs gitea_args(const cli::Gitea& args) {
    workbench::GiteaArgs a;
    a.action = action_of(args.action);
    a.username = args.username;
    a.password = args.password;
    a.token_name = args.token_name;
    a.scopes = args.scopes;
    return a;
}

workbench::N8nArgs n8n_args(const cli::N8n& args) {
    workbench::N8nArgs a;
    a.action = action_of(args.action);
    a.api_key = args.api_key;
    a.label = args.label;
    a.expires_in_days = args.expires_in_days;
    return a;
}

}  // namespace

void dispatch(const cli::Commands& command) {
    using namespace workbench;
    // There is no catch-all lambda, so a record added to cli::Commands without a line here fails
    // to compile instead of being ignored at run time.
    std::visit(Overloaded{
                   [](const cli::Register& a) { console_register(a.path); },
                   [](const cli::Process& a) {
                       // Filled by position: swapping the two flags, force and resume, would still
                       // compile.
                       console_process(ProcessRequest{a.target, a.modules, a.cloud, a.force, a.resume});
                   },
                   [](const cli::Chunk& a) { console_chunk(a.uuid); },
                   [](const cli::Story& a) { console_story(a.uuid); },
                   [](const cli::Vectorize& a) { console_vectorize(a.uuid); },
                   [](const cli::Play& a) { console_play(a.target); },
                   [](const cli::Watch& a) { console_watch(a.directories); },
                   [](const cli::System& a) { console_system(a.gpu); },
                   [](const cli::Server& a) { run_server(a); },
                   [](const cli::Worker& a) { run_worker(a); },
                   [](const cli::Query& a) { console_query(a.query); },
                   [](const cli::Lookup& a) { console_lookup(a.path); },
                   [](const cli::Resolve& a) { console_resolve(a.uuid); },
                   [](const cli::Thumbnails& a) { console_thumbnails(a.uuid, a.count); },
                   [](const cli::Status& a) { console_status(a.uuid); },
                   [](const cli::Backup& a) { console_backup(a.action, a.days); },
                   [](const cli::ApiKey& a) { console_api_key(api_key_args(a)); },
                   [](const cli::Gitea& a) { console_gitea(gitea_args(a)); },
                   [](const cli::N8n& a) { console_n8n(n8n_args(a)); },
               },
               command);
}

}  // namespace quorvane::playground
