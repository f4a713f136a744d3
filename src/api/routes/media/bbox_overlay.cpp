/*
 * Renders a clip of a stored video with its face detections drawn on as labelled boxes. The
 * handler validates the range, looks up the video, and loads the detections of the frames the clip
 * can show. Those rows become a list of ffmpeg filters, written to a script file in a temporary
 * clip directory, and ffmpeg encodes the result there. Frame numbers in the database count from
 * the start of the video while the filters count from the start of the clip, so the same start
 * frame must drive the seek, the query and the filters.
 */
#include "api/routes/media/bbox_overlay.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/routes/media/ffmpeg.hpp"
#include "api/routes/media/ffmpeg_gate.hpp"
#include "api/routes/media/media.hpp"
#include "api/routes/media/request.hpp"
#include "api/routes/media/saturating.hpp"
#include "api/server/app_state.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::api::routes::media {

namespace fs = std::filesystem;

namespace {

// The handler fills in what is absent: start 0, end without a limit, duration 10 seconds, and the
// video's own UUID for face_uuid.
struct BboxParams {
    std::optional<std::int32_t> start;
    std::optional<std::int32_t> end;
    std::optional<std::string> face_uuid;
    std::optional<double> duration;
    static auto json_record() {
        namespace j = core::json;
        return j::record<BboxParams>("BboxParams", j::field("start", &BboxParams::start),
                                     j::field("end", &BboxParams::end),
                                     j::field("face_uuid", &BboxParams::face_uuid),
                                     j::field("duration", &BboxParams::duration));
    }
};

}  // namespace

std::vector<std::string> bbox_filters(const std::vector<BboxRow>& rows, std::int32_t start) {
    std::vector<std::string> f;
    bool first = true;
    for (const auto& row : rows) {
        // A row without a box is skipped before the first flag is touched, so the lasting box
        // comes from the first row that has one.
        if (!row.box) continue;
        const Box& b = *row.box;
        const std::string label = fmt::format("t{}", row.trace_id.value_or(0));
        // The label sits 6 pixels inside the box's top left corner. The sum is done in 64 bits,
        // since a coordinate near the 32-bit maximum would overflow.
        const std::int32_t lx = saturate32(std::int64_t{b.x} + 6);
        const std::int32_t ly = saturate32(std::int64_t{b.y} + 6);
        if (first) {
            // The range's first detection stays on every frame of the clip.
            f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=red@0.3:thickness=4", b.x, b.y, b.width,
                                    b.height));
            render_text(f, label, lx, ly, false, 0);
            first = false;
        } else {
            // The filter's n is 0 at the clip's first frame, so the start is subtracted: with
            // start 100, a detection on frame 130 is drawn only when n equals 30.
            const std::int32_t k = saturate32(std::int64_t{row.frame_number} - start);
            f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=red@0.8:thickness=8:enable='eq(n,{})'", b.x,
                                    b.y, b.width, b.height, k));
            render_text(f, label, lx, ly, true, k);
        }
    }
    return f;
}

FrameWindow bbox_frame_window(std::int32_t start, std::int32_t end, double duration, double fps) {
    // At start 100, 10 seconds and 25 frames per second, shown is 100 + 250 = 350, and the window
    // ends there or at end, whichever is lower.
    const std::int64_t shown = saturating_add(start, saturating_ceil(duration * fps));
    return {start, saturate32(std::min<std::int64_t>(end, shown))};
}

namespace {

// The detections of `uuid` in the window, in frame order; none (logged) when the query fails.
std::vector<BboxRow> bbox_rows(const http::RequestContext& ctx, const std::string& uuid, const FrameWindow& window) {
    const auto& db = *ctx.state().db;
    const std::string sql = "SELECT frame_number, x, y, width, height, trace_id FROM " +
                            db.table("face_detections") +
                            " WHERE file_uuid = $1 AND frame_number BETWEEN $2 AND $3 ORDER BY frame_number";
    // BETWEEN includes both ends of the window, and an end below the start matches nothing. The
    // frame order matters to bbox_filters, which treats the first boxed row specially.
    std::vector<BboxRow> out;
    try {
        const auto rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(window.first).add(window.last));
        for (const auto& r : rows) {
            namespace row = core::db::row;
            BboxRow b;
            b.frame_number = row::int32(r, "frame_number");
            b.box = detection_box(r);
            b.trace_id = row::opt_int32(r, "trace_id");
            out.push_back(b);
        }
    } catch (const std::exception& e) {
        spdlog::error("bbox query error: {}", e.what());
        // Returns an empty list rather than the rows gathered so far, so a failure midway never
        // yields a partial set. The request carries on without detections.
        return {};
    }
    return out;
}

}  // namespace

http::Response bbox_overlay_video(http::RequestContext& ctx) {
    const auto q = http::read_query<BboxParams>(ctx);
    const std::int32_t start = q.start.value_or(0);
    const std::int32_t end = q.end.value_or(std::numeric_limits<std::int32_t>::max());
    double duration = q.duration.value_or(10.0);
    // NaN passes every comparison as false, so it is refused by name with the endless ones.
    if (!std::isfinite(duration) || duration <= 0) throw http::BadRequest();
    const std::string uuid = video_uuid_param(ctx);
    const VideoRow video = video_row(ctx, uuid);
    const double seek = start / video.fps;
    // A frame rate of 0 makes the division infinite, or NaN when start is 0; neither can be handed
    // to ffmpeg as a time.
    if (!std::isfinite(seek)) throw http::InternalError();
    // Bounded before the frame window is computed, so the query and the clip length use the same
    // duration.
    duration = bounded_span(seek, duration, video.duration);
    // Detections may come from a different file UUID than the video shown.
    const std::string face_uuid = q.face_uuid ? core::storage::fold_video_uuid(*q.face_uuid) : uuid;
    const auto rows = bbox_rows(ctx, face_uuid, bbox_frame_window(start, end, duration, video.fps));
    // Kept in a local until ffmpeg has finished, because the command names the input through
    // child_path.
    const auto input = open_stored(video.file_path);
    ClipDir dir;
    const fs::path script = dir.unique_file("vf_", ".txt");
    // The graph grows with the number of detections, so it goes through a file instead of the
    // command line, whose length is limited.
    write_filter_script(script, filter_graph(bbox_filters(rows, start)));
    const fs::path out = dir.unique_file("bbox_", ".mp4");
    // Placing -ss before -i seeks in the input, which is what makes the output frames count from
    // the start frame. Audio is dropped by -an, and +faststart puts the MP4 index at the front so
    // playback can begin before the whole file has arrived.
    const auto result = run_ffmpeg({"-ss", ffmpeg_time(seek), "-i", input.child_path(), "-t",
                                    ffmpeg_time(duration), "-filter_complex_script", script.string(),
                                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-an", "-movflags",
                                    "+faststart", "-y", out.string()},
                                   input, FfmpegOutput::none);
    if (!result.success()) throw http::InternalError();
    return clip_response(out);
}

}  // namespace quorvane::api::routes::media
