#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Story&) { throw not_built("story"); }

}  // namespace quorvane::playground::commands
