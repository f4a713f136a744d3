/*
 * Runs `gitea`: the parsed record is copied field by field into the workbench's argument type and
 * passed on with the three standard streams, then standard output is flushed.
 */
#include <iostream>

#include "workbench/gitea.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

namespace {

workbench::GiteaAction action_of(cli::GiteaAction action) {
    using A = workbench::GiteaAction;
    switch (action) {
        case cli::GiteaAction::Create: return A::Create;
        case cli::GiteaAction::List: return A::List;
        case cli::GiteaAction::Delete: return A::Delete;
        case cli::GiteaAction::Verify: return A::Verify;
    }
    // Reached only by a value outside the four enumerators; the switch covers the rest.
    return A::List;
}

}  // namespace

void run(const cli::Gitea& args) {
    workbench::GiteaArgs a;
    a.action = action_of(args.action);
    a.username = args.username;
    a.password = args.password;
    a.token_name = args.token_name;
    a.scopes = args.scopes;
    workbench::gitea_command(a, std::cout, std::cerr, std::cin);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
