/*
 * Binds the media paths to their handlers. The plain video route also carries a quick handler,
 * which may defer to the full one; the others have a single handler.
 */
#include "api/routes/media/media.hpp"

#include "api/routes/media/bbox_overlay.hpp"
#include "api/routes/media/trace_overlay.hpp"

namespace quorvane::api::routes::media {

http::RouteSet media_routes() {
    return {
        http::get("/api/v1/file/:file_uuid/video/bbox", bbox_overlay_video),
        http::get("/api/v1/file/:file_uuid/trace/:trace_id/video", trace_video),
        http::get("/api/v1/file/:file_uuid/video", stream_video, stream_video_quick),
        http::get("/api/v1/file/:file_uuid/thumbnail", face_thumbnail),
    };
}

}  // namespace quorvane::api::routes::media
