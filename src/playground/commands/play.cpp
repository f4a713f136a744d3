#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

// Echoes the target; nothing is played or looked up.
void run(const cli::Play& args) { print_line("Playing: " + args.target); }

}  // namespace quorvane::playground::commands
