#pragma once

// Visual chunks: the visual-chunk script's result file (VisualChunkResult) and the adapter
// that runs the script and reads the file back.
//
// JSON form through core/json/record.hpp; each element of `chunks` in the chunk record's own
// form (core/chunk/types.hpp):
//     auto result = json::from_string<VisualChunkResult>(text);  // throws json::ReadError
//     nlohmann::ordered_json v = json::to_value(result);
//
// The records are plain values (copies share nothing; reading one from several threads is
// safe, changing it is not). The adapter keeps no state: any number of calls may run at once,
// each blocking its calling thread until its script has ended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chunk/types.hpp"
#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"

namespace quorvane::core::processor {

// The visual-chunk result file: four counts as the script reports them (never compared with
// each other or with `chunks`) and the finished chunk records in file order. A plain value.
struct VisualChunkResult {
    std::uint32_t chunk_count = 0;
    std::uint32_t total_frames = 0;
    std::uint32_t total_objects = 0;
    std::uint32_t unique_classes = 0;
    std::vector<chunk::Chunk> chunks;

    // The empty result: all four counts 0, no chunks.
    static VisualChunkResult default_result() { return {}; }

    bool operator==(const VisualChunkResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        using R = VisualChunkResult;
        return j::record<R>("VisualChunkResult", j::field("chunk_count", &R::chunk_count),
                            j::field("total_frames", &R::total_frames),
                            j::field("total_objects", &R::total_objects),
                            j::field("unique_classes", &R::unique_classes),
                            j::field("chunks", &R::chunks));
    }
};

// Runs visual_chunk_processor.py (label VisualChunk, 3600 s) on the video and returns the
// result file at `output_path` as read. A missing script is not an error: it logs a warning
// and gives the empty result. Throws quorvane::Error: the runner's construction error
// unchanged, "Failed to run {:?}" over the run's failure, "Failed to read VisualChunk output"
// (also for text that is not UTF-8), "Failed to parse VisualChunk output" (one rejected chunk
// fails the whole file).
VisualChunkResult process_visual_chunk_advanced(const std::string& video_path,
                                                const std::string& output_path,
                                                const std::optional<std::string>& file_uuid,
                                                const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
