#include "api/routes/media/clips.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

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
    duration = bounded_span(start, duration, length, shared().settings());
    ClipDir dir;
    const fs::path clip = dir.path() / ("chunk_" + random_uuid_v4() + ".mp4");
    auto cmd = ffmpeg_cmd();
    for (std::string a : {std::string("-ss"), fmt_plain_double(start), std::string("-i"),
                          input.child_path(), std::string("-t"),
                          fmt_plain_double(duration), std::string("-c"), std::string("copy"),
                          std::string("-movflags"), std::string("+faststart"), std::string("-y"),
                          clip.string()}) {
        cmd.argv.push_back(std::move(a));
    }
    cmd.inherit_fds.push_back(input.fd());
    cmd.capture_stdout = false;
    cmd.capture_stderr = false;
    core::process::Result result;
    try {
        result = shared().run(cmd);
    } catch (const http::HttpError&) {
        throw;  // the gate's 503
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    if (!result.success()) throw http::InternalError();
    std::shared_ptr<const http::OpenFile> file;
    try {
        file = http::OpenFile::open(clip);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    // The open file outlives its directory entry: the clip is sent from it and vanishes with
    // the last reader, while ClipDir removes the name now.
    return http::file_response(file, 0, file->size(), kVideoType);
}

}  // namespace quorvane::api::routes::media
