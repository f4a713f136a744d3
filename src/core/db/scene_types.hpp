#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::core::db {

// One scene (cut chunk) found by the vector search. `id` and `scene_order` are both the chunk's
// row id, which `child_chunks.parent_id` refers to.
struct SemanticSearchResult {
    std::int32_t id = 0;
    std::int32_t scene_order = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    std::string summary;           // summary_text, else text_content, else ""
    nlohmann::json metadata;       // an empty object when the row holds NULL
    std::optional<double> similarity;  // 1 - cosine distance

    bool operator==(const SemanticSearchResult&) const = default;
};

// One row of `child_chunks`.
struct ChildChunkResult {
    std::int32_t id = 0;
    std::int32_t parent_id = 0;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double fps = 0.0;
    double start_time = 0.0;
    double end_time = 0.0;
    std::string raw_text;
    std::vector<std::string> speaker_ids;

    bool operator==(const ChildChunkResult&) const = default;
};

}  // namespace quorvane::core::db
