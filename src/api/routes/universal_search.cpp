/*
 * Searches chunks, frames and persons in PostgreSQL and answers one merged, paged list; a second
 * route lists frames alone. Each search function collects its conditions and bound values in a
 * Conditions object, fills a statement template with them and maps the rows to results. The
 * universal handler settles the paging first, because its row limit goes into the statements, then
 * gathers the hits, sorts them by score and cuts out the page. A failing chunk search ends the
 * request, while a failing frame or person search only leaves its source out.
 */
#include "api/routes/universal_search.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "api/server/error_reply.hpp"
#include "api/server/saturating.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"

namespace quorvane::api::routes::universal_search {

namespace db = core::db;
namespace row = core::db::row;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Scores are fixed per kind of match, not a computed relevance. They order the merged list:
// persons whose name holds the query, chunks whose text holds it, frames, then the remaining
// chunks and persons.
constexpr double kPersonNameScore = 0.95;
constexpr double kChunkTextScore = 0.9;
constexpr double kFrameScore = 0.7;
constexpr double kOtherScore = 0.5;

// A request for 500 hits per page is cut to 200, and one for 0 is raised to 1.
constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::uint64_t kMaxPageSize = 200;
constexpr std::uint64_t kDefaultFrameLimit = 50;
// The largest row limit a statement takes (LIMIT is a bigint).
constexpr std::uint64_t kMaxRowLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// ---- statement pieces ----

// The WHERE conditions of one statement and the parameters they bind, $1 first.
class Conditions {
public:
    // Binds `value` and returns its placeholder ("$3").
    template <typename T>
    std::string bind(const T& value) {
        // The value is added before the placeholder is made, so the size of the list is already
        // its 1-based number: the first bind returns "$1".
        params_.add(value);
        return placeholder();
    }
    // Binds a document as jsonb ("$3::jsonb").
    std::string bind_json(const json& value) {
        params_.add_json(value);
        return placeholder() + "::jsonb";
    }
    // The condition enters the statement as it stands, so request values may reach it only as
    // placeholders from bind or bind_json. One that contains OR needs its own parentheses, because
    // where() joins with AND, which binds tighter.
    void add(std::string condition) { where_.push_back(std::move(condition)); }

    // The conditions joined with AND; "TRUE" when there is none.
    std::string where() const {
        if (where_.empty()) return "TRUE";
        std::string out;
        for (const auto& c : where_) out += (out.empty() ? "" : " AND ") + c;
        return out;
    }
    const db::Params& params() const noexcept { return params_; }

private:
    std::string placeholder() const { return "$" + std::to_string(params_.size()); }

    // A value's position here is the number in its placeholder, so entries must not be removed or
    // reordered once bound.
    db::Params params_;
    std::vector<std::string> where_;
};

// The pattern of "contains `text`": the user's own '%', '_' and '\' stay pattern characters.
std::string contains_pattern(const std::string& text) { return "%" + text + "%"; }

// The shortest decimal text of a float, the form a single-precision threshold is compared in.
std::string float_text(float value) {
    // Non-finite values are spelled the way PostgreSQL writes them, since the text is cast to
    // double precision inside the statement.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[32];
    // Gives the shortest text that reads back as the same float: 0.8f becomes "0.8", which the
    // statement casts to the double 0.8. Widening the float itself would give about 0.800000012,
    // and a stored 0.8 would then fail a `>=` test against it.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 32 characters hold every float
    return std::string(buffer, end);
}

// Binds a row limit, at most the largest one a statement takes.
std::string bind_limit(Conditions& c, std::uint64_t limit) {
    // The cap is applied before the cast: a larger unsigned value would turn negative, and
    // PostgreSQL rejects a negative LIMIT.
    return c.bind(static_cast<std::int64_t>(std::min(limit, kMaxRowLimit)));
}

// Lower-cases through ICU in the root locale, so the result covers letters beyond ASCII ("É"
// becomes "é") and does not change with the locale of the process. Ill-formed UTF-8 does not
// throw; ICU puts replacement characters in its place.
std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// `haystack` holds `needle`, both compared in their root-locale lower-case forms.
bool contains_folded(const std::string& haystack, const std::string& needle) {
    // The needle is taken literally here, unlike in the ILIKE patterns. A query "a%b" can
    // therefore fetch a row holding "axxb" that does not count as a match when it is scored.
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// A missing document, a document that is no object, a missing key and a value that is no string
// all give nullopt, so callers can chain fallbacks without checking the shape first.
std::optional<std::string> string_member(const std::optional<json>& doc, const char* key) {
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The elements of an array.
std::vector<json> elements(const json& array) { return std::vector<json>(array.begin(), array.end()); }

// An array column is the list itself; an object gives its member `key` (an empty list when that
// is no array); anything else has no list.
std::optional<std::vector<json>> read_list(const std::optional<json>& column, const char* key) {
    if (!column) return std::nullopt;
    if (column->is_array()) return elements(*column);
    if (!column->is_object()) return std::nullopt;
    auto it = column->find(key);
    // For the key "objects", {} gives no list at all, while {"objects": null} gives an empty one.
    if (it == column->end()) return std::nullopt;
    return it->is_array() ? elements(*it) : std::vector<json>{};
}

// ---- chunk source ----

// The chunk's own content: `data` of the store's {"rule", "data"} envelope, else the whole
// document (scene rows are written bare).
constexpr const char* kChunkSelect =
    "SELECT c.chunk_id, c.chunk_type, c.start_time, c.end_time, c.start_frame, c.end_frame, "
    "c.text_content, b.body, c.metadata "
    "FROM {} c CROSS JOIN LATERAL (SELECT CASE WHEN jsonb_typeof(c.content) = 'object' "
    "AND c.content ? 'rule' AND c.content ? 'data' THEN c.content -> 'data' "
    "ELSE c.content END AS body) b "
    "WHERE {} ORDER BY c.start_time, c.id LIMIT {}";

// ---- frame sources ----

// {} frames, videos, the conditions, the limit.
constexpr const char* kFrameSelect =
    "SELECT f.frame_number, f.timestamp, f.yolo_objects, f.ocr_results, f.face_results, "
    "v.file_uuid FROM {} f JOIN {} v ON f.file_id = v.id "
    "WHERE {} ORDER BY f.timestamp, f.id LIMIT {}";

// Faces listed: a non-empty array, or an object with a non-empty "faces" array; any other
// shape is simply no face (the array length is taken only of arrays).
constexpr const char* kHasFace =
    "CASE jsonb_typeof(f.face_results) "
    "WHEN 'array' THEN jsonb_array_length(f.face_results) > 0 "
    "WHEN 'object' THEN CASE jsonb_typeof(f.face_results -> 'faces') "
    "WHEN 'array' THEN jsonb_array_length(f.face_results -> 'faces') > 0 ELSE false END "
    "ELSE false END";

void add_time_range(Conditions& c, const std::optional<std::array<double, 2>>& range) {
    if (!range) return;
    // Both ends are inclusive. The order in which the two bind calls are evaluated is not fixed,
    // but it does not matter: each returns the number of the value it has just added.
    c.add("f.timestamp >= " + c.bind((*range)[0]) + " AND f.timestamp <= " + c.bind((*range)[1]));
}

// ---- person source ----

// {} person_identities, the conditions, the limit.
constexpr const char* kPersonSelect =
    "SELECT person_id, name, speaker_id, appearance_count, first_appearance_time, "
    "last_appearance_time FROM {} "
    "WHERE {} ORDER BY appearance_count DESC, person_id, name, speaker_id, first_appearance_time, "
    "last_appearance_time LIMIT {}";

// ---- answers ----

// No connection to the database could be had (none opened, or the pool's wait ran out).
bool unreachable(const std::exception& e) {
    return find_error<db::ConnectionError>(e) != nullptr || find_error<db::PoolTimeoutError>(e) != nullptr;
}

// True when `types` is empty (every source) or names `source`.
bool source_requested(const std::vector<std::string>& types, std::string_view source) {
    // The comparison is exact. An unknown name raises nothing here, it just matches no source, so
    // a list of unknown names alone runs no search.
    return types.empty() || std::find(types.begin(), types.end(), source) != types.end();
}

// Takes the hits by value so that their strings and JSON documents are moved into the merged list
// rather than copied.
void append(std::vector<SearchResult>& merged, std::vector<SearchResult> hits) {
    merged.insert(merged.end(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
}

}  // namespace

// ---- SearchResult ----

const char* SearchResult::type() const noexcept {
    // The numbers are positions in the variant `hit`. Reordering its alternatives means changing
    // this switch, and a newly added one would be reported as "person" by the default branch.
    switch (hit.index()) {
        case 0: return "chunk";
        case 1: return "frame";
        default: return "person";
    }
}

double SearchResult::score() const noexcept {
    // Each alternative of the variant needs a `score` member for this generic lambda to compile.
    return std::visit([](const auto& h) { return h.score; }, hit);
}

ordered_json SearchResult::to_json() const {
    ordered_json members = std::visit([](const auto& h) { return core::json::to_value(h); }, hit);
    ordered_json out = ordered_json::object();
    // An ordered object is a vector of pairs that copies (cannot move) its members when it
    // grows: room for all of them up front.
    out.get_ptr<ordered_json::object_t*>()->reserve(members.size() + 1);
    // Inserted first so that it leads the object. A hit member of the same name would overwrite it
    // in the loop below.
    out["type"] = type();
    for (auto& [key, value] : members.items()) out[key] = std::move(value);
    return out;
}

// ---- paging ----

Paging normalise_paging(const UniversalSearchRequest& request) {
    Paging p;
    // Page 0 counts as page 1, which also keeps `page - 1` below from wrapping around.
    p.page = std::max<std::uint64_t>(request.page.value_or(1), 1);
    p.page_size = std::clamp<std::uint64_t>(request.page_size.value_or(kDefaultPageSize), 1, kMaxPageSize);
    // An explicit offset counts only when no page is given, and the reported page is then 1. The
    // saturating product keeps a huge page number from wrapping to a small offset; it lands beyond
    // the hits and yields an empty page.
    p.offset = !request.page && request.offset ? *request.offset : server::saturating_mul(p.page - 1, p.page_size);
    // A source is asked for enough rows to reach the end of the page, since it may have to fill
    // the page alone: page 3 of size 20 gives offset 40 and a limit of 60 rows. The cap keeps the
    // value within the signed type.
    p.row_limit = static_cast<std::int64_t>(std::min(server::saturating_add(p.offset, p.page_size), kMaxRowLimit));
    return p;
}

std::vector<SearchResult> page_of(const std::vector<SearchResult>& merged, const Paging& paging,
                                  std::optional<std::uint64_t> limit) {
    const std::uint64_t total = merged.size();
    std::uint64_t end = std::min(server::saturating_add(paging.offset, paging.page_size), total);
    // The limit counts from the start of the merged list, not of the page. With offset 40 and page
    // size 20, a limit of 50 leaves at most ten hits and a limit of 40 leaves none.
    if (limit) end = std::min(end, *limit);
    // Must come before the iterators are formed, because an offset beyond the end or a reversed
    // range would be undefined behaviour.
    if (paging.offset >= total || end <= paging.offset) return {};
    return std::vector<SearchResult>(merged.begin() + static_cast<std::ptrdiff_t>(paging.offset),
                                     merged.begin() + static_cast<std::ptrdiff_t>(end));
}

// ---- frame columns ----

std::optional<std::vector<json>> read_objects(const std::optional<json>& yolo_objects) {
    return read_list(yolo_objects, "objects");
}

std::optional<std::vector<json>> read_faces(const std::optional<json>& face_results) {
    return read_list(face_results, "faces");
}

// Differs from read_list in one case: an object whose `texts` is no array gives nullopt, not an
// empty list. Elements without a string `text` are skipped, so the result can be shorter than the
// stored list, or empty.
std::optional<std::vector<std::string>> read_ocr_texts(const std::optional<json>& ocr_results) {
    if (!ocr_results) return std::nullopt;
    const json* list = nullptr;
    if (ocr_results->is_array()) {
        list = &*ocr_results;
    } else if (ocr_results->is_object()) {
        auto it = ocr_results->find("texts");
        if (it != ocr_results->end() && it->is_array()) list = &*it;
    }
    if (!list) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        auto text = element.find("text");
        if (text != element.end() && text->is_string()) texts.push_back(text->get<std::string>());
    }
    return texts;
}

// ---- sources ----

std::vector<SearchResult> search_chunks(const db::PostgresDb& store, const UniversalSearchRequest& request,
                                        std::int64_t row_limit) {
    // Only this source insists on a video. The throw comes before any statement is run, and the
    // universal handler turns it into a 400.
    if (!request.uuid) throw Error("uuid is required for chunk search");
    Conditions c;
    c.add("c.file_uuid = " + c.bind(*request.uuid));
    if (request.time_range) {
        // A chunk must lie wholly inside the range: for 10 to 20, a chunk running from 8 to 12 is
        // left out.
        c.add("c.start_time >= " + c.bind((*request.time_range)[0]) + " AND c.end_time <= " +
              c.bind((*request.time_range)[1]));
    }
    if (!request.query.empty()) {
        // One placeholder serves both comparisons, so the pattern is bound once. The body is
        // compared as JSON text, which means the query can match its keys as well as its values.
        const std::string q = c.bind(contains_pattern(request.query));
        c.add("(c.text_content ILIKE " + q + " OR b.body::text ILIKE " + q + ")");
    }
    if (const auto& f = request.filters) {
        if (f->speaker_id) {
            // Sentence chunks carry their speaker in the metadata column.
            const std::string s = c.bind(*f->speaker_id);
            c.add("(b.body ->> 'speaker_id' = " + s + " OR c.metadata ->> 'speaker_id' = " + s + ")");
        }
        // LIKE makes this case-sensitive, unlike the query above, and the id may stand anywhere in
        // the body's text.
        if (f->person_id) c.add("b.body::text LIKE " + c.bind(contains_pattern(*f->person_id)));
        if (f->min_confidence) {
            // Both sides are text cast to double precision. A chunk without `avg_confidence`
            // compares as NULL and drops out, so setting this filter also demands that the value
            // exists; the density bounds below work the same way.
            c.add("(b.body -> 'metadata' ->> 'avg_confidence')::double precision >= " +
                  c.bind(float_text(*f->min_confidence)) + "::double precision");
        }
        if (f->min_unique_classes) {
            c.add("jsonb_array_length(b.body -> 'metadata' -> 'unique_classes') >= " +
                  c.bind(static_cast<std::int64_t>(*f->min_unique_classes)) + "::bigint");
        }
        if (f->min_spatial_density) {
            c.add("(b.body -> 'metadata' ->> 'spatial_density')::double precision >= " +
                  c.bind(float_text(*f->min_spatial_density)) + "::double precision");
        }
        if (f->max_spatial_density) {
            c.add("(b.body -> 'metadata' ->> 'spatial_density')::double precision <= " +
                  c.bind(float_text(*f->max_spatial_density)) + "::double precision");
        }
        // An empty list sets no condition. Without this check it would add "()", which is no valid
        // SQL.
        if (f->required_object_classes && !f->required_object_classes->empty()) {
            std::string any;
            for (const auto& cls : *f->required_object_classes) {
                // `@>` tests containment: the probe [{"class_name": "car"}] matches an array in
                // which some element has that member, whatever else the element holds. The probes
                // are joined with OR, so one of the listed classes is enough.
                json probe = json::array({json{{"class_name", cls}}});
                any += (any.empty() ? "" : " OR ") + ("b.body -> 'keyframe_objects' @> " + c.bind_json(probe));
            }
            c.add("(" + any + ")");
        }
        if (f->chunk_type) c.add("c.chunk_type = " + c.bind(*f->chunk_type));
        if (f->co_appears_with_trace_id) {
            // The same containment test, but on the table's metadata column instead of the
            // unwrapped body, with the trace id compared as a JSON number.
            json probe = json::array({json{{"trace_id", *f->co_appears_with_trace_id}}});
            c.add("c.metadata -> 'co_appearances' @> " + c.bind_json(probe));
        }
    }
    // Bound in a step of its own, so that the parameters already include it when they are passed
    // on. It is not added as a condition and so stays out of where().
    const std::string limit = c.bind(row_limit);
    auto rows = db::exec(store.pool(), fmt::format(kChunkSelect, store.table("chunk"), c.where(), limit),
                         c.params());

    std::vector<SearchResult> hits;
    hits.reserve(rows.size());
    db::translate_db_errors([&] {
        for (const auto& r : rows) {
            ChunkHit h;
            h.chunk_id = row::text(r, "chunk_id");
            h.chunk_type = row::text(r, "chunk_type");
            h.start_frame = row::int64(r, "start_frame");
            h.end_frame = row::int64(r, "end_frame");
            h.start_time = row::float64(r, "start_time");
            h.end_time = row::float64(r, "end_time");
            // The hit's `metadata` is the unwrapped content of the chunk. The table's own metadata
            // column, read next, only serves as a fallback for the speaker.
            h.metadata = row::opt_json(r, "body");
            const std::optional<json> metadata_column = row::opt_json(r, "metadata");
            h.text = row::opt_text(r, "text_content");
            // The text column wins even when it holds an empty string; the body's `text` is used
            // only when the column gives no value.
            if (!h.text) h.text = string_member(h.metadata, "text");
            h.speaker_id = string_member(h.metadata, "speaker_id");
            if (!h.speaker_id) h.speaker_id = string_member(metadata_column, "speaker_id");
            // The higher score needs the query in the text the hit shows. A chunk that the
            // statement matched only through other parts of its body stays at 0.5, as do all
            // chunks when the query is empty.
            h.score = !request.query.empty() && h.text && contains_folded(*h.text, request.query)
                          ? kChunkTextScore
                          : kOtherScore;
            hits.push_back(SearchResult{std::move(h)});
        }
    });
    return hits;
}

std::vector<SearchResult> search_frame_hits(const db::PostgresDb& store,
                                            const UniversalSearchRequest& request,
                                            std::int64_t row_limit) {
    Conditions c;
    // Unlike in the chunk search, the video is optional; without it the frames of all videos are
    // searched.
    if (request.uuid) c.add("v.file_uuid = " + c.bind(*request.uuid));
    add_time_range(c, request.time_range);
    if (const auto& f = request.filters) {
        if (f->object_class) {
            // Adds one condition per class, so a frame has to mention all of them, whereas
            // `required_object_classes` of the chunk search is met by any one.
            for (const auto& cls : *f->object_class) {
                c.add("f.yolo_objects::text ILIKE " + c.bind(contains_pattern(cls)));
            }
        }
        if (f->ocr_text) c.add("f.ocr_results::text ILIKE " + c.bind(contains_pattern(*f->ocr_text)));
        // False means the same as no value: it does not ask for frames without faces.
        if (f->has_face.value_or(false)) c.add(std::string("(") + kHasFace + ")");
        if (f->person_id) c.add("f.face_results::text LIKE " + c.bind(contains_pattern(*f->person_id)));
    }
    if (!request.query.empty()) {
        // One matching column is enough, and a NULL in the others does no harm, since NULL OR true
        // is true in SQL.
        const std::string q = c.bind(contains_pattern(request.query));
        c.add("(f.yolo_objects::text ILIKE " + q + " OR f.ocr_results::text ILIKE " + q +
              " OR f.face_results::text ILIKE " + q + ")");
    }
    const std::string limit = c.bind(row_limit);
    auto rows = db::exec(store.pool(),
                         fmt::format(kFrameSelect, store.table("frames"), store.table("videos"), c.where(), limit),
                         c.params());

    std::vector<SearchResult> hits;
    hits.reserve(rows.size());
    db::translate_db_errors([&] {
        for (const auto& r : rows) {
            FrameHit h;
            h.frame_number = row::int64(r, "frame_number");
            h.timestamp = row::float64(r, "timestamp");
            // With one score for all frames, the stable sort in the handler leaves them in the
            // statement's order, by timestamp and then id.
            h.score = kFrameScore;
            h.objects = read_objects(row::opt_json(r, "yolo_objects"));
            h.ocr_texts = read_ocr_texts(row::opt_json(r, "ocr_results"));
            h.faces = read_faces(row::opt_json(r, "face_results"));
            hits.push_back(SearchResult{std::move(h)});
        }
    });
    return hits;
}

// Neither the request's video nor its time range narrows this search; only the query and the
// speaker and person filters do.
std::vector<SearchResult> search_person_hits(const db::PostgresDb& store,
                                             const UniversalSearchRequest& request,
                                             std::int64_t row_limit) {
    Conditions c;
    if (!request.query.empty()) {
        const std::string q = c.bind(contains_pattern(request.query));
        c.add("(name ILIKE " + q + " OR person_id ILIKE " + q + " OR speaker_id ILIKE " + q + ")");
    }
    if (const auto& f = request.filters) {
        // Filters on persons compare whole ids, while the query above looks for a part of the name
        // or of either id.
        if (f->speaker_id) c.add("speaker_id = " + c.bind(*f->speaker_id));
        if (f->person_id) c.add("person_id = " + c.bind(*f->person_id));
    }
    const std::string limit = c.bind(row_limit);
    auto rows = db::exec(store.pool(),
                         fmt::format(kPersonSelect, store.table("person_identities"), c.where(), limit), c.params());

    std::vector<SearchResult> hits;
    hits.reserve(rows.size());
    db::translate_db_errors([&] {
        for (const auto& r : rows) {
            PersonHit h;
            h.person_id = row::text(r, "person_id");
            h.name = row::opt_text(r, "name");
            h.speaker_id = row::opt_text(r, "speaker_id");
            h.appearance_count = row::int32(r, "appearance_count");
            h.first_appearance_time = row::opt_float64(r, "first_appearance_time");
            h.last_appearance_time = row::opt_float64(r, "last_appearance_time");
            // Only the name lifts the score. A person found through person_id or speaker_id stays
            // at 0.5.
            h.score = !request.query.empty() && h.name && contains_folded(*h.name, request.query)
                          ? kPersonNameScore
                          : kOtherScore;
            hits.push_back(SearchResult{std::move(h)});
        }
    });
    return hits;
}

// Shares its statement with search_frame_hits but takes a request of its own: a single object
// class, a face id, no free query and no paging. Its results carry no score but name the video
// each frame belongs to.
std::vector<FrameResult> search_frame_results(const db::PostgresDb& store,
                                              const FrameSearchRequest& request) {
    Conditions c;
    if (request.uuid) c.add("v.file_uuid = " + c.bind(*request.uuid));
    add_time_range(c, request.time_range);
    if (request.object_class) {
        c.add("f.yolo_objects::text ILIKE " + c.bind(contains_pattern(*request.object_class)));
    }
    if (request.ocr_text) c.add("f.ocr_results::text ILIKE " + c.bind(contains_pattern(*request.ocr_text)));
    if (request.face_id) c.add("f.face_results::text LIKE " + c.bind(contains_pattern(*request.face_id)));
    // This limit comes unsigned from the request and so goes through bind_limit; the other
    // searches receive one that normalise_paging has already capped.
    const std::string limit = bind_limit(c, request.limit.value_or(kDefaultFrameLimit));
    auto rows = db::exec(store.pool(),
                         fmt::format(kFrameSelect, store.table("frames"), store.table("videos"), c.where(), limit),
                         c.params());

    std::vector<FrameResult> frames;
    frames.reserve(rows.size());
    db::translate_db_errors([&] {
        for (const auto& r : rows) {
            FrameResult f;
            f.frame_number = row::int64(r, "frame_number");
            f.timestamp = row::float64(r, "timestamp");
            f.uuid = row::text(r, "file_uuid");
            f.objects = read_objects(row::opt_json(r, "yolo_objects"));
            f.ocr_texts = read_ocr_texts(row::opt_json(r, "ocr_results"));
            f.faces = read_faces(row::opt_json(r, "face_results"));
            frames.push_back(std::move(f));
        }
    });
    return frames;
}

// ---- handlers ----

http::Response universal_search(http::RequestContext& ctx) {
    const auto request = http::read_body<UniversalSearchRequest>(ctx);
    const server::AppState& state = ctx.state();
    // Started after the body has been read, so `took_ms` covers the searches, the sorting and the
    // building of the results, but not the parsing of the request.
    const auto started = std::chrono::steady_clock::now();

    const std::shared_ptr<db::PostgresDb>& store = state.db;
    if (!store) return server::json_error_reply(500, "DB error: The server holds no database store");

    const Paging paging = normalise_paging(request);
    std::vector<SearchResult> merged;
    // Fixed order whatever the order of `types`; a source named twice runs once.
    if (source_requested(request.types, "chunk")) {
        // Without `types` every source is requested, this one included. Such a request must
        // therefore name a video, or it ends here with 400 before frames and persons are searched.
        try {
            append(merged, search_chunks(*store, request, paging.row_limit));
        } catch (const std::exception& e) {
            // A database that cannot be reached is the store's failure, as it was when every
            // request opened a store of its own.
            if (unreachable(e)) {
                return server::json_error_reply(
                    500, "DB error: " + server::logged_client_error_text("Universal search: DB error", e));
            }
            // A statement's failure is logged whole; a request without `uuid` is only answered.
            return server::json_error_reply(
                400, find_error<db::DatabaseError>(e)
                         ? server::logged_client_error_text("Universal search: chunk search", e)
                         : server::client_error_text(e));
        }
    }
    if (source_requested(request.types, "frame")) {
        try {
            // The search returns its complete list before append runs, so a failure halfway leaves
            // `merged` as it was.
            append(merged, search_frame_hits(*store, request, paging.row_limit));
        } catch (const std::exception&) {
            // A failing frame statement only means no frame hits.
        }
    }
    if (source_requested(request.types, "person")) {
        try {
            append(merged, search_person_hits(*store, request, paging.row_limit));
        } catch (const std::exception&) {
            // Likewise for persons.
        }
    }
    // The sort must be stable: hits of equal score then keep the order chunk, frame, person and,
    // within a source, the order of its statement. Frames at 0.7 thus come ahead of unmatched
    // chunks at 0.5, and those ahead of persons at 0.5.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SearchResult& a, const SearchResult& b) { return a.score() > b.score(); });

    // Counts the hits fetched, not all matches in the database. Each source stops at the row
    // limit, so the first page of size 20 reports at most 60, and the request's own `limit` does
    // not lower the number.
    const std::uint64_t total = merged.size();
    const std::vector<SearchResult> page = page_of(merged, paging, request.limit);
    ordered_json results = ordered_json::array();
    for (const auto& hit : page) results.push_back(hit.to_json());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    ordered_json body = ordered_json::object();
    body.get_ptr<ordered_json::object_t*>()->reserve(6);  // else growing copies the results twice
    body["query"] = request.query;
    body["results"] = std::move(results);
    body["total"] = total;
    body["page"] = paging.page;
    body["page_size"] = paging.page_size;
    body["took_ms"] = static_cast<std::uint64_t>(took.count());
    return http::json_response(body);
}

http::Response search_frames(http::RequestContext& ctx) {
    const auto request = http::read_body<FrameSearchRequest>(ctx);
    const server::AppState& state = ctx.state();

    const std::shared_ptr<db::PostgresDb>& store = state.db;
    if (!store) return server::json_error_reply(500, "DB error: The server holds no database store");
    FrameSearchResponse response;
    try {
        response.frames = search_frame_results(*store, request);
    } catch (const std::exception& e) {
        // Asked first because the connection errors would also fit the general answer below; only
        // the prefix tells a client the two apart, as both are 500. The universal route, in
        // contrast, answers a failed chunk statement with 400.
        if (unreachable(e)) {
            return server::json_error_reply(
                500, "DB error: " + server::logged_client_error_text("Frame search: DB error", e));
        }
        return server::json_error_reply(
            500, "Search error: " + server::logged_client_error_text("Frame search: search error", e));
    }
    // The number of frames returned, so it never exceeds the limit and does not tell whether more
    // would match.
    response.total = response.frames.size();
    return http::json_response(response);
}

http::RouteSet universal_search_routes() {
    return {
        http::post("/api/v1/search/universal", universal_search),
        http::post("/api/v1/search/frames", search_frames),
    };
}

}  // namespace quorvane::api::routes::universal_search
