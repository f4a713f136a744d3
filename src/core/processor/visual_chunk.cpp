#include "core/processor/visual_chunk.hpp"

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::processor {

VisualChunkResult process_visual_chunk_advanced(const std::string& video_path,
                                                const std::string& output_path,
                                                const std::optional<std::string>& file_uuid,
                                                const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("visual_chunk_processor.py");
    spdlog::info("[VisualChunk] Starting advanced visual chunk generation: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[VisualChunk] Script not found, using basic generation");
        return VisualChunkResult::default_result();
    }
    // A failed run or an unusable result is an error, never an empty success: the caller
    // would store "no chunks" for a video whose module did not work.
    run_module_script(executor, script, video_path, output_path, file_uuid, "VisualChunk",
                      std::chrono::seconds(3600), options);
    constexpr std::string_view kReadContext = "Failed to read VisualChunk output";
    const std::string text = read_module_output(output_path, kReadContext);
    if (!text::is_valid_utf8(text)) {
        throw Error("stream did not contain valid UTF-8").with_context(std::string(kReadContext));
    }
    auto result = parse_module_output<VisualChunkResult>(text, "Failed to parse VisualChunk output");
    spdlog::info("[VisualChunk] Advanced generation result: {} chunks, {} frames", result.chunk_count,
                 result.total_frames);
    return result;
}

}  // namespace quorvane::core::processor
