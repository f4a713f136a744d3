#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Chunk&) { throw not_built("chunk"); }

}  // namespace quorvane::playground::commands
