#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/media/filters.hpp"

// The trace clip of trace_video (media.hpp): where it lies and the overlay drawn over it. Safe
// to call from any number of threads at once.
namespace quorvane::api::routes::media {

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

// Where a failed trace overlay render leaves ffmpeg's error output: ffmpeg_last_error.txt in
// the directory "quorvane-ffmpeg-{uid}" (mode 0700, owned by the server's user) of the
// temporary directory. Each failure replaces the file's content.
std::filesystem::path last_ffmpeg_error_path();

}  // namespace quorvane::api::routes::media
