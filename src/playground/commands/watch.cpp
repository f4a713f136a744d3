#include "core/text/display.hpp"
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

// Echoes the directories; no watcher is started here (the server sub-command runs one).
void run(const cli::Watch& args) {
    print_line("Starting watcher: " + core::text::debug_optional(args.directories));
}

}  // namespace quorvane::playground::commands
