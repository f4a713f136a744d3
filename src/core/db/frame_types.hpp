#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::core::db {

// One row of `frames`: the per-frame results of the visual modules. Plain value. The writer
// ignores `id` and `created_at`.
struct Frame {
    std::int64_t id = 0;
    std::int64_t file_id = 0;     // the video's `videos.id`
    std::int64_t frame_number = 0;
    double timestamp = 0.0;       // seconds from the start of the video
    double fps = 0.0;
    std::optional<nlohmann::json> yolo_objects;
    std::optional<nlohmann::json> ocr_results;
    std::optional<nlohmann::json> face_results;
    std::optional<nlohmann::json> pose_results;
    std::optional<std::string> frame_path;
    std::string created_at;       // PostgreSQL's text form

    bool operator==(const Frame&) const = default;
};

}  // namespace quorvane::core::db
