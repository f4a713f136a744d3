#include "workbench/common.hpp"

#include <cstdio>

namespace quorvane::workbench {

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once: a long-running command's lines must show while it runs, also when
    // standard output is a pipe.
    std::fflush(stdout);
}

}  // namespace quorvane::workbench
