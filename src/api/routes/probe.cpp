/*
 * Answers a probe request for a registered video from its database row and an ffprobe result,
 * which is taken from disk when a usable one is there and produced otherwise. The UUID is checked
 * first, then the row gives the name and path, then the probe result is loaded, or made and saved.
 * probe_figures reduces that result to duration, size, frame rate and frame count, with
 * frame_rate_of reading the rate. The figures go both into the row and into the reply, so a reused
 * result refreshes the row as well.
 */
#include "api/routes/probe.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "api/server/records.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/file_text.hpp"
#include "core/json/record.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/stored_file.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/number.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::api::routes::probe {

namespace {

// The table name is put in by fmt::format because PostgreSQL binds values, not identifiers; the
// UUID itself stays a bound parameter.
constexpr const char* kVideoOfUuid = "SELECT file_name, file_path FROM {} WHERE file_uuid = $1 LIMIT 1";
// The placeholders are numbered in the order of the add() calls in probe_video_file, with the UUID
// last as $6; a column added here needs its add() at the same position.
constexpr const char* kUpdateFigures =
    "UPDATE {} SET duration = $1, width = $2, height = $3, fps = $4, total_frames = $5 WHERE file_uuid = $6";

// Used both to find the probe file and to save it; the two must agree, or a saved result would not
// be found by the next request.
constexpr const char* kProbeType = "probe";

// floor(value) in the signed 64-bit range, 0 for NaN.
std::int64_t saturating_floor(double value) {
    if (std::isnan(value)) return 0;
    const double f = std::floor(value);
    // The largest signed 64-bit value has no exact double, so this literal is really 2^63.
    // Comparing with >= therefore catches each value the cast below could not hold, where the
    // conversion would be undefined; positive infinity ends here too.
    if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Used for the database row only: a width of 3000000000 is stored as 2147483647, while the reply
// carries the unclamped number.
std::int32_t clamp_i32(std::uint32_t v) {
    return v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(v);
}

bool is_video(const core::StreamInfo& s) { return s.codec_type == "video"; }

// The probe file's text, or nullopt when it cannot be read whole as UTF-8 text.
std::optional<std::string> read_probe_text(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    // Bytes that are not UTF-8 are treated like a missing file, so the caller goes on to run
    // ffprobe instead of failing.
    if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

// For example, "30000/1001" gives about 29.97, "25" gives 25.0, and both "0/0" and "1/2/3" give
// 0.0, the first for its denominator and the second for its three parts.
double frame_rate_of(std::string_view rate) {
    if (rate.find('/') == std::string_view::npos) return core::text::parse_f64(rate).value_or(0.0);
    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = rate.find('/');
        // When no slash is left, npos makes substr take the whole remainder, so the last part is
        // stored before the loop ends.
        parts.push_back(rate.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rate.remove_prefix(slash + 1);
    }
    if (parts.size() != 2) return 0.0;
    const double num = core::text::parse_f64(parts[0]).value_or(0.0);
    const double den = core::text::parse_f64(parts[1]).value_or(1.0);
    // The comparison is also false for a NaN denominator, so the division runs only with a divisor
    // above zero.
    return den > 0.0 ? num / den : 0.0;
}

ProbeFigures probe_figures(const core::ProbeResult& probe) {
    ProbeFigures f;
    if (probe.format.duration) f.duration = core::text::parse_f64(*probe.format.duration).value_or(0.0);
    // Points into probe.streams, so it holds only while the caller's probe is alive and unchanged.
    // It is used for the frame count alone; the size and rate follow the later video streams.
    const core::StreamInfo* first_video = nullptr;
    for (const auto& s : probe.streams) {
        if (!is_video(s)) continue;
        if (!first_video) first_video = &s;
        // A video stream without a width or height sets the value back to 0, unlike the fps below,
        // which keeps what an earlier stream gave.
        f.width = s.width.value_or(0);
        f.height = s.height.value_or(0);
        if (s.r_frame_rate) f.fps = frame_rate_of(*s.r_frame_rate);
    }
    // Kept optional so that a frame count that reads as 0 is told apart from one that is absent or
    // unreadable; only the latter two use the estimate.
    std::optional<std::int64_t> counted;
    if (first_video && first_video->nb_frames) counted = core::text::parse_i64(*first_video->nb_frames);
    f.total_frames = counted ? *counted : saturating_floor(f.duration * f.fps);
    return f;
}

http::Response probe_video_file(const server::AppState& state, const std::string& file_uuid,
                                const std::filesystem::path& output_dir, const core::ProbeOptions& options) {
    // No path is ever built from a UUID of another form.
    if (!core::storage::is_video_uuid(file_uuid)) return http::empty_response(404);

    // 1
    std::string file_name, file_path;
    try {
        // The row values are read inside the same try, so a column that cannot be read as text
        // answers 500 just as a failed query does.
        auto rows = core::db::exec(state.db->pool(), fmt::format(kVideoOfUuid, state.db->table("videos")),
                                   core::db::Params().add(file_uuid));
        if (rows.empty()) {
            spdlog::warn("Video not found: {}", file_uuid);
            return http::empty_response(404);
        }
        file_name = core::db::row::text(rows[0], "file_name");
        file_path = core::db::row::text(rows[0], "file_path");
    } catch (const std::exception& e) {
        spdlog::error("DB error fetching video: {}", e.what());
        return http::empty_response(500);
    }

    // 2
    const core::storage::FileManager files(output_dir);
    const std::filesystem::path probe_path = files.get_json_path(file_uuid, kProbeType);
    core::ProbeResult probe;
    // Set only after the saved text has parsed. If parsing throws, the assignment to probe does
    // not happen, so the ffprobe branch starts from an empty result.
    bool cached = false;
    if (auto text = read_probe_text(probe_path)) {
        // 3
        spdlog::info("Using cached probe.json: {}", core::text::to_utf8_lossy(probe_path.native()));
        try {
            probe = core::probe_from_json(*text);
            cached = true;
        } catch (const std::exception& e) {
            // An empty or cut-short file (a full disk, a writer that died) is no answer for
            // good: the video is probed again and the file replaced.
            spdlog::warn("Failed to parse cached probe.json: {}", e.what());
        }
    }
    if (!cached) {
        // 4
        spdlog::info("Running ffprobe for: {}", file_path);
        // ffprobe gets the file opened here, not its path: nothing swapped in (a link) reaches it.
        std::optional<core::storage::StoredFile> input;
        try {
            // The optional is declared outside the try so that the opened file outlives it: the
            // descriptor has to stay open until ffprobe has finished with it.
            input = core::storage::StoredFile::open(file_path);
        } catch (const core::storage::StoredFileError& e) {
            spdlog::warn("Video file not served: {}", e.what());
            return http::empty_response(e.not_found() ? 404 : 500);
        }
        try {
            // ffprobe reads through the descriptor; the path is passed beside it as well, but the
            // file was already chosen by the open above.
            probe = core::probe_open_file(input->fd(), file_path, options);
        } catch (const std::exception& e) {
            spdlog::error("ffprobe failed: {}", e.what());
            return http::empty_response(500);
        }
        std::string compact;
        // Serialising is done before save_json is called, so a result that cannot be written as
        // JSON leaves the existing probe file alone and gets its own log line.
        try {
            compact = core::json::to_string(probe);
        } catch (const std::exception& e) {
            spdlog::error("Failed to serialize probe result: {}", e.what());
            return http::empty_response(500);
        }
        try {
            // A failed save ends the request with 500 before the row is touched, even though the
            // probe itself succeeded.
            files.save_json(file_uuid, kProbeType, compact);
        } catch (const std::exception& e) {
            spdlog::error("Failed to save probe.json: {}", e.what());
            return http::empty_response(500);
        }
    }

    // 5
    const ProbeFigures figures = probe_figures(probe);

    // 6: best effort; the reply does not depend on it.
    try {
        core::db::exec(state.db->pool(), fmt::format(kUpdateFigures, state.db->table("videos")),
                       core::db::Params()
                           .add(figures.duration)
                           .add(clamp_i32(figures.width))
                           .add(clamp_i32(figures.height))
                           .add(figures.fps)
                           .add(figures.total_frames)
                           .add(file_uuid));
    } catch (const std::exception&) {
    }

    // 7
    server::ProbeResponse reply;
    reply.file_uuid = file_uuid;
    reply.file_name = std::move(file_name);
    reply.duration = figures.duration;
    reply.width = figures.width;
    reply.height = figures.height;
    reply.fps = figures.fps;
    reply.total_frames = figures.total_frames;
    // Tells the client which way the result came: true for the saved file, false for an ffprobe
    // run in this request.
    reply.cached = cached;
    reply.format = std::move(probe.format);
    reply.streams = std::move(probe.streams);
    return http::json_response(reply);
}

http::Response probe_by_uuid(http::RequestContext& ctx) {
    return probe_video_file(ctx.state(), http::path_param<std::string>(ctx, "file_uuid"),
                            core::config::output_dir());
}

}  // namespace quorvane::api::routes::probe
