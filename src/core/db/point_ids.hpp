#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Names and point ids of the face and voice collections of Qdrant. Every id is derived from the
// video's file UUID and the item it stands for, so the points of different videos, and of the
// faces of one frame, never overwrite each other. Pure functions; thread-safe.
namespace quorvane::core::db {

// The Redis key prefix with every trailing ':' removed, followed by "_face" or "_voice"
// ("quorvane:" gives quorvane_face and quorvane_voice; an empty prefix gives _face).
std::string face_collection_name();
std::string voice_collection_name();

// Point id of the face at position `face_index` of its frame in a face result.
std::uint64_t face_point_id(std::string_view file_uuid, std::int64_t frame, std::size_t face_index);

// Point id of the speech segment at position `segment_index` of a diarisation result.
std::uint64_t voice_point_id(std::string_view file_uuid, std::size_t segment_index);

// Point id of one `face_detections` row (its `id`), as the face sync writes it.
std::uint64_t face_detection_point_id(std::string_view file_uuid, std::int64_t detection_id);

}  // namespace quorvane::core::db
