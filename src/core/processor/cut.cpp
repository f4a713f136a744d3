/*
 * Runs the scene-cut script on a video, waits for it to end, and parses the JSON left at the
 * output path into a CutResult.
 */
#include "core/processor/cut.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

CutResult process_cut(const std::string& video_path, const std::string& output_path,
                      const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("cut_processor.py");
    spdlog::info("[CUT] Starting scene detection: {}", video_path);
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as missing instead of
    // throwing. An earlier result at output_path is then left unread.
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[CUT] Script not found, returning empty result");
        return CutResult{};
    }
    run_module_script(executor, script, video_path, output_path, file_uuid, "CUT",
                      std::chrono::seconds(3600), options);
    auto text = read_module_output(output_path, "Failed to read CUT output");
    auto result = parse_module_output<CutResult>(text, "Failed to parse CUT output");
    spdlog::info("[CUT] Result: {} scenes detected", result.scenes.size());
    return result;
}

}  // namespace quorvane::core::processor
