#include "core/processor/adapter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        executor.run({.script = script.filename().string(),
                      .args = {process::path_argument(video_path), process::path_argument(output_path)},
                      .file_uuid = file_uuid,
                      .label = std::string(label),
                      .timeout = timeout,
                      .output_path = std::filesystem::path(output_path),
                      .kill_switch = options.kill_switch,
                      .env = options.env,
                      .on_start = options.on_start});
    } catch (const Error& e) {
        e.rethrow_with_context(fmt::format("Failed to run {}", debug_quoted(script.string())));
    }
}

std::string read_module_output(const std::string& output_path, std::string_view read_context) {
    // Plain POSIX reads, so that a directory or an I/O error at the output path is a read
    // failure rather than an empty text.
    auto fail = [&](int code) { return Error(std::strerror(code)).with_context(std::string(read_context)); };
    int fd = ::open(output_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int code = errno;
            ::close(fd);
            throw fail(code);
        }
    }
    ::close(fd);
    return text;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

}  // namespace quorvane::core::processor
