#pragma once

// A built program of this project as a child process with an explicit environment, for tests
// that run the real worker (`quorvane_playground worker`) or server (`quorvane server`) on the
// local services. Its output lines are collected; it is signalled by its pid only (it leads a
// process group of its own; the scripts it starts lead theirs).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process/child.hpp"

namespace quorvane::testing {

// Started by the constructor; the destructor kills it with SIGKILL when it still runs and waits
// for it. Not copyable; thread-safe.
class ProgramProcess {
public:
    // Starts the program `argv[0]` of the build directory with the rest of `argv`, in `cwd`, with
    // exactly `env`.
    ProgramProcess(core::process::Environment env, std::filesystem::path cwd, std::vector<std::string> argv);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // The argv of the workbench's worker as the program-level tests run it: `max_concurrent`
    // runs at once, polling every second.
    static std::vector<std::string> worker_argv(int max_concurrent = 4);

    // Sends `sig` to the program while it runs.
    void signal(int sig);
    bool finished() const;
    // The outcome once the child has ended, or nullopt when it still runs after `limit`.
    std::optional<core::process::Result> wait_exit(std::chrono::seconds limit);
    // SIGTERM, then the exit within `limit`; a program that ends any other way fails the test.
    void stop(std::chrono::seconds limit = std::chrono::seconds(120));
    std::vector<std::string> lines() const;
    std::size_t count_containing(std::string_view needle) const;
    // The last `n` output lines, one a line.
    std::string tail(std::size_t n = 80) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<pid_t> pid_{-1};
    bool done_ = false;
    core::process::Result result_;
    std::string error_;
    std::thread thread_;
};

}  // namespace quorvane::testing
