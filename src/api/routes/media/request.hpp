#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.hpp"
#include "api/routes/media/filters.hpp"
#include "core/storage/stored_file.hpp"

namespace pqxx {
class row;
}

// What the media routes read of a request: the video its path names, the video's row and stored
// file, and query values. Safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// The media type of every video answer.
inline constexpr const char* kVideoType = "video/mp4";

// The route's file UUID when it is a video UUID, folded to the lower case the rows are stored
// in; anything else names no video.
std::string video_uuid_param(const http::RequestContext& ctx);

// The video's file at its stored path, opened as StoredFile::open does: 404 when nothing that
// may be served is there (no entry, a symbolic link anywhere on the path, no regular file), 500
// when it is there but cannot be opened. Children are handed the descriptor, never the path.
core::storage::StoredFile open_stored(const std::string& file_path);

// The stored path of the video: the kept one while it may be used, else read (and kept). A
// missing row is never kept, so a video registered later is found at once.
std::string video_file_path(const http::RequestContext& ctx, const std::string& uuid);

// What the overlay renders read of a video.
struct VideoRow {
    std::string file_path;
    double fps = 24.0;          // NULL reads as 24
    std::int32_t height = 0;    // NULL reads as 0
    double duration = 0;        // seconds; NULL reads as 0 (not known)
};

// The video's row, 404 when there is none, 500 when the database fails or the row does not
// decode.
VideoRow video_row(const http::RequestContext& ctx, const std::string& uuid);

// The video's stored length in seconds, 0 when not known.
double video_length(const http::RequestContext& ctx, const std::string& uuid);

// The value of the query key `key`, if given (the last one when repeated).
std::optional<std::string> query_value(const http::RequestContext& ctx, const char* key);

// The face box of a detection row (columns x, y, width and height); nullopt when any of the four
// is NULL. Throws when a value does not decode.
std::optional<Box> detection_box(const pqxx::row& r);

// A query value read as a double as the clip reads "start" and "end": an optional sign, then
// decimal digits with an optional fraction and exponent, or "inf", "infinity" or "nan" in any
// letter case; nullopt for anything else (white space, hexadecimal, an empty text).
std::optional<double> parse_double(std::string_view text);

}  // namespace quorvane::api::routes::media
