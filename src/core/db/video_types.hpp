#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/time_text.hpp"

// The records in which the store hands out videos (the `videos` table).
namespace quorvane::core::db {

enum class VideoStatus { pending, processing, completed, failed };

// "pending", "processing", "completed", "failed".
std::string_view as_str(VideoStatus status) noexcept;
// Exactly those texts (case-sensitive); nullopt for any other.
std::optional<VideoStatus> video_status_from_db_str(std::string_view text) noexcept;

// Where a video's data is held: one flag per storage column of `videos`. Plain value.
struct StorageStatus {
    bool fs_video = false;
    bool fs_json = false;
    bool psql_chunk = false;
    bool pobject_chunk = false;
    bool mobject_chunk = false;
    bool pvector_chunk = false;
    bool qvector_chunk = false;

    // The column names, in field order; the only names update_storage_status accepts.
    static constexpr std::array<std::string_view, 7> kFieldNames{
        "fs_video", "fs_json", "psql_chunk", "pobject_chunk",
        "mobject_chunk", "pvector_chunk", "qvector_chunk"};

    bool operator==(const StorageStatus&) const = default;
};

// A registered video, as callers use it. Plain value; copied when handed out.
struct VideoRecord {
    std::int64_t id = 0;
    std::string file_uuid;
    std::string file_path;
    std::string file_name;
    std::optional<std::string> file_type;
    double duration = 0.0;        // seconds
    std::int32_t width = 0;       // NULL reads as 0
    std::int32_t height = 0;
    double fps = 0.0;             // NULL reads as 0.0
    std::optional<nlohmann::json> probe_json;
    StorageStatus storage_status;
    VideoStatus status = VideoStatus::pending;  // an unknown stored text reads as pending
    std::optional<nlohmann::json> processing_status;
    std::optional<nlohmann::json> birth_registration;
    std::optional<std::int64_t> user_id;
    std::optional<std::int32_t> job_id;
    std::string created_at;                     // PostgreSQL's text form of the timestamp
    // Same text form when read; register_video also takes any text PostgreSQL reads as a
    // timestamptz.
    std::optional<std::string> registration_time;
    std::int64_t total_frames = 0;              // NULL reads as 0
    std::optional<std::string> parent_uuid;
    // Cut summary recorded at registration, read back from the row (the job worker plans with
    // it); NULL columns read as false, 0, 0.0, false and none.
    bool cut_done = false;
    std::int32_t cut_count = 0;
    double cut_max_duration = 0.0;              // seconds
    bool scene_done = false;
    std::optional<nlohmann::json> audio_tracks;

    bool operator==(const VideoRecord&) const = default;
};

// The light listing row of a video.
struct FileRecord {
    std::string file_uuid;
    std::string file_path;
    std::string file_name;
    std::optional<std::string> status;
    std::optional<nlohmann::json> probe_json;
    std::optional<UtcTimestamp> created_at;  // UTC

    bool operator==(const FileRecord&) const = default;
};

// One page of videos and the number of rows matching the filter.
struct VideoPage {
    std::vector<VideoRecord> videos;
    std::int64_t total = 0;
};

// What PostgresDb::delete_video did.
struct VideoDeletion {
    bool row_deleted = false;         // a videos row had the UUID
    std::int64_t jobs_cancelled = 0;  // its pending and running jobs, now cancelled
    // No videos row has the UUID, nor its lower-case form, any more: nothing is registered under
    // it, so what the video left outside PostgreSQL (Redis hashes, vector points) can go too.
    bool unregistered = false;
};

}  // namespace quorvane::core::db
