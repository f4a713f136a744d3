#include <iostream>

#include "lib/commands/story.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Story& args) {
    lib::commands::story_command(args.uuid, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
