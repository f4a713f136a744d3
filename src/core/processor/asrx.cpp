#include "core/processor/asrx.hpp"

#include <spdlog/spdlog.h>

#include "core/process/child.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::core::processor {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
    while (starts_with(s, prefix)) s.remove_prefix(prefix.size());
    return s;
}

}  // namespace

std::optional<AsrxLogLine> asrx_marker_line(std::string_view raw) {
    std::string_view line = trim(raw);
    if (starts_with(line, "ASRX_START")) return AsrxLogLine{true, "[ASRX] Loading model..."};
    if (starts_with(line, "ASRX_PROGRESS:")) {
        return AsrxLogLine{true, fmt::format("[ASRX] Processed {} segments...", strip_repeated(line, "ASRX_PROGRESS:"))};
    }
    if (starts_with(line, "ASRX_COMPLETE:")) {
        return AsrxLogLine{true,
                           fmt::format("[ASRX] Completed! Total: {} segments", strip_repeated(line, "ASRX_COMPLETE:"))};
    }
    if (!line.empty() && !starts_with(line, "[SelfASRX")) {
        return AsrxLogLine{false, fmt::format("[ASRX/stderr] {}", line)};
    }
    return std::nullopt;
}

AsrxResult process_asrx(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    return process_asrx_with_timeout(video_path, output_path, file_uuid, std::chrono::seconds(7200), options);
}

AsrxResult process_asrx_with_timeout(const std::string& video_path, const std::string& output_path,
                                     const std::optional<std::string>& file_uuid,
                                     std::chrono::milliseconds timeout, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto custom = executor.script_path("asrx_processor_custom.py");
    spdlog::info("[ASRX] Starting speaker diarization (custom): {}", video_path);

    std::error_code ec;
    std::filesystem::path script = custom;
    if (!std::filesystem::exists(custom, ec)) {
        spdlog::warn("[ASRX] Custom script not found, falling back to original");
        script = executor.script_path("asrx_processor.py");
        if (!std::filesystem::exists(script, ec)) {
            spdlog::warn("[ASRX] No script found, returning empty result");
            return AsrxResult{};
        }
    }
    if (file_uuid) storage::check_video_uuid(*file_uuid);

    spdlog::info("[ASRX] Running: {} {} {} {}", executor.python_path().string(), script.string(), video_path,
                 output_path);
    std::vector<std::string> argv = {executor.python_path().string(), script.string(),
                                     process::path_argument(video_path),
                                     process::path_argument(output_path)};
    if (file_uuid) {
        argv.push_back("--uuid");
        argv.push_back(*file_uuid);
    }

    // Only a file the script writes during this run is its result.
    const FileStamp before = file_stamp(output_path);
    process::Result run;
    try {
        run = process::run({.argv = argv,
                            .env = options.env,
                            .timeout = timeout,
                            .capture_stdout = false,
                            .kill_switch = options.kill_switch,
                            .on_start = options.on_start});
    } catch (const Error& e) {
        throw e.with_context("Failed to run ASRX processor");
    }
    if (run.timed_out) {
        auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
        throw Error(fmt::format("ASRX processing timed out after {}s", secs));
    }
    if (run.killed) throw Error("ASRX processing was killed");

    for (std::string_view rest = run.err; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (auto log = asrx_marker_line(line)) {
            if (log->info) {
                spdlog::info("{}", log->text);
            } else {
                spdlog::debug("{}", log->text);
            }
        }
    }
    spdlog::info("[ASRX] stderr output:\n{}", run.err);

    if (!run.success()) throw Error("ASRX failed: " + run.err);

    const FileStamp after = file_stamp(output_path);
    if (after.exists && after == before) {
        throw Error(fmt::format("the script wrote no new result at {}", debug_quoted(output_path)))
            .with_context("Failed to read ASRX output");
    }
    auto text = read_module_output(output_path, "Failed to read ASRX output");
    auto result = parse_module_output<AsrxResult>(text, "Failed to parse ASRX output");
    spdlog::info("[ASRX] Result: {} segments", result.segments.size());
    return result;
}

}  // namespace quorvane::core::processor
