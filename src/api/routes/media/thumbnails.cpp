#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/routes/media/ffmpeg.hpp"
#include "api/routes/media/ffmpeg_gate.hpp"
#include "api/routes/media/media.hpp"
#include "api/routes/media/request.hpp"

namespace quorvane::api::routes::media {

namespace {

struct ThumbQuery {
    std::int64_t frame = 0;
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
    std::string filter = fmt::format("select=eq(n\\,{})", q.frame);
    if (q.x && q.y && q.w && q.h) filter += fmt::format(",crop={}:{}:{}:{}", *q.w, *q.h, *q.x, *q.y);
    auto cmd = ffmpeg_cmd();
    for (std::string a : {std::string("-i"), input.child_path(), std::string("-vf"), filter,
                          std::string("-frames:v"), std::string("1"), std::string("-f"),
                          std::string("image2pipe"), std::string("-vcodec"), std::string("mjpeg"),
                          std::string("-")}) {
        cmd.argv.push_back(std::move(a));
    }
    cmd.inherit_fds.push_back(input.fd());
    cmd.binary_stdout = true;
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
