#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Thumbnails&) { throw not_built("thumbnails"); }

}  // namespace quorvane::playground::commands
