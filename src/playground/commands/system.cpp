#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::System&) { throw not_built("system"); }

}  // namespace quorvane::playground::commands
