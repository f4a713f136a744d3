#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::task {
class TaskRegistry;
}  // namespace quorvane::core::task

// The upload-directory watcher: once a minute it counts the video files lying directly in each
// watched directory and logs the count. It only reports: it registers nothing and touches no
// store (registration stays with the API, which the log line points to).
namespace quorvane::watcher {

inline constexpr const char* kSftpRootVar = "QUORVANE_SFTP_ROOT";

// Compared with a file's extension turned to lower case.
inline constexpr const char* kVideoExtensions[] = {"mp4", "mov", "mkv"};

struct WatcherConfig {
    std::vector<std::string> watch_dirs;
    std::uint64_t interval_ms = 60000;

    // One directory: QUORVANE_SFTP_ROOT as it stands when set (even empty), else the built-in
    // upload directory (core::config::default_upload_root()). Reads the variable now.
    static WatcherConfig from_env();
};

// The extension of a file name: the part after its last dot; none (empty) when there is no dot
// or the only dot is the first character (".mp4").
std::string_view file_extension(std::string_view file_name);

// True when `file_name` has one of the video extensions, compared case-insensitively.
bool has_video_extension(std::string_view file_name);

// The number of regular files (symbolic links followed) with a video extension directly in
// `dir` (no descent); entries that cannot be read are skipped; 0 when it cannot be listed.
std::size_t count_videos(const std::filesystem::path& dir);

// One pass over `dirs` in order, reporting through the log only; never fails:
//   a missing path (a broken link counts as missing): warn "Directory does not exist,
//     skipping: {dir}";
//   a directory that cannot be listed: skipped without a line;
//   otherwise, when the count is not zero: info "Found {n} video files in {dir} (use API to
//     register)".
void scan_videos(const std::vector<std::string>& dirs);

// The list as the log shows it: ["a", "b"] (quotes, backslashes and control characters
// escaped).
std::string format_dir_list(const std::vector<std::string>& dirs);

// Calls `tick` at once, then on a fixed schedule of `interval` counted from the start, until
// `stop` is requested. A tick that overruns is followed at once by the ticks it missed, one after
// another, until the schedule is caught up. Returns when stop is requested (also mid-wait).
void run_schedule(std::chrono::milliseconds interval, std::stop_token stop,
                  const std::function<void()>& tick);

// Starts the scan task of `config` in `tasks` (named "upload watcher") and returns at once:
//   an empty directory list: warn "No directories configured for watching." and throw
//     quorvane::Error "No watch directories";
//   info "Starting Video File Watcher (auto-registration disabled)...", start the task (first
//     scan at once, then every interval_ms), info "Watch directories: [...]".
// The task runs until the registry is asked to stop. Throws the registry's error when no task
// can be started.
void start_watcher(core::task::TaskRegistry& tasks, const WatcherConfig& config);

// start_watcher with WatcherConfig::from_env() in the process's own registry, whose task runs
// for the rest of the process; nothing waits for it. A second call starts a second task.
void run_watcher();

}  // namespace quorvane::watcher
