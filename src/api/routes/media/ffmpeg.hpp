#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/response.hpp"
#include "core/process/child.hpp"
#include "core/storage/stored_file.hpp"

// ffmpeg for the media routes: its executable, the prepared command, a run of it through the
// gate (ffmpeg_gate.hpp), the times it is given, and the private directory its output files lie
// in. Safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// The ffmpeg executable, resolved once per process on first use: QUORVANE_FFMPEG as set (an
// empty value counts as set; a value that is not UTF-8 counts as unset), else the full-build
// install path when it exists, else "ffmpeg" looked up on the PATH.
const std::string& ffmpeg_binary();

// The resolution rule of ffmpeg_binary() for an environment value (null when unset).
std::string resolve_ffmpeg_binary(const char* env_value);

// A prepared command for ffmpeg_binary() with no arguments yet (the caller appends them): its
// standard input /dev/null, and DYLD_LIBRARY_PATH set to the full build's library directory
// when that directory exists at this call (the environment is otherwise inherited).
core::process::Command ffmpeg_command();

// What a run of ffmpeg keeps of its output streams.
enum class FfmpegOutput {
    none,     // both dropped
    text,     // both kept as text (Result::out and Result::err)
    picture,  // standard output kept as raw bytes (Result::out), the error output dropped
};

// Runs ffmpeg through the shared gate with `args` after the program, handing it `input` (named
// in `args` by its child_path) and keeping `output` of its streams. Throws the gate's
// http::ServiceBusy (503) when no slot is free, http::InternalError (500) when it cannot be
// started; a run that fails or times out is a result.
core::process::Result run_ffmpeg(std::vector<std::string> args, const core::storage::StoredFile& input,
                                 FfmpegOutput output);

// A time as ffmpeg is given it: the shortest decimal text that reads back as the same double,
// never with an exponent, a whole number without a fraction (2.5 -> "2.5", 10.0 -> "10",
// 1e-7 -> "0.0000001"). The value must be finite.
std::string ffmpeg_time(double value);

// A private directory (mode 0700) for one clip, removed with its contents however the request
// ends, so no other user can read or plant the clip and nothing is left behind.
class ClipDir {
public:
    ClipDir();
    ~ClipDir();
    ClipDir(const ClipDir&) = delete;
    ClipDir& operator=(const ClipDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // A path in the directory no other request's file has: `prefix`, a random UUID, then
    // `extension`.
    std::filesystem::path unique_file(std::string_view prefix, std::string_view extension) const;

private:
    std::filesystem::path path_;
};

// The finished clip at `path` as the answer: 200 video/mp4 with its length. The open file
// outlives its directory entry, so the clip's directory may go once this returns.
http::Response clip_response(const std::filesystem::path& path);

}  // namespace quorvane::api::routes::media
