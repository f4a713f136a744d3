#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::core::storage {

// Names and writes a video's JSON result files, "{uuid}.{type}.json" under one base
// directory. It owns only the base path and holds no open file. Safe to share between threads;
// two writes of the same file race and the last rename wins, each leaving a whole file.
class FileManager {
public:
    explicit FileManager(std::filesystem::path base);

    const std::filesystem::path& base() const noexcept { return base_; }

    // The base directory joined with "{uuid}.{type}.json" (the bare name when the base is
    // empty). Throws quorvane::Error when the UUID is not 32 hexadecimal characters or the type
    // is not a plain word of letters, digits, '_' and '-', so no name can leave the base.
    std::filesystem::path get_json_path(std::string_view uuid, std::string_view type) const;

    // Writes `content` (JSON text made by the caller) to get_json_path(uuid, type), creating
    // missing directories, and returns the path. The content goes to a temporary file in the
    // same directory that is then renamed over the final name, so a failed write leaves either
    // the old file or none, never a truncated one. Throws quorvane::Error carrying the
    // operating system's message.
    std::filesystem::path save_json(std::string_view uuid, std::string_view type,
                                    std::string_view content) const;

private:
    std::filesystem::path base_;
};

// True when `type` may name a result file: non-empty, only ASCII letters, digits, '_', '-'.
bool is_result_type(std::string_view type) noexcept;

// Every result file that this system itself writes (outside the analysis scripts' own
// result-file protocol) goes through one of these two, so a full disk, a crash or a kill never
// leaves an empty or partial file under the final name.

// Writes `content` to `path` through a temporary file in the same directory, flushed and then
// renamed over `path`: afterwards `path` holds either its old content or all of `content`. The
// parent directory must exist (it is not created). Throws quorvane::Error with the operating
// system's message (ENOSPC, EFBIG, EACCES, ...); the temporary file is removed first.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Copies the file `from` to `to` the same way, except that the copy takes its name only when
// nothing has it yet: an existing `to` is never replaced (the error is EEXIST's message) and a
// failed copy leaves nothing at `to`. Throws quorvane::Error with the operating system's message.
void copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvane::core::storage
