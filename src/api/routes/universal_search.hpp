#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http/router.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// The universal search (chunks of one video, analysed frames, known persons, merged and ranked
// by a fixed score per kind of hit) and the plain frame search, both public and read-only.
//
// Each request runs its statements one after another on the server's pooled store
// (AppState::db); nothing is cached, written or kept between requests, so every function here
// is safe to call from any number of threads at once. The ILIKE and LIKE predicates have
// trigram indexes on their exact expressions (db/schema.sql).
//
// Every value taken from a request enters a statement as a bound parameter; JSON documents
// for containment tests are built with the JSON library and bound as `$n::jsonb`. Where a
// condition says a column "contains" a text t, the column is matched against '%' t '%' with
// ILIKE (case-insensitive) or LIKE (case-sensitive): '%', '_' and '\' inside t keep their
// pattern meaning. Single-precision thresholds are bound as the shortest decimal text of the
// float, so 0.7 compares as 0.7 and not as 0.699999988.
//
// Chunk rows carry their own content inside the store's {"rule", "data"} envelope, scene rows
// carry it bare; every condition and every hit member below reads the chunk's own content
// (`data` of an envelope, else the whole document).
namespace quorvane::api::routes::universal_search {

// ---- requests ----

struct SearchFilters {
    std::optional<std::string> person_id;
    std::optional<std::vector<std::string>> object_class;  // every entry must occur
    std::optional<std::string> ocr_text;
    std::optional<bool> has_face;
    std::optional<std::string> speaker_id;
    std::optional<std::string> chunk_type;
    std::optional<std::int32_t> co_appears_with_trace_id;
    std::optional<float> min_confidence;
    std::optional<std::uint32_t> min_unique_classes;
    std::optional<float> min_spatial_density;
    std::optional<float> max_spatial_density;
    std::optional<std::vector<std::string>> required_object_classes;  // any entry suffices

    static auto json_record() {
        namespace j = core::json;
        using T = SearchFilters;
        return j::record<T>("SearchFilters", j::field("person_id", &T::person_id),
                            j::field("object_class", &T::object_class),
                            j::field("ocr_text", &T::ocr_text), j::field("has_face", &T::has_face),
                            j::field("speaker_id", &T::speaker_id),
                            j::field("chunk_type", &T::chunk_type),
                            j::field("co_appears_with_trace_id", &T::co_appears_with_trace_id),
                            j::field("min_confidence", &T::min_confidence),
                            j::field("min_unique_classes", &T::min_unique_classes),
                            j::field("min_spatial_density", &T::min_spatial_density),
                            j::field("max_spatial_density", &T::max_spatial_density),
                            j::field("required_object_classes", &T::required_object_classes));
    }
};

struct UniversalSearchRequest {
    std::string query;                  // "" adds no text condition
    std::optional<std::string> uuid;    // required by the chunk source
    std::vector<std::string> types;     // "chunk", "frame", "person"; empty: all three
    std::optional<std::array<double, 2>> time_range;  // [start, end] seconds
    std::optional<SearchFilters> filters;
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> page_size;
    std::optional<std::uint64_t> limit;   // bound on the page's end index
    std::optional<std::uint64_t> offset;  // used only without `page`

    static auto json_record() {
        namespace j = core::json;
        using T = UniversalSearchRequest;
        return j::record<T>("UniversalSearchRequest", j::field("query", &T::query),
                            j::field("uuid", &T::uuid), j::field("types", &T::types).with_default(),
                            j::field("time_range", &T::time_range), j::field("filters", &T::filters),
                            j::field("page", &T::page), j::field("page_size", &T::page_size),
                            j::field("limit", &T::limit), j::field("offset", &T::offset));
    }
};

struct FrameSearchRequest {
    std::optional<std::string> uuid;          // absent: every video
    std::optional<std::string> object_class;  // one class
    std::optional<std::string> ocr_text;
    std::optional<std::string> face_id;
    std::optional<std::array<double, 2>> time_range;
    std::optional<std::uint64_t> limit;       // 50 when absent

    static auto json_record() {
        namespace j = core::json;
        using T = FrameSearchRequest;
        return j::record<T>("FrameSearchRequest", j::field("uuid", &T::uuid),
                            j::field("object_class", &T::object_class),
                            j::field("ocr_text", &T::ocr_text), j::field("face_id", &T::face_id),
                            j::field("time_range", &T::time_range), j::field("limit", &T::limit));
    }
};

// ---- hits ----

// The members of a "chunk" hit, in wire order.
struct ChunkHit {
    std::string chunk_id;
    std::string chunk_type;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    double score = 0.0;
    std::optional<std::string> text;
    std::optional<std::string> speaker_id;
    std::optional<nlohmann::json> metadata;  // the chunk's own content

    static auto json_record() {
        namespace j = core::json;
        using T = ChunkHit;
        return j::record<T>("ChunkHit", j::field("chunk_id", &T::chunk_id),
                            j::field("chunk_type", &T::chunk_type),
                            j::field("start_frame", &T::start_frame),
                            j::field("end_frame", &T::end_frame),
                            j::field("start_time", &T::start_time), j::field("end_time", &T::end_time),
                            j::field("score", &T::score), j::field("text", &T::text),
                            j::field("speaker_id", &T::speaker_id), j::field("metadata", &T::metadata));
    }
};

// The members of a "frame" hit, in wire order.
struct FrameHit {
    std::int64_t frame_number = 0;
    double timestamp = 0.0;
    double score = 0.0;
    std::optional<std::vector<nlohmann::json>> objects;
    std::optional<std::vector<std::string>> ocr_texts;
    std::optional<std::vector<nlohmann::json>> faces;
    std::optional<std::vector<nlohmann::json>> pose_persons;  // always absent

    static auto json_record() {
        namespace j = core::json;
        using T = FrameHit;
        return j::record<T>("FrameHit", j::field("frame_number", &T::frame_number),
                            j::field("timestamp", &T::timestamp), j::field("score", &T::score),
                            j::field("objects", &T::objects), j::field("ocr_texts", &T::ocr_texts),
                            j::field("faces", &T::faces), j::field("pose_persons", &T::pose_persons));
    }
};

// The members of a "person" hit, in wire order.
struct PersonHit {
    std::string person_id;
    std::optional<std::string> name;
    std::optional<std::string> speaker_id;
    std::int32_t appearance_count = 0;
    double score = 0.0;
    std::optional<double> first_appearance_time;
    std::optional<double> last_appearance_time;

    static auto json_record() {
        namespace j = core::json;
        using T = PersonHit;
        return j::record<T>("PersonHit", j::field("person_id", &T::person_id), j::field("name", &T::name),
                            j::field("speaker_id", &T::speaker_id),
                            j::field("appearance_count", &T::appearance_count),
                            j::field("score", &T::score),
                            j::field("first_appearance_time", &T::first_appearance_time),
                            j::field("last_appearance_time", &T::last_appearance_time));
    }
};

// One hit of the universal search. Written as one object whose first member "type" ("chunk",
// "frame" or "person") names the variant, followed by the variant's members.
struct SearchResult {
    std::variant<ChunkHit, FrameHit, PersonHit> hit;

    const char* type() const noexcept;
    double score() const noexcept;
    nlohmann::ordered_json to_json() const;
};

// One row of the frame endpoint (members in wire order).
struct FrameResult {
    std::int64_t frame_number = 0;
    double timestamp = 0.0;
    std::string uuid;  // the video's file_uuid
    std::optional<std::vector<nlohmann::json>> objects;
    std::optional<std::vector<std::string>> ocr_texts;
    std::optional<std::vector<nlohmann::json>> faces;
    std::optional<std::vector<nlohmann::json>> pose_persons;  // always absent

    static auto json_record() {
        namespace j = core::json;
        using T = FrameResult;
        return j::record<T>("FrameResult", j::field("frame_number", &T::frame_number),
                            j::field("timestamp", &T::timestamp), j::field("uuid", &T::uuid),
                            j::field("objects", &T::objects), j::field("ocr_texts", &T::ocr_texts),
                            j::field("faces", &T::faces), j::field("pose_persons", &T::pose_persons));
    }
};

struct FrameSearchResponse {
    std::vector<FrameResult> frames;
    std::uint64_t total = 0;  // frames.size()

    static auto json_record() {
        namespace j = core::json;
        using T = FrameSearchResponse;
        return j::record<T>("FrameSearchResponse", j::field("frames", &T::frames),
                            j::field("total", &T::total));
    }
};

// ---- paging ----

// The paging of one universal request, normalised.
struct Paging {
    std::uint64_t page = 1;        // at least 1
    std::uint64_t page_size = 20;  // 1..200
    // Start index in the merged list: `offset` without `page`, else (page - 1) x page_size,
    // saturating at the largest 64-bit value (a page past the range is simply empty).
    std::uint64_t offset = 0;
    // Rows each source statement reads: offset + page_size, saturating, and at most the largest
    // row limit a statement takes (2^63 - 1), so every page can be filled.
    std::int64_t row_limit = 20;
};
Paging normalise_paging(const UniversalSearchRequest& request);

// The page [offset, min(offset + page_size, total, limit)) of `merged`; empty when that range
// is empty.
std::vector<SearchResult> page_of(const std::vector<SearchResult>& merged, const Paging& paging,
                                  std::optional<std::uint64_t> limit);

// ---- frame columns ----

// The lists of a frame hit from its JSON columns (NULL columns as nullopt). An array column is
// the list itself; an object holding the list under "objects" / "faces" gives that member's
// elements (an empty list when the member is no array); anything else gives nullopt. The OCR
// texts are the string "text" members of the elements of an array column, or of the "texts"
// array of an object; other elements are skipped.
std::optional<std::vector<nlohmann::json>> read_objects(const std::optional<nlohmann::json>& yolo_objects);
std::optional<std::vector<nlohmann::json>> read_faces(const std::optional<nlohmann::json>& face_results);
std::optional<std::vector<std::string>> read_ocr_texts(const std::optional<nlohmann::json>& ocr_results);

// ---- sources ----
//
// Each runs one statement on `store`'s pool and throws the store's error (DatabaseError with
// the client's message, PoolTimeoutError) unchanged; a row that does not read as its hit
// (a NULL in a required column) fails the whole statement.

// "chunk" hits of `request.uuid`, ascending start time, at most `row_limit`. Throws
// quorvane::Error saying the uuid is required without a uuid, running nothing.
std::vector<SearchResult> search_chunks(const core::db::PostgresDb& store,
                                        const UniversalSearchRequest& request, std::int64_t row_limit);
// "frame" hits of one or every video, ascending timestamp, at most `row_limit`.
std::vector<SearchResult> search_frame_hits(const core::db::PostgresDb& store,
                                            const UniversalSearchRequest& request,
                                            std::int64_t row_limit);
// "person" hits, most appearances first, at most `row_limit`.
std::vector<SearchResult> search_person_hits(const core::db::PostgresDb& store,
                                             const UniversalSearchRequest& request,
                                             std::int64_t row_limit);
// The frame endpoint's rows, ascending timestamp, at most `request.limit` (50 when absent).
std::vector<FrameResult> search_frame_results(const core::db::PostgresDb& store,
                                              const FrameSearchRequest& request);

// ---- handlers ----

// POST /api/v1/search/universal. The body is read as UniversalSearchRequest (415, 400, 422 with
// the body reader's texts). Answers 200 {"query","results","total","page","page_size","took_ms"};
// 500 {"error": a database-error text} when the state holds no store or no connection to the
// database can be had; 400 {"error": ...} when the chunk source fails (no uuid, or the client's
// error text). Error texts are server::client_error_text of the failure (never a failed
// connection's host, port or user); a database failure is also logged whole. The frame and
// person sources' failures are swallowed: they add no hits.
http::Response universal_search(http::RequestContext& ctx);
// POST /api/v1/search/frames. Answers 200 {"frames","total"}; 500 {"error": ...} with a
// database-error text (as above) or a search-error text (the statement failed), either logged
// whole.
http::Response search_frames(http::RequestContext& ctx);

// The two routes above, public.
http::RouteSet universal_search_routes();

}  // namespace quorvane::api::routes::universal_search
