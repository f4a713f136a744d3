#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::Gitea&) { throw not_built("gitea"); }

}  // namespace quorvane::playground::commands
