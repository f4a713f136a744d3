/*
 * Runs `system`, passing on whether GPU was asked for, then flushes standard output.
 */
#include <iostream>

#include "playground/commands/commands.hpp"
#include "ui/system_report.hpp"

namespace quorvane::playground::commands {

void run(const cli::System& args) {
    ui::system_report::run_system_command(args.gpu, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
