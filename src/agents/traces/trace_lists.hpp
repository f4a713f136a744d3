#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// The face-trace lists: the traces of a video from `face_detections` (filtered, sorted, paged,
// with times in seconds and a sample detection) and the detections of one trace in frame order,
// optionally with the missing frames filled in by linear interpolation of the face box.
//
// Both lists only read PostgreSQL through the given store (three statements per list, each on
// its own borrowed connection, no transaction) and log nothing. An unknown video or trace is no
// error: its lists are empty, the frame rate 24.
//
// Everything here is safe to call from any number of threads at once.
namespace quorvane::agents::traces {

// A statement of a list that failed, or a row of it that could not be read (a value that does
// not convert): `stage` says which, `cause` is the error as it was thrown, for the caller to
// tell its client and its log.
class ListQueryFailure : public std::runtime_error {
public:
    ListQueryFailure(std::string stage, std::exception_ptr cause);
    const std::string& stage() const noexcept { return stage_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::string stage_;
    std::exception_ptr cause_;
};

// ---- records ----

// The JSON body of the trace list; every member optional (null counts as absent).
struct TracesRequest {
    std::optional<std::int64_t> min_faces;
    std::optional<std::string> sort_by;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> page_size;
    std::optional<std::int64_t> limit;
    std::optional<double> min_confidence;
    std::optional<double> max_confidence;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TracesRequest>(
            "TracesRequest", j::field("min_faces", &TracesRequest::min_faces),
            j::field("sort_by", &TracesRequest::sort_by), j::field("page", &TracesRequest::page),
            j::field("page_size", &TracesRequest::page_size), j::field("limit", &TracesRequest::limit),
            j::field("min_confidence", &TracesRequest::min_confidence),
            j::field("max_confidence", &TracesRequest::max_confidence));
    }
};

struct TraceInfo {
    std::int32_t trace_id = 0;
    std::int64_t face_count = 0;
    std::int32_t first_frame = 0;
    std::int32_t last_frame = 0;
    double first_sec = 0.0;
    double last_sec = 0.0;
    double duration_sec = 0.0;
    double avg_confidence = 0.0;
    std::optional<std::string> sample_face_id;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TraceInfo>(
            "TraceInfo", j::field("trace_id", &TraceInfo::trace_id), j::field("face_count", &TraceInfo::face_count),
            j::field("first_frame", &TraceInfo::first_frame), j::field("last_frame", &TraceInfo::last_frame),
            j::field("first_sec", &TraceInfo::first_sec), j::field("last_sec", &TraceInfo::last_sec),
            j::field("duration_sec", &TraceInfo::duration_sec),
            j::field("avg_confidence", &TraceInfo::avg_confidence),
            j::field("sample_face_id", &TraceInfo::sample_face_id));
    }
};

struct TracesResponse {
    bool success = true;
    std::string file_uuid;
    std::int64_t total_traces = 0;
    std::int64_t total_faces = 0;
    std::int64_t page = 1;
    std::int64_t page_size = 50;
    std::vector<TraceInfo> traces;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TracesResponse>(
            "TracesResponse", j::field("success", &TracesResponse::success),
            j::field("file_uuid", &TracesResponse::file_uuid),
            j::field("total_traces", &TracesResponse::total_traces),
            j::field("total_faces", &TracesResponse::total_faces), j::field("page", &TracesResponse::page),
            j::field("page_size", &TracesResponse::page_size), j::field("traces", &TracesResponse::traces));
    }
};

// The query of the detections list; every key optional.
struct TraceFacesQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> page_size;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<bool> interpolate;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TraceFacesQuery>(
            "TraceFacesQuery", j::field("page", &TraceFacesQuery::page),
            j::field("page_size", &TraceFacesQuery::page_size), j::field("limit", &TraceFacesQuery::limit),
            j::field("offset", &TraceFacesQuery::offset), j::field("interpolate", &TraceFacesQuery::interpolate));
    }
};

struct TraceFaceItem {
    std::int32_t id = 0;
    std::int32_t start_frame = 0;
    double start_time = 0.0;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    double confidence = 0.0;
    bool interpolated = false;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TraceFaceItem>(
            "TraceFaceItem", j::field("id", &TraceFaceItem::id), j::field("start_frame", &TraceFaceItem::start_frame),
            j::field("start_time", &TraceFaceItem::start_time), j::field("x", &TraceFaceItem::x),
            j::field("y", &TraceFaceItem::y), j::field("width", &TraceFaceItem::width),
            j::field("height", &TraceFaceItem::height), j::field("confidence", &TraceFaceItem::confidence),
            j::field("interpolated", &TraceFaceItem::interpolated));
    }
};

struct TraceFacesResponse {
    bool success = true;
    std::string file_uuid;
    std::int32_t trace_id = 0;
    std::int64_t total = 0;
    std::vector<TraceFaceItem> faces;
    static auto json_record() {
        namespace j = core::json;
        return j::record<TraceFacesResponse>(
            "TraceFacesResponse", j::field("success", &TraceFacesResponse::success),
            j::field("file_uuid", &TraceFacesResponse::file_uuid),
            j::field("trace_id", &TraceFacesResponse::trace_id), j::field("total", &TraceFacesResponse::total),
            j::field("faces", &TraceFacesResponse::faces));
    }
};

// ---- the lists ----

// The traces of `file_uuid` as `request` asks (normalize): filtered, sorted, one page, with the
// video's totals. Throws ListQueryFailure.
TracesResponse list_traces(const core::db::PostgresDb& db, const std::string& file_uuid,
                           const TracesRequest& request);

// The detections of trace `trace_id` of `file_uuid` in frame order, one page as `query` asks
// (normalize), with the filled-in frames when it asks for them; `total` is the trace's stored
// detections, or the entries listed when filling made more. Throws ListQueryFailure.
TraceFacesResponse list_trace_detections(const core::db::PostgresDb& db, const std::string& file_uuid,
                                         std::int32_t trace_id, const TraceFacesQuery& query);

// ---- the steps, for the lists and their tests ----

// The trace list's request after normalisation. `offset` is nullopt when (page - 1) x page_size
// leaves the 64-bit range: that page lies beyond every trace.
struct TraceListParams {
    std::int64_t min_faces = 1;
    std::string_view order_clause;
    std::int64_t page = 1;
    std::int64_t page_size = 50;
    std::int64_t limit = 50;
    std::optional<std::int64_t> offset = 0;
    double min_confidence = 0.0;
    double max_confidence = 1.0;
};
TraceListParams normalize(const TracesRequest& request);

// The order clause of the grouped statement for `sort_by` (exact, case-sensitive): "face_count"
// and "duration" pick theirs, anything else (absent included) orders by first frame. Only these
// three fixed texts ever enter the statement.
std::string_view order_clause(const std::optional<std::string>& sort_by);

// The detections list's query after normalisation; `offset` nullopt as above.
struct TraceFacesParams {
    std::int64_t limit = 200;
    std::optional<std::int64_t> offset = 0;
    bool interpolate = false;
};
TraceFacesParams normalize(const TraceFacesQuery& query);

// One stored detection as the detections statement reads it.
struct FaceRow {
    std::int32_t id = 0;
    std::int32_t frame_number = 0;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    float confidence = 0.0f;
};

// At most this many filled-in entries per answer; stored detections are always listed.
inline constexpr std::size_t kMaxInterpolatedEntries = 100000;

// The entries of a page of rows in frame order: each row as stored and, with `interpolate`,
// one filled-in entry for every frame missing between neighbouring rows (until
// kMaxInterpolatedEntries of them are made).
std::vector<TraceFaceItem> build_face_items(const std::vector<FaceRow>& rows, double fps, bool interpolate);

// round(frame / fps x 10) / 10, halves away from zero.
double frame_time(std::int64_t frame, double fps);

// a + (b - a) x t rounded half away from zero and saturated to 32 bits; absent when a or b is.
std::optional<std::int32_t> lerp_i32(std::optional<std::int32_t> a, std::optional<std::int32_t> b, double t);

}  // namespace quorvane::agents::traces
