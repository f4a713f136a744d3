#include "api/routes/media/clips.hpp"

#include <cmath>
#include <filesystem>

#include "api/http/errors.hpp"
#include "api/routes/media/ffmpeg.hpp"
#include "api/routes/media/ffmpeg_gate.hpp"
#include "api/routes/media/request.hpp"

namespace quorvane::api::routes::media {

namespace fs = std::filesystem;

http::Response serve_clip(const core::storage::StoredFile& input, double length, const std::optional<std::string>& start_text,
                          const std::optional<std::string>& end_text) {
    const double start = parse_double(*start_text).value_or(0.0);
    const double end = parse_double(*end_text).value_or(0.0);
    double duration = end - start;
    // NaN compares false with everything, so it must be refused by name; an infinite time
    // (or a span that overflows) has no text ffmpeg could take.
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(duration) || duration <= 0) {
        throw http::BadRequest();
    }
    duration = bounded_span(start, duration, length);
    ClipDir dir;
    const fs::path clip = dir.unique_file("chunk_", ".mp4");
    const auto result = run_ffmpeg({"-ss", ffmpeg_time(start), "-i", input.child_path(), "-t",
                                    ffmpeg_time(duration), "-c", "copy", "-movflags", "+faststart", "-y",
                                    clip.string()},
                                   input, FfmpegOutput::none);
    if (!result.success()) throw http::InternalError();
    return clip_response(clip);
}

}  // namespace quorvane::api::routes::media
