#pragma once

#include <string>

namespace quorvane::cli {

// What a command-line parser printed instead of producing a command: help, the version or a
// usage error. The caller writes `out` to standard output and `err` to standard error and exits
// with `status`.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

}  // namespace quorvane::cli
