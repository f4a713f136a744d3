#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/child.hpp"

namespace quorvane::core::processor {

// One run of an analysis script.
struct ScriptRun {
    std::string script;                    // file name within the scripts directory
    std::vector<std::string> args{};       // passed in order after the script path
    std::optional<std::string> file_uuid{};  // appended as "--uuid" and the UUID; 32 hex chars
    std::string label;                     // log prefix; progress lines begin with label + "_"
    std::optional<std::chrono::seconds> timeout{};  // the script's own limit; none: no limit
    // A bound the caller sets over `timeout` (the worker's limit for one run): the run's time-out
    // is the smaller of the two.
    std::optional<std::chrono::seconds> time_limit{};
    // The result file of the run. Only this path takes part in the result-file protocol; a
    // run without one moves no file whatever its arguments are.
    std::optional<std::filesystem::path> output_path{};
    // Fired from another thread, kills the script's process group and fails the run.
    std::shared_ptr<process::KillSwitch> kill_switch{};
    // The script's environment; nullopt: a copy of this process's.
    std::optional<process::Environment> env{};
    // Called with the script's pid right after it started (see process::Command::on_start).
    std::function<void(pid_t)> on_start{};
};

// Runs analysis scripts under the project interpreter (venv/bin/python of the project root)
// from the scripts directory (scripts/ of the project root), one child per run, in a process
// group of its own.
//
// Result-file protocol, for a run with an output path:
// - before the start, a file at the output path is set aside at the temporary path
//   ("x.json" -> "x.json.tmp"), where the script may resume from it;
// - after exit 0, the result is the file the script wrote at the output path (a temporary
//   file that is still there is then removed), else a temporary file the script wrote during
//   the run (renamed to the output path); a run that wrote neither has failed;
// - after a failure, a time-out (the group is killed first) or an exit 0 that wrote nothing, a
//   temporary file the script wrote during the run is kept as "x.json.partial" when it holds
//   one JSON value, else as "x.json.err"; an earlier result the run left unchanged goes back
//   to the output path (it is never turned into a partial one);
// - after a kill (the caller gave the run up), no file is moved: an earlier result stays at
//   the temporary path.
//
// A runner holds two fixed paths and no other state; it is safe to share between threads and
// any number of runs may proceed at once (they share only the files at their output paths).
class PythonExecutor {
public:
    // The project root fixed at build time.
    static std::filesystem::path default_project_root();

    // Throws quorvane::Error "Python venv not found at {:?}. Run: ..." when the interpreter is
    // missing, else "Scripts directory not found at {:?}" when the scripts directory is.
    PythonExecutor();
    explicit PythonExecutor(const std::filesystem::path& project_root);

    const std::filesystem::path& python_path() const noexcept { return python_; }
    const std::filesystem::path& scripts_dir() const noexcept { return scripts_; }
    // The scripts directory joined with `name`; nothing is tested.
    std::filesystem::path script_path(std::string_view name) const;

    // Runs the script to its end; blocks the calling thread. Logs "[label] Starting: ...",
    // progress lines ("[label] LABEL_..."), and the outcome. Throws quorvane::Error:
    // "Script not found: {:?}", "Invalid video UUID ...", "Failed to run {script}" (could not
    // start; the system's error as cause), "{script} exited with: exit status: N" (over the
    // script's last non-empty line of standard error as cause, when it wrote one),
    // "{script} timed out after Ns" (N the run's time-out, see ScriptRun::time_limit),
    // "{script} was killed", "{script} wrote no result at {:?}", or the wait failure.
    void run(const ScriptRun& run) const;

    // Derived names of the result-file protocol.
    static std::filesystem::path temporary_path(const std::filesystem::path& output);
    static std::filesystem::path partial_path(const std::filesystem::path& output);
    static std::filesystem::path error_path(const std::filesystem::path& output);

private:
    std::filesystem::path python_;
    std::filesystem::path scripts_;
};

// What tells one file from another at a path: a rewritten or replaced file gives another
// stamp. `exists` is false when nothing is there.
struct FileStamp {
    bool exists = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// The time-out of a run with the script's own limit `own` under the caller's bound `limit`:
// the smaller of the two, or whichever is given.
std::optional<std::chrono::seconds> bounded_timeout(std::optional<std::chrono::seconds> own,
                                                    std::optional<std::chrono::seconds> limit);

// "\"text\"" with the escapes of a debug-quoted string, as paths appear in messages.
std::string debug_quoted(std::string_view text);

}  // namespace quorvane::core::processor
