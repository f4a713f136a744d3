#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Register&) { throw not_built("register"); }

}  // namespace quorvane::playground::commands
