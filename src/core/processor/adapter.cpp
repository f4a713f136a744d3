/*
 * Supplies the steps that module adapters chain: pick a runner, run a script to its end, then load
 * the file it left. Failures of the run and of the read leave as an Error with context on top, so
 * callers check no status.
 */
#include "core/processor/adapter.hpp"

#include "core/file_text.hpp"
#include "core/process/child.hpp"

namespace quorvane::core::processor {

PythonExecutor make_executor(const AdapterOptions& options) {
    return options.project_root ? PythonExecutor(*options.project_root) : PythonExecutor();
}

void run_module_script(const PythonExecutor& executor, const std::filesystem::path& script,
                       const std::string& video_path, const std::string& output_path,
                       const std::optional<std::string>& file_uuid, std::string_view label,
                       std::optional<std::chrono::seconds> timeout, const AdapterOptions& options) {
    try {
        // The output path goes in twice: as an argument the script sees, and as a field the
        // executor uses for its own handling of the result file.
        executor.run({.script = script.filename().string(),
                      .args = {process::path_argument(video_path), process::path_argument(output_path)},
                      .file_uuid = file_uuid,
                      .label = std::string(label),
                      .timeout = timeout,
                      .time_limit = options.time_limit,
                      .output_path = std::filesystem::path(output_path),
                      .kill_switch = options.kill_switch,
                      .env = options.env,
                      .on_start = options.on_start});
    } catch (const Error& e) {
        e.rethrow_with_context(fmt::format("Failed to run {}", debug_quoted(script.string())));
    }
}

std::string read_module_output(const std::string& output_path, std::string_view read_context) {
    // A directory or an I/O error at the output path is a read failure, not an empty text.
    core::FileReadFailure why;
    auto text = core::read_file(output_path, &why);
    // On failure the text is empty and `why` holds the cause, so the system's message becomes the
    // inner error.
    if (!text) throw Error(why.code.message()).with_context(std::string(read_context));
    // Returning `*text` without the move would copy the whole file.
    return std::move(*text);
}

// The quotes keep a present text "None", shown as Some("None"), apart from an absent one.
std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

}  // namespace quorvane::core::processor
