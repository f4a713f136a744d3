/*
 * Runs `register` by handing the path on as typed, then flushes standard output.
 */
#include <iostream>

#include "registration/register.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Register& args) {
    registration::register_command(args.path, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
