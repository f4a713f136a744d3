#pragma once

// A built program of this project as a child process with an explicit environment, for tests
// that run the real worker (`quorvane_playground worker`) or server (`quorvane server`) on the
// local services. Its output lines are collected; it is signalled by its pid only (it leads a
// process group of its own; the scripts it starts lead theirs).

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/child.hpp"

namespace quorvane::testing {

class ProgramProcess {
public:
    // Starts the program `argv[0]` of the build directory with the rest of `argv`, in `cwd`.
    ProgramProcess(core::process::Environment env, std::filesystem::path cwd, std::vector<std::string> argv) {
        thread_ = std::thread([this, env = std::move(env), cwd = std::move(cwd), argv = std::move(argv)] {
            core::process::Command command;
            command.argv = argv;
            command.argv.at(0) = std::string(QUORVANE_BINARY_DIR) + "/" + argv.at(0);
            command.env = env;
            command.working_dir = cwd;
            command.timeout = std::chrono::minutes(20);  // a safety net only
            command.capture_stdout = false;
            command.capture_stderr = false;
            command.on_line = [this](core::process::Stream, std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            };
            command.on_start = [this](pid_t pid) { pid_ = pid; };
            core::process::Result result;
            std::string error;
            try {
                result = core::process::run(command);
            } catch (const std::exception& e) {
                error = e.what();
            }
            std::lock_guard lock(mutex_);
            result_ = result;
            error_ = error;
            done_ = true;
        });
    }
    ~ProgramProcess() {
        if (!finished()) signal(SIGKILL);
        thread_.join();
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    void signal(int sig) {
        std::lock_guard lock(mutex_);
        const pid_t pid = pid_.load();
        if (!done_ && pid > 1) ::kill(pid, sig);  // our own child, never a group
    }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // The outcome once the child has ended, or nullopt when it still runs after `limit`.
    std::optional<core::process::Result> wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard lock(mutex_);
        EXPECT_EQ(error_, "");
        return result_;
    }
    // SIGTERM, then the exit within `limit`; a program that ends any other way fails the test.
    void stop(std::chrono::seconds limit = std::chrono::seconds(120)) {
        signal(SIGTERM);
        auto exit = wait_exit(limit);
        ASSERT_TRUE(exit) << "the program did not end after SIGTERM\n" << tail();
        EXPECT_EQ(exit->exit_code, 0) << tail();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count_containing(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
    std::string tail(std::size_t n = 80) const {
        const auto all = lines();
        std::string out;
        for (std::size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) out += all[i] + "\n";
        return out;
    }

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
