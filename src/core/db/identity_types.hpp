#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/time_text.hpp"

// Records of the identity read queries (face detections joined with identities, videos and
// chunks). Plain values.
namespace quorvane::core::db {

// A file in which an identity was seen.
struct IdentityFileRecord {
    std::string file_uuid;
    std::string file_name;
    std::string file_path;
    std::string status;
    std::optional<std::int32_t> face_count;       // detections of the identity in the file
    std::optional<std::int32_t> speaker_count;    // always 0
    std::optional<double> first_appearance;       // always none
    std::optional<double> last_appearance;        // always none
    std::optional<double> confidence;             // average detection confidence

    bool operator==(const IdentityFileRecord&) const = default;
};

// An identity seen in a file.
struct FileIdentityRecord {
    std::int32_t id = 0;                          // always 0
    std::string file_uuid;
    std::int32_t identity_id = 0;
    std::string name;
    nlohmann::json metadata;
    std::optional<std::int32_t> face_count;
    std::optional<std::int32_t> speaker_count;    // always 0
    std::optional<double> first_appearance;       // always none
    std::optional<double> last_appearance;        // always none
    std::optional<double> confidence;

    bool operator==(const FileIdentityRecord&) const = default;
};

// A chunk of a video in which an identity was seen. `content` is the stored document as the
// row holds it ({"rule", "data"} for chunks written by the store), not unwrapped.
struct IdentityChunkRecord {
    std::int32_t id = 0;
    std::string file_uuid;
    std::string chunk_id;
    std::string chunk_type;
    std::optional<double> start_time;
    std::optional<double> end_time;
    std::optional<std::string> text_content;
    nlohmann::json content;

    bool operator==(const IdentityChunkRecord&) const = default;
};

// One identity in full.
struct IdentityDetailRecord {
    std::int32_t id = 0;
    std::string uuid;                             // canonical lower-case UUID text
    std::string name;
    std::optional<std::string> identity_type;
    std::optional<std::string> source;
    std::optional<std::string> status;
    nlohmann::json metadata;
    nlohmann::json reference_data;
    std::optional<std::vector<float>> voice_embedding;
    std::optional<std::vector<float>> identity_embedding;
    std::optional<std::vector<float>> face_embedding;
    std::optional<std::int32_t> tmdb_id;
    std::optional<std::string> tmdb_profile;
    std::optional<UtcTimestamp> created_at;
    std::optional<UtcTimestamp> updated_at;       // always none

    bool operator==(const IdentityDetailRecord&) const = default;
};

}  // namespace quorvane::core::db
