#include "core/processor/story.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

StoryResult process_story(const std::string& video_path, const std::string& output_path,
                          const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("story_processor.py");
    spdlog::info("[STORY] Starting story generation: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[STORY] Script not found, returning empty result");
        return StoryResult{};
    }
    run_module_script(executor, script, video_path, output_path, file_uuid, "STORY",
                      std::chrono::seconds(3600), options);
    auto text = read_module_output(output_path, "Failed to read STORY output");
    auto result = parse_module_output<StoryResult>(text, "Failed to parse STORY output");
    spdlog::info("[STORY] Result: {} parent chunks, {} child chunks", result.stats.total_parent_chunks,
                 result.stats.total_child_chunks);
    return result;
}

}  // namespace quorvane::core::processor
