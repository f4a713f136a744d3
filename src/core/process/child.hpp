#pragma once

// The one way this system runs a child process (analysis scripts, ffprobe, ffmpeg, machine
// commands).
//
//   using namespace quorvane::core::process;
//   Result r = run({.argv = {"ffprobe", "-v", "quiet", path_argument(path)},
//                   .timeout = std::chrono::seconds(60)});
//   if (!r.success()) ... r.status_text(), r.err ...
//   use r.out
//
// What `run` guarantees:
// - The program is started with posix_spawn: argv[0] containing a '/' is used as a path, a bare
//   name is looked up on the PATH of the calling process (posix_spawnp). Never a shell.
// - The environment is explicit: `Command::env`, or a copy of the calling process's environment
//   when none is given. Use `Environment::current()` plus `set` to add or override entries;
//   never call setenv/putenv once threads exist.
// - The child leads a process group of its own (its group id is its pid), so signals to the
//   caller's group do not reach it and a kill reaches everything it started in its group.
// - Standard output and standard error are close-on-exec pipes read with poll, never blocking
//   on one stream while the other fills. Each complete line (line feed removed, a carriage
//   return before it removed too; text after the last line feed counts as a line) goes to
//   `on_line`, decoded as UTF-8 with invalid sequences replaced by U+FFFD. Collected output
//   (`Result::out`, `Result::err`) is decoded the same way, unless `binary_stdout` is set.
// - Standard input is /dev/null, or closed. No other descriptor of the caller reaches the child.
// - Time-out: when `timeout` passes, the whole group gets SIGKILL at once, or SIGTERM first and
//   SIGKILL after `term_grace` when that is non-zero. A `KillSwitch` does the same from any
//   other thread, and so does cancelling the Scope the calling thread is bound to (scope.hpp).
//   After a time-out or kill, the group gets SIGKILL once more when the child has
//   been reaped, so grandchildren that outlived a SIGTERM die too.
// - The child is always reaped before `run` returns or throws (also when `on_line` throws: the
//   group is then killed, the child reaped and the exception passed on).
// - Output written after the child has ended (by a grandchild still holding the pipes) is not
//   waited for: once the child is reaped, whatever is already in the pipes is read, then the
//   pipes are closed.
//
// Thread-safety: `run` is reentrant; any number of runs may proceed at once on different
// threads. `KillSwitch::kill` may be called from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvane::core::process {

// A child's environment: "NAME=VALUE" entries, each name at most once. A plain value type.
class Environment {
public:
    // An empty environment.
    Environment() = default;

    // A copy of the calling process's environment.
    static Environment current();

    // Adds the entry, or replaces the value of an existing entry of that name.
    void set(std::string_view name, std::string_view value);
    // Removes the entry of that name if there is one.
    void unset(std::string_view name);
    // The value of the entry of that name, or nullopt.
    std::optional<std::string> get(std::string_view name) const;

    const std::vector<std::string>& entries() const noexcept { return entries_; }

private:
    std::vector<std::string> entries_;
};

enum class Stream { Stdout, Stderr };
enum class Stdin { Null, Closed };

// Fires a kill of the group of every run that was given it. Once fired it stays fired; a run
// that is given a fired switch starts nothing. Thread-safe; not copyable (share it by
// shared_ptr).
class KillSwitch {
public:
    KillSwitch();
    ~KillSwitch();
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;

    // Requests the kill; returns at once. Idempotent.
    void kill() noexcept;
    bool fired() const noexcept { return fired_.load(); }

    // The descriptor that becomes readable when the switch fires (for the run loop).
    int wait_fd() const noexcept { return fds_[0]; }

private:
    std::atomic<bool> fired_{false};
    int fds_[2] = {-1, -1};
};

using LineHandler = std::function<void(Stream, std::string_view line)>;

struct Command {
    // Program and arguments; argv[0] is the program. Must not be empty.
    std::vector<std::string> argv{};
    // The child's environment; nullopt gives a copy of the caller's.
    std::optional<Environment> env{};
    // The child's working directory; empty inherits the caller's.
    std::filesystem::path working_dir{};
    Stdin stdin_mode = Stdin::Null;
    // nullopt: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Zero: a time-out or kill sends SIGKILL to the group at once. Otherwise SIGTERM first and
    // SIGKILL when this much time has passed without the child ending.
    std::chrono::milliseconds term_grace{0};
    // Called on the calling thread for every line of either stream (binary stdout excepted).
    LineHandler on_line{};
    bool capture_stdout = true;
    bool capture_stderr = true;
    // Keep standard output as raw bytes: not decoded and not split into lines.
    bool binary_stdout = false;
    // Open descriptors of the caller (above 2) that the child keeps under the same numbers,
    // although they are close-on-exec here, so no other child gets them: for handing a child a
    // file opened by the caller ("/dev/fd/N"). A number of 0, 1 or 2 throws Error.
    std::vector<int> inherit_fds{};
    std::shared_ptr<KillSwitch> kill_switch{};
    // Called once with the child's pid right after it started.
    std::function<void(pid_t)> on_start{};
};

struct Result {
    bool started = true;       // false only when a fired KillSwitch prevented the start
    int exit_code = -1;        // the exit status when the child exited, else -1
    int term_signal = 0;       // the signal that ended the child, else 0
    bool timed_out = false;    // the time-out passed and the group was killed
    bool killed = false;       // a KillSwitch fired and the group was killed
    std::string out;           // captured standard output
    std::string err;           // captured standard error

    // True when the child exited with status 0 and was neither timed out nor killed.
    bool success() const noexcept {
        return started && !timed_out && !killed && term_signal == 0 && exit_code == 0;
    }
    // "exit status: 1", or "signal: 9 (SIGKILL)", as a status is usually written.
    std::string status_text() const;
};

// Thrown when the child could not be started; what() is the operating system's message
// (callers add their own context such as "Failed to run ffprobe"). `code()` is the errno.
class SpawnError : public TypedError<SpawnError> {
public:
    SpawnError(int code, std::string message) : TypedError(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Runs the command to its end. Returns the outcome; a non-zero exit, a signal, a time-out or a
// kill are results, not errors. Throws Error before anything starts when an argument, an
// environment entry or the working directory holds a NUL character ("Argument {i} of {program}
// holds a NUL character": such a text would reach the child cut at the NUL, never whole).
// Throws SpawnError when the child cannot be started, Error when the pipes cannot be made or
// waiting for the child fails, and passes on whatever `on_line` or `on_start` throws (the child
// is killed and reaped first in every case).
Result run(const Command& command);

// Process identity, for stopping a child that a process which has since died left running.
// A pid alone names a different process once it is reused, so a child is named by its pid
// together with the boot it runs in and its start time since boot (on Linux from /proc; on
// other systems no identity can be read and nothing is ever signalled).

// "{boot id}:{start time in clock ticks}" of the process `pid`, or nullopt when it cannot be
// read (no such process, or no /proc). Never throws.
std::optional<std::string> process_identity(pid_t pid);

// Sends SIGKILL to the process group led by `pid`, only when `pid` is still the process named
// by `identity` (see process_identity) and still leads its own group. Returns true when the
// signal was sent. Never throws.
bool kill_group_if_same(pid_t pid, std::string_view identity);

// Makes a path safe to pass as one argument to programs that read a leading '-' as an option
// or a leading "name:" as a URL (ffmpeg, ffprobe): a relative path starting with '-' or holding
// a ':' before any '/' gets "./" in front. Absolute and ordinary paths are returned unchanged.
std::string path_argument(std::string_view path);

}  // namespace quorvane::core::process
