#include <iostream>

#include "workbench/vectorize.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Vectorize& args) {
    const auto outcome = workbench::vectorize_command(args.uuid, std::cout, std::cerr);
    std::cout.flush();
    // The failure line is already printed; only the status is left to give.
    if (outcome.failed()) throw ExitStatus(1);
}

}  // namespace quorvane::playground::commands
