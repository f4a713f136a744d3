#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::core::db {

// One segment of a module result for the batch pre-chunk stores (ASR, CUT, scene).
struct SegmentPreChunk {
    std::int64_t coordinate_index = 0;  // the segment's index
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double start_time = 0.0;            // seconds
    double end_time = 0.0;
    nlohmann::json data;                // the module's record for the segment
};

// One frame of a per-frame module result (OCR, ASRX, face, pose, YOLO).
struct FramePreChunk {
    std::int64_t frame_number = 0;
    std::optional<double> timestamp;    // seconds; NULL when none
    nlohmann::json data;
};

// One row of a processor's pre-chunks with every column the batch stores write.
struct PreChunkRow {
    std::string coordinate_type;         // "time" or "frame"
    std::int64_t coordinate_index = 0;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    std::optional<double> start_time;    // seconds; NULL when none
    std::optional<double> end_time;
    nlohmann::json data;
};

// The single-row pre-chunk the workbench writes. Plain value. file_uuid names the video, so
// deleting the video (delete_video) removes its pre-chunks too.
struct PreChunk {
    std::int64_t file_id = 0;
    std::string file_uuid;
    std::string source_type;
    std::optional<std::string> source_file;
    std::string chunk_type;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double fps = 0.0;
    nlohmann::json raw_json;
    std::optional<std::string> text_content;
    bool processed = false;
    std::optional<std::string> chunk_id;
};

}  // namespace quorvane::core::db
