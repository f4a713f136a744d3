#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pqxx {
class transaction_base;
}

// Rows that belong to a video are written only while the video's `videos` row exists.
//
// A writer holds a key-share lock on the row (SELECT ... FOR KEY SHARE) in the transaction of its
// insert, and PostgresDb::delete_video takes the row FOR UPDATE before it deletes anything. So
// either the writer commits first, and the deletion, waiting for it, removes what it wrote; or
// the deletion commits first, and the writer, waiting for that, finds no row and writes nothing.
// A write for a video that is not registered (or no longer is) throws VideoNotRegisteredError.
// Single-statement writers put the lock into their statement (video_row_held); writers of
// several statements take it first of all (hold_video_row), before they touch any other row, so
// that they never wait for the deletion while holding rows it needs.
namespace quorvane::core::db {

// A write for a video whose `videos` row does not exist: nothing of it was written.
// "Video not registered: {uuid}" (or "... video id {id}" for writers that name the video by its
// row id). Callers that write for a video on their own account treat it as the end of their
// work for that video, not as a failure to retry.
class VideoNotRegisteredError : public TypedError<VideoNotRegisteredError> {
public:
    using TypedError::TypedError;
    static VideoNotRegisteredError for_uuid(std::string_view file_uuid);
    static VideoNotRegisteredError for_id(long long file_id);
};

// True when `e`, or the typed error it was made from, is a VideoNotRegisteredError.
bool is_video_not_registered(const std::exception& e) noexcept;

// The condition "the video row of file_uuid ${param} exists", holding it FOR KEY SHARE until
// the statement's transaction ends: EXISTS (SELECT 1 FROM {videos} WHERE file_uuid = $N FOR KEY
// SHARE). `videos_table` is the qualified table name.
std::string video_row_held(const std::string& videos_table, int param);
// The same for the row whose id is ${param}, a parameter the statement also writes into a
// column of `param_type` ("integer", "bigint"): the cast keeps one type for it.
std::string video_row_held_by_id(const std::string& videos_table, int param, std::string_view param_type);

// Locks the video row of `file_uuid` FOR KEY SHARE in `tx`, for as long as `tx` lasts. Throws
// VideoNotRegisteredError when there is no such row (the caller lets `tx` roll back), or the
// database error.
void hold_video_row(pqxx::transaction_base& tx, const std::string& videos_table, std::string_view file_uuid);

}  // namespace quorvane::core::db
