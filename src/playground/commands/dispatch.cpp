#include <cstdio>
#include <variant>

#include "playground/commands/commands.hpp"

namespace quorvane::playground::commands {

void dispatch(const cli::Commands& command) {
    std::visit([](const auto& args) { run(args); }, command);
}

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once: a long-running command's lines must show while it runs, also when
    // standard output is a pipe.
    std::fflush(stdout);
}

Error not_built(std::string_view name) {
    return Error("the `" + std::string(name) + "` sub-command is not built yet");
}

}  // namespace quorvane::playground::commands
