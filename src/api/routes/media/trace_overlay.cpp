/*
 * Cuts the part of a video in which a trace appears and answers it as a clip, either copied as it
 * is or re-encoded with boxes and labels drawn on it. The trace's first and last detection frames
 * and the video's frame rate give the clip's times, which are bounded before the file is opened;
 * the mode then picks the render. The overlay render reads the detections in the clip's frame
 * window, turns them into drawing filters and hands ffmpeg those as a script. The clip's offset
 * ties the two halves together: it turns source frame numbers into ffmpeg's own count.
 */
#include "api/routes/media/trace_overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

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

namespace quorvane::api::routes::media {

namespace fs = std::filesystem;

double trace_padding(const std::optional<std::string>& text) {
    constexpr double kDefault = 2.0;
    if (!text) return kDefault;
    const auto value = parse_double(*text);
    // A negative or endless padding has no clip to give; it counts as one that did not read.
    if (!value || !std::isfinite(*value) || *value < 0) return kDefault;
    return *value + 0.0;  // -0 becomes 0, so no time is written "-0"
}

// For frames 240 to 480 at 24 fps with a padding of 2, the duration is 2 + 2 + 10 = 14 s, the
// start 10 - 2 = 8 s, the offset 240 - 48 = 192, and the row window runs from 192 to 22 x 24 =
// 528.
TraceClip trace_clip(std::int32_t first, std::int32_t last, double fps, double padding) {
    TraceClip clip;
    // Widened before the subtraction, so that two 32-bit frame numbers far apart cannot overflow.
    const double span = static_cast<double>(static_cast<std::int64_t>(last) - first);
    clip.duration = padding + padding + span / fps;
    // A trace near the beginning starts at 0 but keeps its full duration: frames 24 to 48 at 24
    // fps with a padding of 2 give a start of 0 and a duration of 5 s. A NaN passes through this
    // max, since NaN is its first argument, and so reaches the finite check in trace_video.
    clip.start = std::max(first / fps - padding, 0.0);
    clip.offset = std::max<std::int64_t>(saturating_sub(first, saturating_trunc(padding * fps)), 0);
    clip.row_first = saturate32(saturating_trunc(clip.start * fps));
    clip.row_last = saturate32(saturating_trunc((clip.start + clip.duration) * fps));
    return clip;
}

std::vector<std::string> trace_overlay_filters(const std::vector<OverlayRow>& rows, std::string_view file_uuid,
                                               std::int32_t height, std::int32_t scene_number,
                                               std::int64_t offset) {
    struct Trace {
        // Kept in row order, with a repeated frame listed again.
        std::vector<std::int32_t> frames;
        std::string label;
    };
    std::map<std::int32_t, Trace> traces;  // in trace-id order
    // Every frame pushed to a trace gets an entry here too, so the at() lookups below always find
    // their box.
    std::map<std::pair<std::int32_t, std::int32_t>, Box> boxes;
    for (const auto& row : rows) {
        // Skipped before the trace is created, so each trace in the map has at least one frame and
        // front() and back() are valid.
        if (!row.box) continue;
        auto [it, added] = traces.try_emplace(row.trace_id);
        // Only the first row with a box sets the label; without a name, trace 7 becomes
        // "Stranger_007".
        if (added) it->second.label = row.name ? *row.name : fmt::format("Stranger_{:03}", row.trace_id);
        it->second.frames.push_back(row.frame_number);
        boxes[{row.trace_id, row.frame_number}] = *row.box;
    }
    // Source frame to clip frame: with an offset of 192, source frame 240 is frame 48 of the clip.
    auto k = [offset](std::int32_t frame) { return saturating_sub(frame, offset); };
    // 64 bits wide so that the line positions below cannot overflow; a height of 0 simply puts
    // them at negative y, outside the picture.
    const std::int64_t h = height;
    std::vector<std::string> f;
    // The doubled braces are for fmt: the filter receives %{n} and %{pts}, which drawtext fills in
    // anew on each frame.
    f.push_back(fmt::format(
        "drawtext=text='Frame %{{n}}  %{{pts}}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}",
        h - 30));
    // The colon is escaped because a plain one separates the options of a filter.
    f.push_back(fmt::format(
        "drawtext=text='Cut\\: {}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}", scene_number,
        h - 52));
    f.push_back(fmt::format("drawtext=text='{}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}",
                            escape_filter_text(file_uuid), h - 74));
    std::map<std::int32_t, std::string> spans;
    std::int64_t i = 0;
    for (const auto& [id, trace] : traces) {
        // front() and back() bound the span only because the rows come sorted by frame within a
        // trace, as the query in overlay_rows orders them. The commas need no escape, since the
        // expression is placed between single quotes.
        spans[id] = fmt::format("between(n,{},{})", k(trace.frames.front()), k(trace.frames.back()));
        const std::int32_t lowest = *std::min_element(trace.frames.begin(), trace.frames.end());
        const std::string title = fmt::format("Trace {}\\: start={}  {}", id, lowest, escape_filter_text(trace.label));
        // Titles stack upwards in steps of 22 pixels: at a height of 1080 the first is at y = 984
        // and the second at y = 962.
        f.push_back(fmt::format(
            "drawtext=text='{}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}:enable='{}'", title,
            h - 96 - 22 * i, spans[id]));
        ++i;
    }
    for (const auto& [id, trace] : traces) {
        // The span box does not follow the face: it stays where the trace's first row has it for
        // the whole span, thinner and fainter than the per-frame boxes.
        const Box& span_box = boxes.at({id, trace.frames.front()});
        f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=green@0.3:thickness=1:enable='{}'", span_box.x,
                                span_box.y, span_box.width, span_box.height, spans[id]));
        for (const std::int32_t frame : trace.frames) {
            const Box& b = boxes.at({id, frame});
            const std::int64_t at = k(frame);
            // Equal bounds make the filter active on exactly one frame, so source frame 240 at
            // offset 192 is drawn when n is 48.
            f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=green@0.5:thickness=4:enable='between(n,{},{})'",
                                    b.x, b.y, b.width, b.height, at, at));
            // The id sits 2 pixels inside the box's corner; widening first keeps the addition from
            // overflowing.
            f.push_back(fmt::format(
                "drawtext=text='{}':x={}:y={}:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,{},{})'",
                id, std::int64_t{b.x} + 2, std::int64_t{b.y} + 2, at, at));
        }
    }
    return f;
}

fs::path last_ffmpeg_error_path() {
    // The user id keeps servers run by different users out of each other's directory. Finding the
    // temporary directory can throw, so the callers below wrap this call in a try block.
    return fs::temp_directory_path() / fmt::format("quorvane-ffmpeg-{}", ::geteuid()) / "ffmpeg_last_error.txt";
}

namespace {

// A directory of this process's user in the temporary directory that only that user can use:
// made with mode 0700 when missing; an existing one is taken only when it is a real directory
// (not a link) owned by the user, and is made private again if its mode is wider. The open
// descriptor is returned so that files are created inside exactly the directory checked;
// -1 when no such directory can be had.
int open_private_user_dir(const fs::path& dir) {
    // An existing entry is no failure yet; the checks on the opened descriptor decide whether it
    // is used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The checks read the descriptor and not the path, so they concern the very directory that is
    // returned. The order matters: ownership is settled before the mode is changed. A mode of 0755
    // leaves 055 under the mask and is reset to 0700.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Replaces the saved error output of the last failed overlay render with `text`. False when it
// could not be written.
bool save_last_ffmpeg_error(const std::string& text) {
    static std::mutex mutex;  // one writer at a time, so the file holds one whole error
    std::lock_guard lock(mutex);
    fs::path file;
    try {
        file = last_ffmpeg_error_path();
    } catch (const std::exception&) {
        return false;
    }
    const int dir = open_private_user_dir(file.parent_path());
    if (dir < 0) return false;
    // Opened relative to the checked directory, so a path swapped in the meantime has no effect,
    // and a link under the file's name makes the open fail. The old content is dropped here,
    // before the first write.
    const int fd = ::openat(dir, file.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return false;
    bool ok = true;
    // A write may take only part of the text, so each round goes on from where the last one ended.
    // An interrupted call is repeated, while a result of 0 counts as failure and so cannot loop
    // forever. An empty text leaves an empty file and succeeds.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The close stands first in the condition so that it runs even after a failed write; an error
    // it reports fails the save too.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// The first and last frame of the trace's detections (ordered by frame number); 404 when it
// has none, 500 (logged) when the query fails.
std::pair<std::int32_t, std::int32_t> trace_span(const http::RequestContext& ctx, const std::string& uuid,
                                                 std::int32_t trace_id) {
    const auto& db = *ctx.state().db;
    // Only the frame numbers matter here; a detection without a box still belongs to the span.
    const std::string sql = "SELECT frame_number FROM " + db.table("face_detections") +
                            " WHERE file_uuid = $1 AND trace_id = $2 ORDER BY frame_number";
    try {
        const auto rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(trace_id));
        if (rows.empty()) throw http::NotFound();
        // The query's order makes the front row the lowest frame and the back row the highest. A
        // single detection gives the same frame twice, and the clip is then padding alone.
        return {core::db::row::int32(rows.front(), "frame_number"), core::db::row::int32(rows.back(), "frame_number")};
    } catch (const http::HttpError&) {
        // Passed on as it is; otherwise the 404 thrown above would be logged and turned into a 500
        // by the next handler.
        throw;
    } catch (const std::exception& e) {
        spdlog::error("trace query error: {}", e.what());
        throw http::InternalError();
    }
}

// The overlay's detections of every trace in the clip's frames; none when the query fails.
std::vector<OverlayRow> overlay_rows(const http::RequestContext& ctx, const std::string& uuid,
                                     const TraceClip& clip) {
    const auto& db = *ctx.state().db;
    // The left join keeps detections with no identity, whose NULL name later becomes a "Stranger"
    // label. Sorting by trace and then frame is what trace_overlay_filters relies on for its
    // spans.
    const std::string sql =
        "SELECT fd.trace_id, fd.frame_number, fd.x, fd.y, fd.width, fd.height, i.name FROM " +
        db.table("face_detections") + " fd LEFT JOIN " + db.table("identities") +
        " i ON fd.identity_id = i.id WHERE fd.file_uuid = $1 AND fd.frame_number BETWEEN $2 AND $3"
        " AND fd.trace_id IS NOT NULL ORDER BY fd.trace_id, fd.frame_number";
    std::vector<OverlayRow> out;
    try {
        const auto rows =
            core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(clip.row_first).add(clip.row_last));
        for (const auto& r : rows) {
            namespace row = core::db::row;
            OverlayRow o;
            o.trace_id = row::int32(r, "trace_id");
            o.frame_number = row::int32(r, "frame_number");
            o.box = detection_box(r);
            o.name = row::opt_text(r, "name");
            out.push_back(std::move(o));
        }
    } catch (const std::exception&) {
        // Rows already read are dropped as well, so a failure part-way gives a clip with only the
        // three fixed text lines and not a half-drawn overlay.
        return {};
    }
    return out;
}

// The number of the scene holding `frame`; 0 when none is found or the query fails.
std::int32_t scene_number(const http::RequestContext& ctx, const std::string& uuid, std::int32_t frame) {
    const auto& db = *ctx.state().db;
    const std::string sql = "SELECT scene_number FROM " + db.table("cut") +
                            " WHERE file_uuid = $1 AND start_frame <= $2 AND end_frame >= $2 LIMIT 1";
    try {
        const auto rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(frame));
        if (rows.empty()) return 0;
        return core::db::row::int32(rows[0], "scene_number");
    } catch (const std::exception&) {
        // The scene number is only a label, so a failed lookup shows "Cut: 0" and does not stop
        // the render.
        return 0;
    }
}

http::Response plain_trace_clip(const core::storage::StoredFile& input, const TraceClip& clip) {
    ClipDir dir;
    const fs::path out = dir.unique_file("trace_", ".mp4");
    // Seeking before -i and copying the stream avoids decoding, but a copied picture can only
    // begin at a key frame, so the cut is not exact to the frame. The sound is left out.
    const auto result = run_ffmpeg({"-ss", ffmpeg_time(clip.start), "-i", input.child_path(), "-t",
                                    ffmpeg_time(clip.duration), "-c", "copy", "-an", "-y", out.string()},
                                   input, FfmpegOutput::text);
    if (!result.success()) throw http::InternalError();
    return clip_response(out);
}

http::Response overlay_trace_clip(const http::RequestContext& ctx, const std::string& uuid, const VideoRow& video,
                                  const core::storage::StoredFile& input, std::int32_t first_frame,
                                  const TraceClip& clip) {
    // Covers every trace seen in the window, not just the requested one.
    const auto rows = overlay_rows(ctx, uuid, clip);
    const auto filters = trace_overlay_filters(rows, uuid, video.height, scene_number(ctx, uuid, first_frame),
                                               clip.offset);
    ClipDir dir;
    const fs::path script = dir.unique_file("vf_", ".txt");
    // Each detection adds two filters, so a long clip's graph could outgrow a command line; ffmpeg
    // reads it from this file instead.
    write_filter_script(script, filter_graph(filters));
    const fs::path out = dir.unique_file("trace_", ".mp4");
    // Drawing changes the picture, so the video is encoded again, and the sound is kept here,
    // unlike in the plain clip. Seeking on the input makes n count from the clip's start, which
    // the offset assumes. The faststart flag puts the index at the front, so playback can begin
    // before the whole file has arrived.
    const auto result = run_ffmpeg({"-ss", ffmpeg_time(clip.start), "-i", input.child_path(), "-t",
                                    ffmpeg_time(clip.duration), "-filter_complex_script", script.string(),
                                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-c:a", "aac",
                                    "-movflags", "+faststart", "-y", out.string()},
                                   input, FfmpegOutput::text);
    if (!result.success()) {
        // The error output is decoded UTF-8 already (invalid sequences replaced).
        std::string where;
        // Worked out apart from the save, so the log line has something to name even when there is
        // no temporary directory.
        try {
            where = last_ffmpeg_error_path().string();
        } catch (const std::exception&) {
            where = "(no temporary directory)";
        }
        if (save_last_ffmpeg_error(result.err)) {
            spdlog::error("ffmpeg failed ({} bytes), see {}", result.err.size(), where);
        } else {
            spdlog::error("ffmpeg failed ({} bytes); its error output could not be saved to {}", result.err.size(),
                          where);
        }
        throw http::InternalError();
    }
    return clip_response(out);
}

}  // namespace

http::Response trace_video(http::RequestContext& ctx) {
    const auto trace_id = http::path_param<std::int32_t>(ctx, "trace_id");
    const std::string uuid = video_uuid_param(ctx);
    const auto mode = query_value(ctx, "mode");
    const double padding = trace_padding(query_value(ctx, "padding"));
    const VideoRow video = video_row(ctx, uuid);
    const auto [first, last] = trace_span(ctx, uuid, trace_id);
    TraceClip clip = trace_clip(first, last, video.fps, padding);
    // A stored frame rate of 0, or one that is not finite, leaves no time ffmpeg could be given.
    if (!std::isfinite(clip.start) || !std::isfinite(clip.duration)) throw http::InternalError();
    const double bounded = bounded_span(clip.start, clip.duration, video.duration);
    // Of the clip's frame numbers only row_last depends on the duration, so it alone is computed
    // again: a start of 8 s with 14 s cut to 12 s at 24 fps moves it from 528 to 480.
    if (bounded != clip.duration) {
        clip.duration = bounded;
        clip.row_last = saturate32(saturating_trunc((clip.start + clip.duration) * video.fps));
    }
    const auto input = open_stored(video.file_path);
    // Any mode given other than "normal" selects the overlay; leaving it out gives the plain clip.
    if (!mode || *mode == "normal") return plain_trace_clip(input, clip);
    return overlay_trace_clip(ctx, uuid, video, input, first, clip);
}

}  // namespace quorvane::api::routes::media
