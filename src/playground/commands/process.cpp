#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Process&) { throw not_built("process"); }

}  // namespace quorvane::playground::commands
