#include "core/processor/pose.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

PoseResult process_pose(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("pose_processor.py");
    spdlog::info("[POSE] Starting pose estimation: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[POSE] Script not found, returning empty result");
        return PoseResult{};
    }
    run_module_script(executor, script, video_path, output_path, file_uuid, "POSE",
                      std::chrono::seconds(7200), options);
    const std::string text = read_module_output(output_path, "Failed to read POSE output");
    auto result = parse_module_output<PoseResult>(text, "Failed to parse POSE output");
    spdlog::info("[POSE] Result: {} frames", result.frames.size());
    return result;
}

}  // namespace quorvane::core::processor
