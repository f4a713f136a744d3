/*
 * Runs `story` by handing the UUID text on as typed, then flushes standard output.
 */
#include <iostream>

#include "workbench/story.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Story& args) {
    workbench::story_command(args.uuid, std::cout);
    std::cout.flush();
}

}  // namespace quorvane::playground::commands
