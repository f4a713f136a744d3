/*
 * Runs `api-key`: the parsed record is copied into the workbench's own argument type, which goes
 * to the command together with the three standard streams, and standard output is flushed once it
 * returns.
 */
#include <iostream>

#include "workbench/api_key.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

namespace {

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
    // Reached only by a value outside the six enumerators.
    return A::List;
}

}  // namespace

void run(const cli::ApiKey& args) {
    workbench::ApiKeyArgs a;
    a.action = action_of(args.action);
    a.name = args.name;
    // The only text field interpreted here; the other optional values stay absent when absent.
    a.key_type = workbench::parse_key_type(args.key_type);
    a.ttl = args.ttl;
    a.key = args.key;
    workbench::api_key_command(a, std::cout, std::cerr, std::cin);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
