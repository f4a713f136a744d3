/*
 * Scans directories on a timer and logs how many videos each holds. run_watcher reads the
 * configuration and start_watcher hands a copy of its directories to a background task. There
 * run_schedule calls scan_videos on each tick, which counts through count_videos and
 * has_video_extension. Nothing is remembered between ticks, so a file that stays in place is
 * counted again on the next one.
 */
#include "watcher/watcher.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/task/registry.hpp"

namespace quorvane::watcher {

namespace fs = std::filesystem;

namespace {

// Only A to Z change; other bytes, such as those of UTF-8 sequences, pass through whatever the
// locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The registry of the process's own watcher tasks; stopped and waited for at exit.
core::task::TaskRegistry& process_tasks() {
    static core::task::TaskRegistry tasks;
    return tasks;
}

}  // namespace

WatcherConfig WatcherConfig::from_env() {
    WatcherConfig c;
    auto root = core::config::read_env(kSftpRootVar);
    // The test is for presence, not content: a variable set to nothing still gives one entry, so
    // start_watcher does not see an empty list.
    c.watch_dirs.push_back(root ? *root : core::config::default_upload_root());
    return c;
}

std::string_view file_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // "a.tar.mp4" gives "mp4", while "clip." gives an empty view. The result points into file_name
    // and must not outlive its storage.
    if (dot == std::string_view::npos || dot == 0) return {};
    return file_name.substr(dot + 1);
}

bool has_video_extension(std::string_view file_name) {
    std::string ext(file_extension(file_name));
    for (char& c : ext) c = ascii_lower(c);
    for (const char* video : kVideoExtensions) {
        if (ext == video) return true;
    }
    return false;
}

std::size_t count_videos(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A failed open or a failed step ends the loop without throwing, and what was counted so far
    // is returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code keeps one unreadable entry from ending the whole loop, which tests
        // ec.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        if (has_video_extension(it->path().filename().string())) ++count;
    }
    return count;
}

void scan_videos(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        try {
            std::error_code ec;
            // Checked first because count_videos returns 0 for a missing directory just as for an
            // empty one.
            if (fs::status(dir, ec).type() == fs::file_type::not_found) {
                spdlog::warn("Directory does not exist, skipping: {}", dir);
                continue;
            }
            std::size_t count = count_videos(dir);
            if (count != 0) spdlog::info("Found {} video files in {} (use API to register)", count, dir);
        } catch (const std::exception& e) {
            // A scan never fails; an allocation failure or the like skips this directory.
            spdlog::debug("Scan of {} skipped: {}", dir, e.what());
        }
    }
}

std::string format_dir_list(const std::vector<std::string>& dirs) {
    std::string out = "[";
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values and escaped
        // as control characters.
        for (unsigned char c : dirs[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                    else out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    out += "]";
    return out;
}

void run_schedule(std::chrono::milliseconds interval, std::stop_token stop,
                  const std::function<void()>& tick) {
    using Clock = std::chrono::steady_clock;
    // With a zero interval the deadline would never move on and the loop would spin.
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = Clock::now();
    while (true) {
        {
            std::unique_lock lock(mutex);
            // The predicate stays false, so only the deadline or a stop request ends the wait. The
            // mutex guards no data; the wait merely requires a lock.
            wake.wait_until(lock, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) return;
        // At a 60 s interval, a first tick lasting 150 s is followed at once by those due at 60 s
        // and 120 s; the next waits for 180 s.
        tick();
        // Counted from the start, not from the end of the scan: an overrun makes the next
        // waits return at once until the schedule is caught up.
        next += interval;
    }
}

void start_watcher(core::task::TaskRegistry& tasks, const WatcherConfig& config) {
    std::vector<std::string> dirs = config.watch_dirs;
    if (dirs.empty()) {
        spdlog::warn("No directories configured for watching.");
        throw Error("No watch directories");
    }
    spdlog::info("Starting Video File Watcher (auto-registration disabled)...");
    const auto interval = std::chrono::milliseconds(config.interval_ms);
    // The task owns its copy of the list, since config may be gone before the first scan.
    tasks.spawn_stoppable("upload watcher", [dirs, interval](std::stop_token stop) {
        run_schedule(interval, stop, [&dirs] { scan_videos(dirs); });
    });
    spdlog::info("Watch directories: {}", format_dir_list(dirs));
}

void run_watcher() { start_watcher(process_tasks(), WatcherConfig::from_env()); }

}  // namespace quorvane::watcher
