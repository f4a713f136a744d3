#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Backup&) { throw not_built("backup"); }

}  // namespace quorvane::playground::commands
