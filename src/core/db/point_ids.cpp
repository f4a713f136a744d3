/*
 * Derives collection names from the Redis key prefix and point ids from a SipHash-1-3 of a text
 * key. The same arguments give the same id, so changing the key's layout would cut stored points
 * off from their ids.
 */
#include "core/db/point_ids.hpp"

#include "core/config.hpp"
#include "core/hash/siphash.hpp"

namespace quorvane::core::db {

namespace {

std::string collection_base() {
    std::string base = config::redis_key_prefix();
    while (!base.empty() && base.back() == ':') base.pop_back();
    return base;
}

// One id space per collection: the kind tag keeps a face id from equalling a detection id.
std::uint64_t point_id(std::string_view file_uuid, std::string_view kind, std::string_view rest) {
    std::string key;
    key.reserve(file_uuid.size() + kind.size() + rest.size() + 2);
    // Face 0 of frame 12 in video "abc" is hashed as "abc:face:12:0"; the two colons added here
    // are the 2 in the reserve.
    key.append(file_uuid).append(1, ':').append(kind).append(1, ':').append(rest);
    return hash::siphash<1, 3>(0, 0, key);
}

}  // namespace

std::string face_collection_name() { return collection_base() + "_face"; }
std::string voice_collection_name() { return collection_base() + "_voice"; }

std::uint64_t face_point_id(std::string_view file_uuid, std::int64_t frame, std::size_t face_index) {
    return point_id(file_uuid, "face", std::to_string(frame) + ":" + std::to_string(face_index));
}

std::uint64_t voice_point_id(std::string_view file_uuid, std::size_t segment_index) {
    return point_id(file_uuid, "voice", std::to_string(segment_index));
}

std::uint64_t face_detection_point_id(std::string_view file_uuid, std::int64_t detection_id) {
    return point_id(file_uuid, "face_detection", std::to_string(detection_id));
}

}  // namespace quorvane::core::db
