#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::N8n&) { throw not_built("n8n"); }

}  // namespace quorvane::playground::commands
