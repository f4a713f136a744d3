#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/router.hpp"
#include "core/process/child.hpp"

// The media routes: a stored video streamed whole or as one byte range, a stream-copied clip
// between two times, one frame (optionally cropped) as a JPEG picture, a clip around one face
// trace (plain, or re-encoded with every trace of the clip drawn over it) and a clip with the
// stored face boxes of a frame range drawn over it. Every media handler starts ffmpeg through
// ffmpeg_cmd().
//
// The handlers are public (no API key), read the `videos` row through the store of AppState
// and write nothing: every failure is a bare status with an empty body. Only the two overlay
// handlers log, as their comments say. A path `file_uuid` that is not 32 hexadecimal
// characters is answered 404 before any statement, file or child. The stored file is opened
// as core::storage::StoredFile opens it, with no symbolic link followed anywhere on its path:
// a path where no regular file is reached that way (nothing, a link, a directory) is answered
// 404 before any byte or child, one that cannot be opened 500; ffmpeg is handed the opened
// descriptor, never the path, so nothing swapped in later reaches it. ffmpeg runs inside the
// request, which waits for it; its output files and filter scripts lie in a private
// directory (mode 0700) of the temporary directory that is removed however the request ends.
//
// All functions are safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// The routes, in registration order, all GET: /api/v1/file/:file_uuid/video/bbox
// (bbox_overlay_video), /api/v1/file/:file_uuid/trace/:trace_id/video (trace_video),
// /api/v1/file/:file_uuid/video (stream_video) and /api/v1/file/:file_uuid/thumbnail
// (face_thumbnail).
http::RouteSet bbox_routes();

// GET /api/v1/file/:file_uuid/video. With both query keys "start" and "end" (seconds) a clip
// of that span, stream-copied by ffmpeg (200, video/mp4; 400 when a time is NaN or infinite or
// the span is not positive; 500 when ffmpeg fails). Otherwise the file: one byte range of it
// with 206 and Content-Range when a Range header gives a usable one (parse_range), else the
// whole file with 200 and "Accept-Ranges: bytes". 404 for an unknown video or a stored path
// that reaches no regular file without a link (clip or not); 500 when the file cannot be opened
// or the database fails. File bodies are streamed by the server, never held in memory.
http::Response stream_video(http::RequestContext& ctx);

// The quick form of stream_video (http::Route::quick): the same answer when the video's path is
// kept (AppState::video_paths) and no clip is asked for; otherwise it defers. A kept path is
// opened and checked as on every other request.
http::Response stream_video_quick(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/thumbnail?frame=N[&x=&y=&w=&h=]: frame N (ffmpeg's decoded-frame
// counter) as a JPEG from ffmpeg's standard output, cropped to w x h at (x, y) only when all
// four are given; 200 with "Cache-Control: public, max-age=86400"; 404, bare and without that
// header, when ffmpeg succeeds without writing a frame (a frame past the last one, or a
// negative one); 500 when ffmpeg cannot start or fails; 404 for an unknown video or a stored
// path as stream_video says; 400 for a query that does not fit.
http::Response face_thumbnail(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/trace/:trace_id/video[?mode=&padding=]: an MP4 clip of the video
// from the trace's first to its last detection, widened by `padding` seconds (trace_padding)
// on both sides (trace_clip). With `mode` absent or exactly "normal" the clip is a stream copy
// without audio; with any other `mode` it is re-encoded (libx264 ultrafast, crf 28, AAC audio,
// "+faststart") with trace_overlay_filters drawn over it, read by ffmpeg from a filter script.
// 200 video/mp4 with the whole clip; 400 for a trace id that is not a 32-bit integer; 404 for
// an unknown video, a trace without detections or a stored path as stream_video says; 500 when
// the database fails (a failed detection query is logged "trace query error: {}"), when the
// stored frame rate makes no finite clip, or when ffmpeg cannot start or fails. A failed
// overlay render's error output replaces last_ffmpeg_error_path() and is named in the ERROR
// log line "ffmpeg failed ({} bytes), see {path}".
http::Response trace_video(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/video/bbox[?start=&end=&face_uuid=&duration=]: an MP4 clip
// (libx264 ultrafast, crf 28, no audio, "+faststart") of `duration` seconds (default 10) from
// frame `start` (default 0) with the face boxes stored under `face_uuid` (default the path's
// video) for the frames bbox_frame_window gives drawn by bbox_filters, read by ffmpeg from a
// filter script. 200 video/mp4; 400 for a query that does not fit its fields or a `duration`
// that is not finite or not above 0; 404 for an unknown video or a stored path as stream_video
// says; 500 when the database fails (a failed detection query only logs "bbox query error: {}"
// and draws nothing), when the stored frame rate makes no finite seek time, or when ffmpeg
// cannot start or fails.
http::Response bbox_overlay_video(http::RequestContext& ctx);

// ---- the two overlay renders, as pure functions ----

// A stored face box, in pixels of the source frame.
struct Box {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Box&) const = default;
};

// The padding of a trace clip in seconds from the query value: the value read by
// parse_double, or 2.0 when it is absent, does not read, is negative or is not finite.
double trace_padding(const std::optional<std::string>& text);

// Where a trace clip lies, for a trace from source frame `first` to `last` (first <= last):
struct TraceClip {
    double start = 0;            // S = max(first / fps - padding, 0), seconds
    double duration = 0;         // D = 2 x padding + (last - first) / fps, seconds
    std::int64_t offset = 0;     // O = max(first - trunc(padding x fps), 0): the source frame
                                 // that ffmpeg's frame counter n calls 0 in the clip
    std::int32_t row_first = 0;  // trunc(S x fps) and trunc((S + D) x fps): the source frames
    std::int32_t row_last = 0;   // whose detections the overlay reads
    bool operator==(const TraceClip&) const = default;
};
// Every double-to-integer step truncates toward zero and saturates (NaN gives 0); the integer
// steps saturate too. A frame rate that is zero, negative or not finite gives times that are
// not finite or not sensible; the handler refuses a clip whose S or D is not finite.
TraceClip trace_clip(std::int32_t first, std::int32_t last, double fps, double padding);

// One detection of the overlay, as the overlay query gives it (by trace id, then frame).
struct OverlayRow {
    std::int32_t trace_id = 0;
    std::int32_t frame_number = 0;
    std::optional<Box> box;             // nullopt when any of the four values is NULL
    std::optional<std::string> name;    // the identity's name
};

// The filter list of the trace overlay, in drawing order: the frame line (y = height - 30),
// the scene line "Cut: {scene_number}" (height - 52) and the file UUID (height - 74); a title
// per trace in trace-id order ("Trace {id}: start={first frame}  {label}" at height - 96 - 22 i,
// shown while the trace is in the picture), the label being the name of the trace's first row
// when it has one, else "Stranger_{:03}" of the id; then per trace its span box and, for each
// of its rows in order, the detection's box and its trace id shown on that frame only. Clip
// frame k of a source frame f is f - offset. A repeated (trace, frame) draws twice with the
// later row's box; a row without a box draws nothing and takes no part in titles or spans.
// Names are written by escape_filter_text, so any name is drawn literally.
std::vector<std::string> trace_overlay_filters(const std::vector<OverlayRow>& rows,
                                               std::string_view file_uuid, std::int32_t height,
                                               std::int32_t scene_number, std::int64_t offset);

// `text` written for a place inside single quotes of a drawtext `text` option in a filter
// graph: escaped for drawtext's own expansion ('\' and '%'), then for the option level ('\',
// ''' and ':'), then for the quoted graph level ('''), so ffmpeg draws exactly `text` and
// nothing in it can end the text or add options or filters. A line feed or carriage return
// becomes a space (the title stays one line); invalid UTF-8 becomes U+FFFD.
std::string escape_filter_text(std::string_view text);

// One detection of the box overlay.
struct BboxRow {
    std::int32_t frame_number = 0;
    std::optional<Box> box;               // nullopt when any of the four values is NULL
    std::optional<std::int32_t> trace_id;
};

// The source frames whose detections a box clip of `duration` seconds from frame `start` can
// show: `start` up to the smaller of `end` and start + ceil(duration x fps), computed in 64 bits
// with saturation. `last` < `first` when the window is empty.
struct FrameWindow {
    std::int32_t first = 0;
    std::int32_t last = 0;
    bool operator==(const FrameWindow&) const = default;
};
FrameWindow bbox_frame_window(std::int32_t start, std::int32_t end, double duration, double fps);

// The filter list of the box overlay for rows in frame order: the first row's box (red at 30 %,
// thickness 4) and its label "t{trace id}" (0 when the id is NULL) at (x + 6, y + 6) on every
// frame; every later row's box (red at 80 %, thickness 8) and label on clip frame
// frame_number - start only. Rows without a box draw nothing.
std::vector<std::string> bbox_filters(const std::vector<BboxRow>& rows, std::int32_t start);

// The filter graph of a filter list: the filters joined with ",", or "null" for none.
std::string filter_graph(const std::vector<std::string>& filters);

// Five columns by seven rows, top row first; bit 4 of a row is its leftmost column.
using Glyph = std::array<std::uint8_t, 7>;

// The glyph of `c` in the built-in font (digits, '_', a-f and t), A-Z drawn as their lower
// case; every other character is blank.
Glyph bitmap_char(char32_t c);

// Appends to `filters` one filled white 3 x 3 drawbox per set glyph bit of each character of
// `text` (UTF-8; an invalid byte is one blank character), the text's top-left corner at (x, y),
// each character 19 pixels right of the one before; with `with_frame` the squares show only on
// clip frame `frame`. Returns the x after the last character (saturated to 32 bits).
std::int32_t render_text(std::vector<std::string>& filters, std::string_view text, std::int32_t x,
                         std::int32_t y, bool with_frame, std::int32_t frame);

// Where a failed trace overlay render leaves ffmpeg's error output: ffmpeg_last_error.txt in
// the directory "quorvane-ffmpeg-{uid}" (mode 0700, owned by the server's user) of the
// temporary directory. Each failure replaces the file's content.
std::filesystem::path last_ffmpeg_error_path();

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

}  // namespace quorvane::api::routes::media
