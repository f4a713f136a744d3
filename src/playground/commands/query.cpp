#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

// Echoes the query; nothing is searched.
void run(const cli::Query& args) { print_line("Query: " + args.query); }

}  // namespace quorvane::playground::commands
