#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.hpp"
#include "core/process/child.hpp"

// The media routes: a stored video streamed whole or as one byte range, a stream-copied clip
// between two times, and one frame (optionally cropped) as a JPEG picture. Every media handler
// starts ffmpeg through ffmpeg_cmd().
//
// The handlers are public (no API key), read the `videos` row through the store of AppState,
// write nothing and log nothing: every failure is a bare status with an empty body. A path
// `file_uuid` that is not 32 hexadecimal characters is answered 404 before any statement,
// file or child. ffmpeg runs inside the request, which waits for it.
//
// All functions are safe to call from any number of threads at once.
namespace quorvane::api::media_api {

// The routes, in registration order: GET /api/v1/file/:file_uuid/video (stream_video) and
// GET /api/v1/file/:file_uuid/thumbnail (face_thumbnail).
http::RouteSet bbox_routes();

// GET /api/v1/file/:file_uuid/video. With both query keys "start" and "end" (seconds) a clip
// of that span, stream-copied by ffmpeg (200, video/mp4; 400 when a time is NaN or infinite or
// the span is not positive; 500 when ffmpeg fails). Otherwise the file: one byte range of it
// with 206 and Content-Range when a Range header gives a usable one (parse_range), else the
// whole file with 200 and "Accept-Ranges: bytes". 404 for an unknown video or a file that is
// gone; 500 when the file cannot be opened or the database fails. File bodies are streamed by
// the server, never held in memory.
http::Response stream_video(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/thumbnail?frame=N[&x=&y=&w=&h=]: frame N (ffmpeg's decoded-frame
// counter) as a JPEG from ffmpeg's standard output, cropped to w x h at (x, y) only when all
// four are given; 200 with "Cache-Control: public, max-age=86400" (an empty body when ffmpeg
// succeeds without writing a frame), 500 when ffmpeg cannot start or fails, 404 for an unknown
// video, 400 for a query that does not fit.
http::Response face_thumbnail(http::RequestContext& ctx);

// The ffmpeg executable, resolved once per process on first use: QUORVANE_FFMPEG as set (an
// empty value counts as set; a value that is not UTF-8 counts as unset), else the full-build
// install path when it exists, else "ffmpeg" looked up on the PATH.
const std::string& FFMPEG();

// The resolution rule of FFMPEG() for an environment value (null when unset).
std::string resolve_ffmpeg(const char* env_value);

// A prepared command for FFMPEG() with no arguments yet (the caller appends them): its
// standard input /dev/null, and DYLD_LIBRARY_PATH set to the full build's library directory
// when that directory exists at this call (the environment is otherwise inherited).
core::process::Command ffmpeg_cmd();

// A byte range of a file: first and last byte, both inclusive, last < size.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

// The range a Range header value asks of a file of `size` bytes: every leading "bytes=" is
// removed, the rest split at '-'; the first piece is the first byte (0 when it is not an
// unsigned decimal within 64 bits, empty included), the second the last byte (size - 1 when
// missing, empty or not such a number); an empty first piece with a second piece N > 0 means
// the last N bytes; both ends are then clamped to size - 1. nullopt, meaning "serve the whole
// file as without a Range header", for an empty file, for a suffix of length 0 and when the
// last byte comes before the first after clamping. Never wraps.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// A time as ffmpeg is given it: the shortest decimal text that reads back as the same double,
// never with an exponent, a whole number without a fraction (2.5 -> "2.5", 10.0 -> "10",
// 1e-7 -> "0.0000001"). The value must be finite.
std::string fmt_plain_double(double value);

// A query value read as a double as the clip reads "start" and "end": an optional sign, then
// decimal digits with an optional fraction and exponent, or "inf", "infinity" or "nan" in any
// letter case; nullopt for anything else (white space, hexadecimal, an empty text).
std::optional<double> parse_double(std::string_view text);

}  // namespace quorvane::api::media_api
