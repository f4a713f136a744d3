/*
 * Runs `n8n`: the parsed record is copied into the workbench's argument type and passed on with
 * the three standard streams, then standard output is flushed.
 */
#include <iostream>

#include "workbench/n8n.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

namespace {

workbench::N8nAction action_of(cli::N8nAction action) {
    using A = workbench::N8nAction;
    // No default case, so a compiler can warn when an action is added without its line here.
    switch (action) {
        case cli::N8nAction::Create: return A::Create;
        case cli::N8nAction::List: return A::List;
        case cli::N8nAction::Delete: return A::Delete;
        case cli::N8nAction::Verify: return A::Verify;
    }
    return A::List;
}

}  // namespace

void run(const cli::N8n& args) {
    workbench::N8nArgs a;
    a.action = action_of(args.action);
    a.api_key = args.api_key;
    a.label = args.label;
    a.expires_in_days = args.expires_in_days;
    workbench::n8n_command(a, std::cout, std::cerr, std::cin);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
