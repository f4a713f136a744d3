#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

// Echoes the UUID; nothing is looked up.
void run(const cli::Resolve& args) {
    print_line("Resolving UUID: " + args.uuid);
    print_line("(Database lookup not implemented yet)");
}

}  // namespace quorvane::playground::commands
