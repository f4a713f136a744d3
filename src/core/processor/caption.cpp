/*
 * Captions a video's frames by running a Python script and parsing the JSON it leaves. The script
 * is looked for first; without it no child starts and an empty record is returned.
 */
#include "core/processor/caption.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

CaptionResult process_caption(const std::string& video_path, const std::string& output_path,
                              const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("caption_processor.py");
    spdlog::info("[CAPTION] Starting caption generation: {}", video_path);
    std::error_code ec;
    // A path that cannot be examined gives false as well, so it also takes the empty-result
    // branch.
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[CAPTION] Script not found, returning empty result");
        CaptionResult empty;
        // Counts and captions keep their empty defaults; only the path is set, so the record still
        // names its video.
        empty.video_path = video_path;
        return empty;
    }
    run_module_script(executor, script, video_path, output_path, file_uuid, "CAPTION",
                      std::chrono::seconds(7200), options);
    auto text = read_module_output(output_path, "Failed to read CAPTION output");
    auto result = parse_module_output<CaptionResult>(text, "Failed to parse CAPTION output");
    spdlog::info("[CAPTION] Result: {} frames captioned", result.total_frames);
    return result;
}

}  // namespace quorvane::core::processor
