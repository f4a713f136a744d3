/*
 * Gets a transcript by running a Python script on the video and parsing the JSON it leaves. The
 * shared adapter steps follow in a straight line, and an Error from one ends the call before the
 * next.
 */
#include "core/processor/asr.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

AsrResult process_asr(const std::string& video_path, const std::string& output_path,
                      const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("asr_processor.py");
    spdlog::info("[ASR] Starting ASR processing: {}", video_path);
    // The nullopt is the module's own time-out; a time_limit set by the caller still travels
    // inside `options`.
    run_module_script(executor, script, video_path, output_path, file_uuid, "ASR", std::nullopt, options);
    auto text = read_module_output(output_path, "Failed to read ASR output");
    auto result = parse_module_output<AsrResult>(text, "Failed to parse ASR output");
    spdlog::info("[ASR] Result: {} segments, language: {}", result.segments.size(),
                 debug_optional(result.language));
    return result;
}

}  // namespace quorvane::core::processor
