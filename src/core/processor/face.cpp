/*
 * Has a script detect faces in a video and loads the frames it wrote to the output path, or gives
 * an empty result without the script.
 */
#include "core/processor/face.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

FaceResult process_face(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("face_processor.py");
    spdlog::info("[FACE] Starting face detection: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[FACE] Script not found, returning empty result");
        return FaceResult{};
    }
    // Must end before the read below: the script may write only "x.json.tmp", which the runner
    // renames to "x.json" after exit 0.
    run_module_script(executor, script, video_path, output_path, file_uuid, "FACE",
                      std::chrono::seconds(7200), options);
    const std::string text = read_module_output(output_path, "Failed to read FACE output");
    auto result = parse_module_output<FaceResult>(text, "Failed to parse FACE output");
    // Counts frame records, not faces; frame_count may differ from it.
    spdlog::info("[FACE] Result: {} frames", result.frames.size());
    return result;
}

}  // namespace quorvane::core::processor
