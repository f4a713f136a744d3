#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// Reading a whole file into memory: result files, settings files, /proc and /sys entries.
namespace quorvane::core {

// Why read_file failed: the system's error, and whether the file could be opened at all.
struct FileReadFailure {
    std::error_code code;
    bool opened = false;
};

// The whole content of the file at `path`, read to its end with plain reads (so files that
// report no size, as those of /proc, come whole). A directory, or an I/O error part way, is a
// failure, never an empty or partial text. On failure returns nullopt and, when `failure` is
// given, says why there. Thread-safe.
std::optional<std::string> read_file(const std::filesystem::path& path, FileReadFailure* failure = nullptr);

}  // namespace quorvane::core
