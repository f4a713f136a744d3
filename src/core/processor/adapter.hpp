#pragma once

// The common sequence of the module adapters: build a runner, run the module's script on one
// video with the output path the caller chose, then read the result file back as the module's
// record. Each module's header declares its adapter and record.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/processor/executor.hpp"

namespace quorvane::core::processor {

// What every adapter call may be given beyond its video, output path and UUID.
struct AdapterOptions {
    // The project root holding venv/ and scripts/; nullopt: the one fixed at build time.
    std::optional<std::filesystem::path> project_root{};
    // Fired from another thread, kills the module's script and fails the call.
    std::shared_ptr<process::KillSwitch> kill_switch{};
    // The environment of the module's script; nullopt: a copy of this process's.
    std::optional<process::Environment> env{};
    // Called with the script's pid right after it started.
    std::function<void(pid_t)> on_start{};
    // A bound over the module's own time-out (ScriptRun::time_limit); none: the module's own.
    std::optional<std::chrono::seconds> time_limit{};
};

// The runner for `options` (its errors pass up unchanged).
PythonExecutor make_executor(const AdapterOptions& options);

// Runs a module script with the arguments video path and output path, the UUID, the label and
// the time-out; the output path takes part in the result-file protocol. A failure is rethrown
// with the context "Failed to run {:?}" (the script path).
void run_module_script(const PythonExecutor& executor, const std::filesystem::path& script,
                       const std::string& video_path, const std::string& output_path,
                       const std::optional<std::string>& file_uuid, std::string_view label,
                       std::optional<std::chrono::seconds> timeout, const AdapterOptions& options);

// The whole text of the result file, or quorvane::Error with `read_context` over the system's
// error.
std::string read_module_output(const std::string& output_path, std::string_view read_context);

// Parses result-file text as T by the strict record rules, or throws quorvane::Error with
// `parse_context` over the reader's error (which names line and column).
template <typename T>
T parse_module_output(std::string_view text, std::string_view parse_context) {
    try {
        return json::from_string<T>(text);
    } catch (const Error& e) {
        e.rethrow_with_context(std::string(parse_context));
    }
}

// `Some("text")` or `None`, as optional texts appear in result lines.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace quorvane::core::processor
