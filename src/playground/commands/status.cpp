#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Status&) { throw not_built("status"); }

}  // namespace quorvane::playground::commands
