#include <iostream>

#include "lib/commands/chunk.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Chunk& args) {
    lib::commands::chunk_command(args.uuid, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
