/*
 * Ends `server` with the not-built error, without reading its arguments.
 */
#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Server&) { throw not_built("server"); }

}  // namespace quorvane::playground::commands
