#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void run(const cli::ApiKey&) { throw not_built("api-key"); }

}  // namespace quorvane::playground::commands
