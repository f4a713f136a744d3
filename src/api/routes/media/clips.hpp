#pragma once

#include <optional>
#include <string>

#include "api/http/response.hpp"
#include "core/storage/stored_file.hpp"

// The clip of stream_video (media.hpp): the stored file between two times, stream-copied by
// ffmpeg. Safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// The clip of `input` from the query value `start_text` to `end_text` (both given; seconds, as
// parse_double reads them) of a video `length` seconds long (0: not known), as stream_video
// answers it.
http::Response serve_clip(const core::storage::StoredFile& input, double length, const std::optional<std::string>& start_text,
                          const std::optional<std::string>& end_text);

}  // namespace quorvane::api::routes::media
