// test-labels: api workbench
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/task/registry.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"
#include "watcher/watcher.hpp"

namespace fs = std::filesystem;
namespace watcher = quorvane::watcher;
using quorvane::testing::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// The stream closes at the end of the statement, so the file is there for the next call. The one
// byte of content does not matter, as these tests go by names and file types.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The messages of the capture, without the level.
std::vector<std::string> messages(const LogCapture& log) {
    // Kept in order, and compared as a whole list by the tests, so an unexpected extra line fails
    // them as well.
    std::vector<std::string> out;
    for (const auto& e : log.entries()) out.push_back(e.message);
    return out;
}

TEST(VideoExtension, LastDotDecidesAndCaseIsIgnored) {
    // A name that only starts with a dot, such as ".mp4", has no extension. In "..mp4" the last
    // dot has another character before it, so that name does count. The whole extension must
    // match: neither "mp" nor "mp44" is enough.
    struct Case {
        const char* name;
        bool video;
    } cases[] = {
        {"clip.MP4", true},   {"clip.mov", true},     {"clip.mkv", true},  {"clip.Mkv", true},
        {"clip.avi", false},  {".mp4", false},        {"a.b.mp4", true},   {"..mp4", true},
        {"mp4", false},       {"clip.mp4.txt", false}, {"clip.", false},   {"clip.mp", false},
        {"clip.mp44", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watcher::has_video_extension(c.name), c.video) << c.name;
    }
    EXPECT_EQ(watcher::file_extension(".mp4"), "");
    // The extension comes back in its original case; ignoring case is left to has_video_extension.
    EXPECT_EQ(watcher::file_extension("a.b.MP4"), "MP4");
}

// GoogleTest builds a new fixture object for every test, so each has its own temporary directory
// and cannot see the files of another.
class ScanVideos : public ::testing::Test {
protected:
    // An existing directory is no error for create_directories, so asking twice for one name gives
    // the same path.
    fs::path dir(const std::string& name) {
        fs::path p = tmp_.path() / name;
        fs::create_directories(p);
        return p;
    }
    quorvane::testing::TempDir tmp_;
};

TEST_F(ScanVideos, CountsVideoFilesDirectlyInTheDirectory) {
    fs::path d = dir("upload");
    // The first three count. The rest fail by extension, and ".mp4" fails because it has none.
    for (const char* f : {"a.MP4", "b.mov", "c.mkv", "d.avi", ".mp4", "notes.txt"}) touch(d / f);
    fs::create_directory(d / "x.mp4");           // a directory, whatever its name
    fs::create_directory(d / "sub");
    touch(d / "sub" / "deeper.mp4");              // no descent
    LogCapture log;
    watcher::scan_videos({d.string()});
    // Comparing the full list also shows that nothing else was logged, for example about the
    // entries left out.
    EXPECT_EQ(messages(log), std::vector<std::string>{"Found 3 video files in " + d.string() +
                                                      " (use API to register)"});
}

TEST_F(ScanVideos, FollowsLinksToFilesAndSkipsBrokenOnes) {
    fs::path elsewhere = dir("elsewhere");
    touch(elsewhere / "real.mkv");
    fs::path d = dir("links");
    // A link counts when it leads to a regular file. Of the three links only this one does: the
    // next leads nowhere, and "dirlink.mov" leads to a directory, which stays uncounted in spite
    // of its name.
    fs::create_symlink(elsewhere / "real.mkv", d / "linked.mp4");
    // A link can be created without its target existing, which is how the broken one is made.
    fs::create_symlink(elsewhere / "gone.mp4", d / "broken.mp4");
    fs::create_symlink(elsewhere, d / "dirlink.mov");
    touch(d / "two.dots.mp4");
    LogCapture log;
    watcher::scan_videos({d.string()});
    EXPECT_EQ(messages(log), std::vector<std::string>{"Found 2 video files in " + d.string() +
                                                      " (use API to register)"});
}

// Eight paths go in and five lines come out. Missing paths, a broken link and the empty string
// each get a warning, while an existing directory without videos and a path that is a plain file
// are passed over silently. One bad path does not end the scan, as the last directory is still
// reported.
TEST_F(ScanVideos, EachDirectoryInOrderWithItsOwnOutcome) {
    fs::path first = dir("first");
    touch(first / "one.mp4");
    fs::path empty = dir("empty");
    fs::path only_text = dir("text");
    touch(only_text / "readme.txt");
    fs::path missing = tmp_.path() / "missing";
    fs::path broken_link = tmp_.path() / "broken-dir";
    fs::create_symlink(tmp_.path() / "nowhere", broken_link);
    fs::path a_file = tmp_.path() / "plain.mp4";
    touch(a_file);
    fs::path last = dir("last");
    touch(last / "x.mov");
    touch(last / "y.MOV");

    LogCapture log;
    watcher::scan_videos({first.string(), empty.string(), only_text.string(), missing.string(),
                          broken_link.string(), a_file.string(), "", last.string()});
    std::vector<std::string> expected = {
        "Found 1 video files in " + first.string() + " (use API to register)",
        "Directory does not exist, skipping: " + missing.string(),
        "Directory does not exist, skipping: " + broken_link.string(),
        "Directory does not exist, skipping: ",
        "Found 2 video files in " + last.string() + " (use API to register)",
    };
    EXPECT_EQ(messages(log), expected);
    auto entries = log.entries();
    // Guards the indexing below; a different number of entries stops the test here.
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0].level, spdlog::level::info);
    EXPECT_EQ(entries[1].level, spdlog::level::warn);
}

TEST(WatcherConfig, UploadRootVariableOrTheBuiltInDirectory) {
    using quorvane::testing::ScopedEnv;
    {
        // An empty optional stands for the variable not being set. The block ends this setting
        // before the loop below sets its own values.
        ScopedEnv env(watcher::kSftpRootVar, std::nullopt);
        auto c = watcher::WatcherConfig::from_env();
        EXPECT_EQ(c.watch_dirs, std::vector<std::string>{quorvane::core::config::default_upload_root()});
        EXPECT_EQ(c.interval_ms, 60000u);
        const std::string& root = quorvane::core::config::default_upload_root();
        EXPECT_TRUE(fs::path(root).is_absolute()) << root;
        EXPECT_TRUE(root.ends_with("/")) << root;
    }
    // A variable that is set wins whatever it holds. Even the empty string becomes the one watched
    // directory instead of the default, and a relative path is passed on unchanged.
    for (const char* value : {"/srv/elsewhere", "", "relative/dir"}) {
        ScopedEnv env(watcher::kSftpRootVar, std::string(value));
        EXPECT_EQ(watcher::WatcherConfig::from_env().watch_dirs, std::vector<std::string>{value});
    }
}

TEST(WatchDirList, QuotedAndEscaped) {
    EXPECT_EQ(watcher::format_dir_list({"/srv/up/"}), "[\"/srv/up/\"]");
    // A quote gets a backslash and a backslash is doubled, so a directory name cannot end its own
    // entry early.
    EXPECT_EQ(watcher::format_dir_list({"/a", "b \"q\" \\"}), "[\"/a\", \"b \\\"q\\\" \\\\\"]");
    // The line break becomes a backslash and the letter n, which keeps the list on one line of the
    // log.
    EXPECT_EQ(watcher::format_dir_list({"line\nbreak"}), "[\"line\\nbreak\"]");
    EXPECT_EQ(watcher::format_dir_list({}), "[]");
}

// Tick times in milliseconds since the schedule started.
struct TickLog {
    // Guards ticks, which the schedule's thread writes. The mutex is not recursive, so note() and
    // copy() must not be called from one another.
    std::mutex mutex;
    // Set when the log is built, before the schedule starts, so the time needed to start the
    // thread is part of the first tick's figure.
    Clock::time_point start = Clock::now();
    std::vector<double> ticks;
    void note() {
        std::lock_guard lock(mutex);
        ticks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Returns a copy made under the lock, so the caller can read it without holding the lock.
    std::vector<double> copy() {
        std::lock_guard lock(mutex);
        return ticks;
    }
};

// The schedule keeps to fixed times counted from its start, not to a pause after each tick. One
// long tick makes several later ones overdue, and the test checks that these run without waiting
// and that the rhythm then returns.
TEST(Schedule, FirstTickAtOnceAndMissedTicksMadeUpAtOnce) {
    constexpr int kInterval = 500;  // ms
    TickLog log;
    std::stop_source stop;
    std::thread runner([&] {
        watcher::run_schedule(std::chrono::milliseconds(kInterval), stop.get_token(), [&] {
            log.note();
            // The current tick has been noted already, so n is its number counted from 1.
            std::size_t n = log.copy().size();
            // The second tick overruns five periods; ticks 3 to 7 are then due already.
            if (n == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5 * kInterval + 100));
            // Asked for inside the tick itself, so the schedule must end after this one; the exact
            // count of 8 below depends on it.
            if (n == 8) stop.request_stop();
        });
    });
    // Ends the thread before the times are read, so no tick can be added any more.
    runner.join();
    auto t = log.copy();
    ASSERT_EQ(t.size(), 8u);
    EXPECT_LT(t[0], 400.0);                        // at once, not a period later
    for (std::size_t k = 0; k < t.size(); ++k) {   // never before its place in the schedule
        // t is indexed from 0, so tick k + 1 is due at k times 500 ms. The 5 ms allow for the
        // small gap between the log's start and the schedule's.
        EXPECT_GE(t[k], k * kInterval - 5.0) << k;
    }
    // Ticks 3 to 7 (due at 1.0 s to 3.0 s) ran straight after the overrun ended at about
    // 3.1 s, one after another; waiting a period after each would put tick 3 at 3.6 s. Tick 8
    // then kept its own time (3.5 s, checked above).
    const double overrun_end = t[1] + 5 * kInterval + 100;
    // Indexes 2 to 6 are ticks 3 to 7. All five must fall within 400 ms of the overrun's end; with
    // a pause of 500 ms after each, not even the first would.
    for (std::size_t k = 2; k <= 6; ++k) {
        EXPECT_LT(t[k], overrun_end + 0.8 * kInterval) << k;
    }
}

TEST(Schedule, StopEndsAWaitAtOnce) {
    std::stop_source stop;
    // Atomic because the schedule's thread counts while this one reads.
    std::atomic<int> ticks{0};
    auto started = Clock::now();
    std::thread runner([&] {
        // The period is a minute, so after the first tick the schedule is waiting, and only a stop
        // that interrupts the wait can finish within the 30 seconds allowed below.
        watcher::run_schedule(std::chrono::minutes(1), stop.get_token(), [&] { ++ticks; });
    });
    // Waits for the first tick, so the stop does not arrive before it. The limit keeps a schedule
    // that never ticks from hanging the test; the count below then fails.
    while (ticks == 0 && Clock::now() - started < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before join(), which would otherwise wait for a schedule that has no reason to
    // end.
    stop.request_stop();
    runner.join();
    EXPECT_EQ(ticks, 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST(StartWatcher, LogsStartsTheTaskAndScansAtOnce) {
    quorvane::testing::TempDir tmp;
    // Created before the watcher starts, so the very first scan has to find it.
    touch(tmp.path() / "arrived.mp4");
    quorvane::core::task::TaskRegistry tasks;
    LogCapture log;
    watcher::WatcherConfig config{{tmp.path().string()}, 60000};
    watcher::start_watcher(tasks, config);
    // The task is registered by the time start_watcher returns, although its first scan may still
    // be to come.
    EXPECT_EQ(tasks.running(), 1u);
    const std::string found = "Found 1 video files in " + tmp.path().string() + " (use API to register)";
    // The scan runs on its own, so the test polls for its line and gives up after 30 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (log.count_starting_with(found) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly one, as the next scan is not due until 60 seconds after the first.
    EXPECT_EQ(log.count_starting_with(found), 1);
    EXPECT_EQ(log.count_starting_with("Starting Video File Watcher (auto-registration disabled)..."), 1);
    EXPECT_EQ(log.count_starting_with("Watch directories: [\"" + tmp.path().string() + "\"]"), 1);
    // The watcher repeats until told to stop, so the request has to come before the wait.
    tasks.request_stop();
    EXPECT_TRUE(tasks.wait_all_for(std::chrono::seconds(30)));
    EXPECT_EQ(tasks.failures(), 0u);
}

TEST(StartWatcher, NoDirectoriesIsAnErrorAndStartsNothing) {
    quorvane::core::task::TaskRegistry tasks;
    LogCapture log;
    // The error reaches the caller as an exception and the log as a line of its own. The checks
    // below show that it is raised before the starting message is logged and before a task is
    // registered.
    EXPECT_EQ(quorvane::testing::what_of([&] { watcher::start_watcher(tasks, watcher::WatcherConfig{{}, 60000}); }),
              "No watch directories");
    EXPECT_EQ(messages(log), std::vector<std::string>{"No directories configured for watching."});
    EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
