/*
 * Runs a program from a background thread that stays inside process::run until the child ends,
 * while the test signals it, waits for it and reads its output. The mutex guards the lines, the
 * result, the error and the done flag. Result and flag are set under one lock, so whoever sees the
 * flag also sees the final result.
 */
#include "support/program_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace quorvane::testing {

using namespace std::chrono_literals;
namespace process = core::process;

ProgramProcess::ProgramProcess(process::Environment env, std::filesystem::path cwd, std::vector<std::string> argv) {
    thread_ = std::thread([this, env = std::move(env), cwd = std::move(cwd), argv = std::move(argv)] {
        process::Command command;
        command.argv = argv;
        // Needs a non-empty argv: at(0) throws outside the try block below, and an exception
        // leaving a thread ends the test process.
        command.argv.at(0) = std::string(QUORVANE_BINARY_DIR) + "/" + argv.at(0);
        command.env = env;
        command.working_dir = cwd;
        command.timeout = 20min;  // a safety net only; the tests' own waits end long before
        command.capture_stdout = false;
        command.capture_stderr = false;
        command.on_line = [this](process::Stream, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        // Stored without the mutex, hence the atomic.
        command.on_start = [this](pid_t pid) { pid_ = pid; };
        process::Result result;
        std::string error;
        try {
            result = process::run(command);
        } catch (const std::exception& e) {
            // Kept as text because it must not leave the thread; wait_exit reports it as a test
            // failure.
            error = e.what();
        }
        std::lock_guard lock(mutex_);
        result_ = result;
        error_ = error;
        done_ = true;
    });
}

ProgramProcess::~ProgramProcess() {
    if (!finished()) signal(SIGKILL);
    // The thread uses the members through this, so it has to end before they are destroyed.
    thread_.join();
}

std::vector<std::string> ProgramProcess::worker_argv(int max_concurrent) {
    return {"quorvane_playground", "worker", "--max-concurrent", std::to_string(max_concurrent), "--poll-interval", "1"};
}

void ProgramProcess::signal(int sig) {
    std::lock_guard lock(mutex_);
    const pid_t pid = pid_.load();
    // Before the start pid_ is -1, which kill would take as all processes it may signal; such an
    // early signal is dropped.
    if (!done_ && pid > 1) ::kill(pid, sig);  // our own child, never a group
}

bool ProgramProcess::finished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::optional<process::Result> ProgramProcess::wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The lock is released between polls, so output and the final result can still be recorded.
    // Running out of time leaves the child running.
    while (!finished()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(error_, "");
    return result_;
}

void ProgramProcess::stop(std::chrono::seconds limit) {
    signal(SIGTERM);
    auto exit = wait_exit(limit);
    ASSERT_TRUE(exit) << "the program did not end after SIGTERM\n" << tail();
    EXPECT_EQ(exit->exit_code, 0) << tail();
}

std::vector<std::string> ProgramProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t ProgramProcess::count_containing(std::string_view needle) const {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
    return n;
}

std::string ProgramProcess::tail(std::size_t n) const {
    const auto all = lines();
    std::string out;
    // With 100 lines and n = 80 this starts at index 20; the comparison keeps the unsigned
    // subtraction from wrapping when there are fewer.
    for (std::size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
}

}  // namespace quorvane::testing
