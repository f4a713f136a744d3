/*
 * Ties writes to a video row that must exist. The video_row_held functions return a condition to
 * embed in a larger statement, whereas hold_video_row runs its own query and throws when no row
 * matches. Both use FOR KEY SHARE, which keeps other transactions from deleting the row or
 * changing its key until the current one ends.
 */
#include "core/db/video_guard.hpp"

#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"

namespace quorvane::core::db {

namespace {
constexpr const char* kHeldByUuid = "EXISTS (SELECT 1 FROM {} WHERE file_uuid = ${} FOR KEY SHARE)";
// The dollar sign is literal and fmt fills the number after it: param 3 with type "int4" gives
// "$3::int4".
constexpr const char* kHeldById = "EXISTS (SELECT 1 FROM {} WHERE id = ${}::{} FOR KEY SHARE)";
constexpr const char* kHoldVideoRow = "SELECT 1 FROM {} WHERE file_uuid = $1 FOR KEY SHARE";
}  // namespace

VideoNotRegisteredError VideoNotRegisteredError::for_uuid(std::string_view file_uuid) {
    return VideoNotRegisteredError(fmt::format("Video not registered: {}", file_uuid));
}

VideoNotRegisteredError VideoNotRegisteredError::for_id(long long file_id) {
    return VideoNotRegisteredError(fmt::format("Video not registered: video id {}", file_id));
}

bool is_video_not_registered(const std::exception& e) noexcept {
    return find_error<VideoNotRegisteredError>(e) != nullptr;
}

std::string video_row_held(const std::string& videos_table, int param) {
    return fmt::format(kHeldByUuid, videos_table, param);
}

std::string video_row_held_by_id(const std::string& videos_table, int param, std::string_view param_type) {
    return fmt::format(kHeldById, videos_table, param, param_type);
}

void hold_video_row(pqxx::transaction_base& tx, const std::string& videos_table, std::string_view file_uuid) {
    // The lock lasts only as long as tx, so writes relying on the row belong in that same
    // transaction.
    if (exec(tx, fmt::format(kHoldVideoRow, videos_table), Params().add(file_uuid)).empty()) {
        throw VideoNotRegisteredError::for_uuid(file_uuid);
    }
}

}  // namespace quorvane::core::db
