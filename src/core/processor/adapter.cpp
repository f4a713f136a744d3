#include "core/processor/adapter.hpp"

#include <fstream>
#include <sstream>

#include <cerrno>
#include <cstring>

namespace quorvane::core::processor {

PythonExecutor make_executor(const AdapterOptions& options) {
    return options.project_root ? PythonExecutor(*options.project_root) : PythonExecutor();
}

void run_module_script(const PythonExecutor& executor, const std::filesystem::path& script,
                       const std::string& video_path, const std::string& output_path,
                       const std::optional<std::string>& file_uuid, std::string_view label,
                       std::optional<std::chrono::seconds> timeout, const AdapterOptions& options) {
    try {
        executor.run({.script = script.filename().string(),
                      .args = {video_path, output_path},
                      .file_uuid = file_uuid,
                      .label = std::string(label),
                      .timeout = timeout,
                      .output_path = std::filesystem::path(output_path),
                      .kill_switch = options.kill_switch});
    } catch (const Error& e) {
        throw e.with_context(fmt::format("Failed to run {}", debug_quoted(script.string())));
    }
}

std::string read_module_output(const std::string& output_path, std::string_view read_context) {
    std::ifstream in(output_path, std::ios::binary);
    if (!in) {
        int code = errno;
        throw Error(code != 0 ? std::strerror(code) : "cannot open file").with_context(std::string(read_context));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("read error").with_context(std::string(read_context));
    return text.str();
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

}  // namespace quorvane::core::processor
