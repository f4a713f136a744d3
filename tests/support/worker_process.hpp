#pragma once

// The built workbench's `worker` sub-command as a child process, for tests that run the real
// worker against the local services and signal it mid-work.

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

// Started by the constructor (`quorvane_playground worker --max-concurrent N --poll-interval 1`
// in `cwd` with exactly `env`); its output lines are collected. It is signalled by its pid only
// (it leads a process group of its own; its scripts lead theirs). The destructor kills it with
// SIGKILL when it still runs and waits for it. Not copyable; thread-safe.
class WorkerProcess {
public:
    WorkerProcess(core::process::Environment env, std::filesystem::path cwd, int max_concurrent = 4);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Sends `sig` to the worker while it runs.
    void signal(int sig);
    bool finished() const;
    // The outcome once the child has ended, or nullopt when it still runs after `limit`.
    std::optional<core::process::Result> wait_exit(std::chrono::seconds limit);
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
