/*
 * Answers the two list calls by normalising the request, reading the video's frame rate and then
 * running the page and count statements. Statements go through run and rows through read_row, so a
 * failure in either reaches the caller as ListQueryFailure with the first error inside.
 * Normalisation leaves the offset empty when it cannot be computed; the page statement is then
 * skipped, while the counts are still read. Filling in missing frames is plain arithmetic on the
 * rows of one page, with no further query.
 */
#include "agents/traces/trace_lists.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"

namespace quorvane::agents::traces {

namespace {

// Covers a video without a row; the COALESCE in frame_rate covers a NULL fps with its own 24.0, so
// the two must change together.
constexpr double kDefaultFps = 24.0;

// (page - 1) x page_size, or nullopt when it leaves the 64-bit range (page >= 1, size >= 1).
std::optional<std::int64_t> page_offset(std::int64_t page, std::int64_t page_size) {
    const std::int64_t before = page - 1;
    // Dividing first avoids the overflow the product could run into. Page 3 of size 50 gives 2 x
    // 50 = 100; at size 500 the product fits as long as page - 1 is at most the 64-bit maximum
    // divided by 500.
    if (before > std::numeric_limits<std::int64_t>::max() / page_size) return std::nullopt;
    return before * page_size;
}

// Runs one statement; any failure ends the list.
pqxx::result run(const core::db::PostgresDb& db, const std::string& sql, const core::db::Params& params) {
    try {
        return core::db::exec(db.pool(), sql, params);
    } catch (const std::exception&) {
        // Keeps the thrown error itself, which current_exception can only fetch while the handler
        // runs.
        throw ListQueryFailure("statement failed", std::current_exception());
    }
}

// Reads the columns of a row; a value that does not convert is a statement failure too.
template <typename Read>
auto read_row(Read&& read) -> decltype(read()) {
    try {
        return core::db::translate_db_errors(read);
    } catch (const std::exception&) {
        throw ListQueryFailure("row not read", std::current_exception());
    }
}

// The video's frame rate: its `fps`, 24 when NULL or when there is no such video.
double frame_rate(const core::db::PostgresDb& db, const std::string& file_uuid) {
    const std::string sql = "SELECT COALESCE(fps, 24.0) AS fps FROM " + db.table("videos") + " WHERE file_uuid = $1";
    auto rows = run(db, sql, core::db::Params().add(file_uuid));
    if (rows.empty()) return kDefaultFps;
    return read_row([&] { return core::db::row::float64(rows[0], "fps"); });
}

// The grouped trace statement. The frame rate is bound ($7) as its shortest decimal text and
// read as an exact decimal, so the seconds round exactly as a written-out decimal would.
std::string trace_statement(const core::db::PostgresDb& db, std::string_view order) {
    // Paging is done in the inner query, so the sample lookup runs only for the traces of the
    // page. The sample is picked by confidence over all of the trace's detections, not just those
    // in the $5 to $6 range that face_count obeys. Duration is rounded from the frame difference,
    // not from the rounded ends: frames 10 and 35 at 24 fps give 0.4, 1.5 and a duration of 1.0.
    const std::string faces = db.table("face_detections");
    return "SELECT t.trace_id, t.face_count, t.first_frame, t.last_frame, "
           "ROUND(t.first_frame::numeric / $7::numeric, 1)::float8 AS first_sec, "
           "ROUND(t.last_frame::numeric / $7::numeric, 1)::float8 AS last_sec, "
           "ROUND((t.last_frame - t.first_frame)::numeric / $7::numeric, 1)::float8 AS duration_sec, "
           "ROUND(t.avg_confidence::numeric, 4)::float8 AS avg_confidence, "
           "s.id::text AS sample_face_id "
           "FROM (SELECT trace_id, COUNT(*) AS face_count, MIN(frame_number) AS first_frame, "
           "MAX(frame_number) AS last_frame, AVG(confidence) AS avg_confidence FROM " +
           faces +
           " WHERE file_uuid = $1 AND trace_id IS NOT NULL AND confidence >= $5::float8 AND confidence <= $6::float8"
           " GROUP BY trace_id HAVING COUNT(*) >= $2::int8 ORDER BY " +
           std::string(order) +
           " LIMIT $3::int8 OFFSET $4::int8) t "
           "LEFT JOIN LATERAL (SELECT id FROM " +
           faces +
           " f WHERE f.trace_id = t.trace_id AND f.file_uuid = $1 ORDER BY f.confidence DESC LIMIT 1) s ON true";
}

// Parses the column's text straight into a float, without a detour through double that could round
// twice. NULL, text that is no number, a value out of range and trailing characters all throw; the
// call sits inside read_row, which turns that into ListQueryFailure.
float read_float32(const pqxx::row& r, const char* column) {
    const auto field = r[column];
    const std::string_view text = field.is_null() ? std::string_view() : std::string_view(field.c_str());
    float out = 0.0f;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (field.is_null() || ec != std::errc() || ptr != text.data() + text.size()) {
        throw core::db::DatabaseError(std::string("Column `") + column + "` is not a single-precision number");
    }
    return out;
}

}  // namespace

// The base class is built first and copies the text, so stage is still intact when it is moved
// into the member afterwards.
ListQueryFailure::ListQueryFailure(std::string stage, std::exception_ptr cause)
    : std::runtime_error(stage), stage_(std::move(stage)), cause_(std::move(cause)) {}

// ---- normalisation ----

std::string_view order_clause(const std::optional<std::string>& sort_by) {
    if (sort_by && *sort_by == "face_count") return "face_count DESC";
    // Sorting by frames equals sorting by seconds, as one video has one frame rate. The aggregates
    // are written out because PostgreSQL accepts an output name in ORDER BY only on its own, not
    // within an expression.
    if (sort_by && *sort_by == "duration") return "(MAX(frame_number) - MIN(frame_number)) DESC";
    return "first_frame ASC";
}

TraceListParams normalize(const TracesRequest& request) {
    TraceListParams p;
    p.min_faces = request.min_faces.value_or(1);
    p.order_clause = order_clause(request.sort_by);
    p.page = std::max<std::int64_t>(request.page.value_or(1), 1);
    p.page_size = std::clamp<std::int64_t>(request.page_size.value_or(50), 1, 500);
    // Without a limit this is the page size, which never exceeds 500. A smaller limit shortens the
    // page but not the step: page 2 of size 50 with limit 10 reads rows 51 to 60.
    p.limit = std::min(request.limit.value_or(500), p.page_size);
    p.offset = page_offset(p.page, p.page_size);
    p.min_confidence = request.min_confidence.value_or(0.0);
    p.max_confidence = request.max_confidence.value_or(1.0);
    return p;
}

TraceFacesParams normalize(const TraceFacesQuery& query) {
    TraceFacesParams p;
    p.limit = std::min<std::int64_t>(query.limit.value_or(200), 1000);
    // Either paging key switches to page arithmetic, and offset is then ignored; page 3 alone
    // gives (3 - 1) x 200 = 400, in step with the default limit of 200.
    if (query.page || query.page_size) {
        const std::int64_t page = std::max<std::int64_t>(query.page.value_or(1), 1);
        const std::int64_t page_size = std::clamp<std::int64_t>(query.page_size.value_or(200), 1, 1000);
        p.offset = page_offset(page, page_size);
    } else {
        p.offset = query.offset.value_or(0);
    }
    p.interpolate = query.interpolate.value_or(false);
    return p;
}

// ---- interpolation ----

std::optional<std::int32_t> lerp_i32(std::optional<std::int32_t> a, std::optional<std::int32_t> b, double t) {
    if (!a || !b) return std::nullopt;
    const double da = static_cast<double>(*a);
    // For a = 10, b = 13 and t = 0.5 this is 11.5, rounded to 12. Working in double keeps b - a
    // from overflowing.
    const double value = std::round(da + (static_cast<double>(*b) - da) * t);
    // Written as a negated comparison so that NaN lands here as well. Both bounds are settled
    // before the cast, because converting a double outside the 32-bit range is undefined
    // behaviour.
    if (!(value > static_cast<double>(std::numeric_limits<std::int32_t>::min()))) {
        return std::isnan(value) ? 0 : std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

double frame_time(std::int64_t frame, double fps) {
    // Frame 100 at 24 fps is 4.1667 s; times 10 and rounded that is 42, so the result is 4.2.
    return std::round(static_cast<double>(frame) / fps * 10.0) / 10.0;
}

std::vector<TraceFaceItem> build_face_items(const std::vector<FaceRow>& rows, double fps, bool interpolate) {
    std::vector<TraceFaceItem> items;
    items.reserve(rows.size());
    // Counts over the whole answer, not per gap; once the cap is reached, later gaps stay open.
    std::size_t filled = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FaceRow& c = rows[i];
        // Only gaps between two rows of the same page are filled; frames missing across a page
        // boundary are not.
        if (interpolate && i > 0) {
            const FaceRow& p = rows[i - 1];
            const std::int64_t gap = static_cast<std::int64_t>(c.frame_number) - p.frame_number;
            // Frames 10 and 14 have gap 4, so k runs from 1 to 3 and adds 11, 12 and 13 at t =
            // 0.25, 0.5 and 0.75. Adjacent frames, or two detections in one frame, add nothing.
            for (std::int64_t k = 1; k < gap && filled < kMaxInterpolatedEntries; ++k, ++filled) {
                const double t = static_cast<double>(k) / static_cast<double>(gap);
                const std::int64_t frame = p.frame_number + k;
                TraceFaceItem item;
                item.id = 0;
                // Fits in 32 bits, since the frame lies strictly between two stored 32-bit
                // numbers.
                item.start_frame = static_cast<std::int32_t>(frame);
                item.start_time = frame_time(frame, fps);
                item.x = lerp_i32(p.x, c.x, t);
                item.y = lerp_i32(p.y, c.y, t);
                item.width = lerp_i32(p.width, c.width, t);
                item.height = lerp_i32(p.height, c.height, t);
                item.confidence = 0.0;
                item.interpolated = true;
                items.push_back(std::move(item));
            }
        }
        TraceFaceItem item;
        item.id = c.id;
        item.start_frame = c.frame_number;
        item.start_time = frame_time(c.frame_number, fps);
        item.x = c.x;
        item.y = c.y;
        item.width = c.width;
        item.height = c.height;
        item.confidence = static_cast<double>(c.confidence);
        item.interpolated = false;
        items.push_back(std::move(item));
    }
    return items;
}

// ---- the lists ----

namespace {

// One page of the video's traces as `p` asks, at frame rate `fps`.
std::vector<TraceInfo> page_of_traces(const core::db::PostgresDb& db, const std::string& file_uuid,
                                      const TraceListParams& p, double fps) {
    // The order of the add calls is the numbering $1 to $7. The offset is dereferenced unchecked,
    // so the caller has to rule out nullopt first.
    auto rows = run(db, trace_statement(db, p.order_clause),
                    core::db::Params()
                        .add(file_uuid)
                        .add(p.min_faces)
                        .add(p.limit)
                        .add(*p.offset)
                        .add(p.min_confidence)
                        .add(p.max_confidence)
                        .add(fps));
    return read_row([&] {
        std::vector<TraceInfo> traces;
        traces.reserve(rows.size());
        for (const auto& r : rows) {
            TraceInfo t;
            t.trace_id = core::db::row::int32(r, "trace_id");
            t.face_count = core::db::row::int64(r, "face_count");
            t.first_frame = core::db::row::int32(r, "first_frame");
            t.last_frame = core::db::row::int32(r, "last_frame");
            t.first_sec = core::db::row::float64(r, "first_sec");
            t.last_sec = core::db::row::float64(r, "last_sec");
            t.duration_sec = core::db::row::float64(r, "duration_sec");
            t.avg_confidence = core::db::row::float64(r, "avg_confidence");
            t.sample_face_id = core::db::row::opt_text(r, "sample_face_id");
            traces.push_back(std::move(t));
        }
        return traces;
    });
}

// The video's traces and detections in all, into `out`.
void add_video_totals(const core::db::PostgresDb& db, const std::string& file_uuid, TracesResponse& out) {
    // Leaves out min_faces and the confidence range, so the totals describe the video and not the
    // filtered list.
    const std::string totals_sql = "SELECT COUNT(DISTINCT trace_id) AS traces, COUNT(*) AS faces FROM " +
                                   db.table("face_detections") + " WHERE file_uuid = $1 AND trace_id IS NOT NULL";
    auto totals = run(db, totals_sql, core::db::Params().add(file_uuid));
    read_row([&] {
        const auto& r = totals.at(0);
        out.total_traces = core::db::row::int64(r, "traces");
        out.total_faces = core::db::row::int64(r, "faces");
        return 0;
    });
}

// The trace's stored detections.
std::int64_t trace_face_count(const core::db::PostgresDb& db, const std::string& faces, const std::string& file_uuid,
                              std::int32_t trace_id) {
    auto counted = run(db, "SELECT COUNT(*) AS total FROM " + faces + " WHERE file_uuid = $1 AND trace_id = $2::int4",
                       core::db::Params().add(file_uuid).add(trace_id));
    return read_row([&] { return core::db::row::int64(counted.at(0), "total"); });
}

// One page of the trace's detections in frame order, as `p` asks.
std::vector<FaceRow> page_of_faces(const core::db::PostgresDb& db, const std::string& faces,
                                   const std::string& file_uuid, std::int32_t trace_id, const TraceFacesParams& p) {
    // Needs a non-null offset, as page_of_traces does. build_face_items relies on the ascending
    // frames: it takes a gap as the difference to the row before.
    auto result = run(db,
                      "SELECT id, frame_number, x, y, width, height, confidence FROM " + faces +
                          " WHERE file_uuid = $1 AND trace_id = $2::int4 ORDER BY frame_number ASC LIMIT $3::int8 OFFSET $4::int8",
                      core::db::Params().add(file_uuid).add(trace_id).add(p.limit).add(*p.offset));
    return read_row([&] {
        std::vector<FaceRow> out;
        out.reserve(result.size());
        for (const auto& r : result) {
            FaceRow f;
            f.id = core::db::row::int32(r, "id");
            f.frame_number = core::db::row::int32(r, "frame_number");
            f.x = core::db::row::opt_int32(r, "x");
            f.y = core::db::row::opt_int32(r, "y");
            f.width = core::db::row::opt_int32(r, "width");
            f.height = core::db::row::opt_int32(r, "height");
            f.confidence = read_float32(r, "confidence");
            out.push_back(f);
        }
        return out;
    });
}

}  // namespace

TracesResponse list_traces(const core::db::PostgresDb& db, const std::string& file_uuid,
                           const TracesRequest& request) {
    const TraceListParams p = normalize(request);

    // Read ahead of the page because its statement takes the rate as $7.
    const double fps = frame_rate(db, file_uuid);

    TracesResponse out;
    out.file_uuid = file_uuid;
    out.page = p.page;
    out.page_size = p.page_size;
    if (p.offset) out.traces = page_of_traces(db, file_uuid, p, fps);
    add_video_totals(db, file_uuid, out);
    return out;
}

TraceFacesResponse list_trace_detections(const core::db::PostgresDb& db, const std::string& file_uuid,
                                         std::int32_t trace_id, const TraceFacesQuery& query) {
    const TraceFacesParams p = normalize(query);

    const double fps = frame_rate(db, file_uuid);

    const std::string faces = db.table("face_detections");
    const std::int64_t count = trace_face_count(db, faces, file_uuid, trace_id);

    std::vector<FaceRow> rows;
    if (p.offset) rows = page_of_faces(db, faces, file_uuid, trace_id, p);

    TraceFacesResponse out;
    out.file_uuid = file_uuid;
    out.trace_id = trace_id;
    out.faces = build_face_items(rows, fps, p.interpolate);
    out.total = count;
    // With 2 stored detections, in frames 10 and 14, the page has 5 entries and total becomes 5;
    // with 300 stored and 5 listed it stays 300.
    if (p.interpolate) out.total = std::max<std::int64_t>(count, static_cast<std::int64_t>(out.faces.size()));
    return out;
}

}  // namespace quorvane::agents::traces
