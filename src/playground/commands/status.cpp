/*
 * Runs `status` with the UUID, which may be absent, then flushes standard output.
 */
#include <iostream>

#include "workbench/status.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Status& args) {
    workbench::status_command(args.uuid, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
