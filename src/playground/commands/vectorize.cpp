#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Vectorize&) { throw not_built("vectorize"); }

}  // namespace quorvane::playground::commands
