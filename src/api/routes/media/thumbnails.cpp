/*
 * Answers a request for one video frame as a JPEG picture, cut down to a box when the query gives
 * one. The query is read first, then the video's stored path is found and its file opened, and
 * ffmpeg writes a single picture to its standard output, which becomes the response body. A failed
 * run and an empty output each end in an HTTP error instead of a picture.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/routes/media/ffmpeg.hpp"
#include "api/routes/media/media.hpp"
#include "api/routes/media/request.hpp"

namespace quorvane::api::routes::media {

namespace {

struct ThumbQuery {
    std::int64_t frame = 0;
    // Optional so that a crop is made only when all four are given; with one of them absent the
    // whole frame is returned.
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::int32_t> w;
    std::optional<std::int32_t> h;
    static auto json_record() {
        namespace j = core::json;
        return j::record<ThumbQuery>("ThumbQuery", j::field("frame", &ThumbQuery::frame),
                                     j::field("x", &ThumbQuery::x), j::field("y", &ThumbQuery::y),
                                     j::field("w", &ThumbQuery::w), j::field("h", &ThumbQuery::h));
    }
};

}  // namespace

http::Response face_thumbnail(http::RequestContext& ctx) {
    const auto q = http::read_query<ThumbQuery>(ctx);
    const std::string uuid = video_uuid_param(ctx);
    const auto input = open_stored(video_file_path(ctx, uuid));
    // The comma inside eq() is escaped because a bare one would end the select filter; frame 120
    // gives select=eq(n\,120), with n counting from 0.
    std::string filter = fmt::format("select=eq(n\\,{})", q.frame);
    if (q.x && q.y && q.w && q.h) filter += fmt::format(",crop={}:{}:{}:{}", *q.w, *q.h, *q.x, *q.y);
    auto result = run_ffmpeg({"-i", input.child_path(), "-vf", filter, "-frames:v", "1", "-f", "image2pipe",
                              "-vcodec", "mjpeg", "-"},
                             input, FfmpegOutput::picture);
    if (!result.success()) throw http::InternalError();
    // No frame of that number (past the last one, or negative): nothing to picture, and nothing
    // a client should keep for a day.
    if (result.out.empty()) throw http::NotFound();
    http::Response res;
    res.status = 200;
    res.headers.set("Content-Type", "image/jpeg");
    res.headers.set("Cache-Control", "public, max-age=86400");
    res.body = std::move(result.out);
    return res;
}

}  // namespace quorvane::api::routes::media
