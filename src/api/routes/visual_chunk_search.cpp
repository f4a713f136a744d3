/*
 * Answers questions about one video's visual chunks by loading all its visual rows and filtering
 * them in process, except for the statistics, which the database aggregates itself. Each search
 * hands a predicate to load_and_keep, which fetches through get_visual_chunks_by_uuid, where
 * visual_chunk_from_row unwraps the stored content first. The predicates then reach into the JSON
 * through small look-ups that yield null instead of throwing, so each test decides whether absence
 * keeps or drops a chunk. That decision differs between the searches, so check it before sharing a
 * test.
 */
#include "api/routes/visual_chunk_search.hpp"

#include <fmt/format.h>

#include "core/db/chunk_content.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"

namespace quorvane::api::routes::visual_chunk_search {

namespace db = core::db;
using core::chunk::Chunk;
using core::chunk::ChunkRule;
using core::chunk::ChunkType;
using nlohmann::json;

namespace {

// {0} the chunk table.
constexpr const char* kVisualChunksOfVideo =
    "SELECT file_id, file_uuid, chunk_id, chunk_type, fps, start_frame, end_frame, text_content, "
    "content, metadata, vector_id, visual_stats FROM {0} "
    "WHERE file_uuid = $1 AND chunk_type = 'visual' ORDER BY start_frame ASC";

// {0} the chunk table, {1} the chunk's own content as an expression over the column.
constexpr const char* kVisualStatistics =
    "SELECT COUNT(*) AS total_chunks, "
    "AVG((c -> 'metadata' ->> 'avg_confidence')::double precision) AS avg_confidence, "
    "MIN((c -> 'metadata' ->> 'avg_confidence')::double precision) AS min_confidence, "
    "MAX((c -> 'metadata' ->> 'avg_confidence')::double precision) AS max_confidence, "
    "SUM((c -> 'metadata' ->> 'object_count')::integer)::bigint AS total_objects, "
    "AVG((c -> 'metadata' ->> 'spatial_density')::double precision) AS avg_density "
    "FROM (SELECT {1} AS c FROM {0} WHERE file_uuid = $1 AND chunk_type = 'visual') AS visual";

// Unknown text falls back to time_based without an error. The one statement feeding this function
// selects 'visual' rows only.
ChunkType chunk_type_from_store_text(std::string_view text) {
    if (text == "sentence") return ChunkType::sentence;
    if (text == "cut") return ChunkType::cut;
    if (text == "trace") return ChunkType::trace;
    if (text == "story") return ChunkType::story;
    if (text == "visual") return ChunkType::visual;
    return ChunkType::time_based;
}

// Reads columns by name, so the select list of kVisualChunksOfVideo must keep every column named
// here.
Chunk visual_chunk_from_row(const pqxx::row& r) {
    Chunk c;
    c.file_id = db::row::int32(r, "file_id");
    c.uuid = db::row::text(r, "file_uuid");
    c.chunk_id = db::row::text(r, "chunk_id");
    c.chunk_type = chunk_type_from_store_text(db::row::text(r, "chunk_type"));
    // Set as a constant; the rule in a stored envelope is not consulted.
    c.rule = ChunkRule::rule2;
    c.fps = db::row::float64(r, "fps");
    c.start_frame = db::row::int64(r, "start_frame");
    c.end_frame = db::row::int64(r, "end_frame");
    // In 64 bits without overflow, keeping the low 32 bits.
    c.frame_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(c.end_frame) - static_cast<std::uint64_t>(c.start_frame)));
    c.text_content = db::row::opt_text(r, "text_content");
    // The envelope is removed here, so the predicates can look up "metadata" and
    // "keyframe_objects" directly in c.content.
    c.content = db::stored_chunk_content(db::row::json(r, "content"));
    c.metadata = db::row::opt_json(r, "metadata");
    c.vector_id = db::row::opt_text(r, "vector_id");
    c.visual_stats = db::row::opt_json(r, "visual_stats");
    return c;
}

// ---- JSON look-ups: each gives nullptr / nullopt where the member is missing or of another
// kind, so a test decides what absence means. ----

const json* member(const json& value, const std::string& key) {
    // The returned pointer refers into `value` itself and is valid only while that document lives
    // unchanged.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// Passing null through lets look-ups be chained: when content has no metadata, asking it for
// "avg_confidence" gives null again.
const json* member(const json* value, const std::string& key) {
    return value ? member(*value, key) : nullptr;
}

const json* content_metadata(const Chunk& c) { return member(c.content, "metadata"); }

// A NULL visual_stats column and a missing key look the same to the caller.
const json* visual_stats_member(const Chunk& c, const std::string& key) {
    return c.visual_stats ? member(*c.visual_stats, key) : nullptr;
}

// A JSON integer from 0 to 2^64 - 1. A number with a fraction or exponent is a float once
// parsed, so 3.0 is not one.
std::optional<std::uint64_t> unsigned_integer(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // Parsed non-negative integers are already unsigned; this branch takes those held as signed.
    // The sign check comes before the cast, which would otherwise turn -1 into
    // 18446744073709551615.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// Accepts integers and floats alike, but not numeric strings: "0.8" in quotes counts as absent
// here, whereas the SQL casts of the statistics accept it.
std::optional<double> number(const json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// Some element of content.keyframe_objects has the string class_name `object_class`.
bool names_class(const json& keyframe_objects, const std::string& object_class) {
    // The match is exact and case-sensitive. Elements that are not objects, or whose class_name is
    // no string, are skipped.
    for (const auto& object : keyframe_objects) {
        const json* name = member(object, "class_name");
        if (name && name->is_string() && name->get_ref<const std::string&>() == object_class) return true;
    }
    return false;
}

bool passes_class_counts(const Chunk& c, const VisualChunkSearchCriteria& criteria) {
    const json* metadata = content_metadata(c);
    // Without metadata the test passes whatever the minimums. Metadata lacking object_counts does
    // enter the loop, where every class counts as missing.
    if (!metadata) return true;
    const json* counts = member(*metadata, "object_counts");
    // With a range of (2, 5), counts of 2 to 5 pass, 1 and 6 drop, and a missing class drops; with
    // (0, 5) a missing class passes.
    for (const auto& [object_class, range] : criteria.class_counts) {
        const auto [minimum, maximum] = range;
        const json* count = counts ? member(*counts, object_class) : nullptr;
        if (!count) {
            if (minimum > 0) return false;
            continue;
        }
        auto n = unsigned_integer(count);
        if (!n) continue;
        if (minimum > 0 && *n < minimum) return false;
        // The count has 64 bits, so the sentinel needs its own check: 5000000000 would otherwise
        // exceed 4294967295 and drop.
        if (maximum != kNoUpperBound && *n > maximum) return false;
    }
    return true;
}

bool passes_criteria(const Chunk& c, const VisualChunkSearchCriteria& criteria) {
    const json* metadata = content_metadata(c);
    if (criteria.min_avg_confidence) {
        auto confidence = number(member(metadata, "avg_confidence"));
        // The float minimum is widened, not rounded to its decimal text: 0.7 becomes about
        // 0.699999988, so a stored 0.7 passes.
        if (confidence && *confidence < static_cast<double>(*criteria.min_avg_confidence)) return false;
    }
    if (criteria.min_frames_with_objects) {
        auto frames = unsigned_integer(visual_stats_member(c, "frames_with_objects"));
        if (frames && *frames < *criteria.min_frames_with_objects) return false;
    }
    if (criteria.min_unique_classes) {
        const json* classes = member(metadata, "unique_classes");
        if (classes && classes->is_array() && classes->size() < *criteria.min_unique_classes) return false;
    }
    if (!criteria.required_classes.empty()) {
        const json* objects = member(c.content, "keyframe_objects");
        // An empty array drops the chunk, since no required class can be found in it; a missing
        // one skips the test.
        if (objects && objects->is_array()) {
            for (const auto& required : criteria.required_classes) {
                if (!names_class(*objects, required)) return false;
            }
        }
    }
    if (!criteria.class_counts.empty() && !passes_class_counts(c, criteria)) return false;
    if (criteria.time_range) {
        const auto [from, to] = *criteria.time_range;
        // The chunk must lie wholly inside the range; overlap is not enough. At 25 fps, frames 50
        // to 100 span 2.0 to 4.0 seconds: (2, 4) keeps the chunk, (3, 5) drops it.
        const double start = static_cast<double>(c.start_frame) / c.fps;
        const double end = static_cast<double>(c.end_frame) / c.fps;
        // Written so that a not-a-number start passes and a not-a-number end fails.
        if (start < from || !(end <= to)) return false;
    }
    return true;
}

// Keeps load order. `keep` sees each chunk before it is moved out, and a failing load throws
// before any test runs.
template <typename Keep>
std::vector<Chunk> load_and_keep(const db::PostgresDb& store, std::string_view file_uuid, Keep&& keep) {
    std::vector<Chunk> kept;
    for (auto& c : get_visual_chunks_by_uuid(store, file_uuid)) {
        if (keep(c)) kept.push_back(std::move(c));
    }
    return kept;
}

}  // namespace

std::vector<Chunk> get_visual_chunks_by_uuid(const db::PostgresDb& store, std::string_view file_uuid) {
    // The table name is formatted into the text because an identifier cannot be a bound parameter;
    // the uuid is bound as $1. A video without visual rows gives an empty list.
    const pqxx::result rows =
        db::exec(store.pool(), fmt::format(kVisualChunksOfVideo, store.table("chunk")), db::Params().add(file_uuid));
    std::vector<Chunk> chunks;
    chunks.reserve(rows.size());
    for (const auto& r : rows) chunks.push_back(visual_chunk_from_row(r));
    return chunks;
}

std::vector<Chunk> search_visual_chunks(const db::PostgresDb& store, std::string_view file_uuid,
                                        VisualChunkSearchCriteria criteria) {
    return load_and_keep(store, file_uuid, [&](const Chunk& c) { return passes_criteria(c, criteria); });
}

VisualChunkStatistics get_visual_chunk_statistics(const db::PostgresDb& store, std::string_view file_uuid) {
    const std::string statement =
        fmt::format(kVisualStatistics, store.table("chunk"), db::stored_chunk_content_sql("content"));
    const pqxx::result rows = db::exec(store.pool(), statement, db::Params().add(file_uuid));
    // An aggregate without GROUP BY returns exactly one row even when nothing matches, so row 0
    // exists.
    const pqxx::row r = rows.at(0);
    VisualChunkStatistics stats;
    stats["total_chunks"] = db::row::int64(r, "total_chunks");
    // COUNT gives 0 over no rows, but AVG, MIN, MAX and SUM give NULL, hence the optional reads
    // with a zero default from here on.
    stats["avg_confidence"] = db::row::opt_float64(r, "avg_confidence").value_or(0.0);
    stats["min_confidence"] = db::row::opt_float64(r, "min_confidence").value_or(0.0);
    stats["max_confidence"] = db::row::opt_float64(r, "max_confidence").value_or(0.0);
    stats["total_objects"] = db::row::opt_int64(r, "total_objects").value_or(0);
    stats["avg_density"] = db::row::opt_float64(r, "avg_density").value_or(0.0);
    return stats;
}

std::vector<Chunk> search_visual_chunks_by_class(const db::PostgresDb& store, std::string_view file_uuid,
                                                 const std::string& object_class,
                                                 std::optional<std::uint32_t> min_count,
                                                 std::optional<std::uint32_t> max_count) {
    return load_and_keep(store, file_uuid, [&](const Chunk& c) {
        const json* objects = member(c.content, "keyframe_objects");
        if (!objects || !objects->is_array() || !names_class(*objects, object_class)) return false;
        // This count sits directly under the class name in visual_stats, while the combination
        // search reads visual_stats.object_counts and the plain search metadata.object_counts.
        auto count = unsigned_integer(visual_stats_member(c, object_class));
        // Naming the class is enough when no usable count exists, even if min_count is given.
        if (!count) return true;
        if (min_count && *count < *min_count) return false;
        if (max_count && *count > *max_count) return false;
        return true;
    });
}

std::vector<Chunk> search_visual_chunks_by_density(const db::PostgresDb& store, std::string_view file_uuid,
                                                   float min_density, std::optional<float> max_density) {
    return load_and_keep(store, file_uuid, [&](const Chunk& c) {
        auto density = number(member(content_metadata(c), "spatial_density"));
        // Unlike the plain search, a missing value drops the chunk. Both bounds are inclusive:
        // with 0.25 and 0.5, densities of exactly 0.25 and 0.5 are kept.
        if (!density || *density < static_cast<double>(min_density)) return false;
        return !max_density || *density <= static_cast<double>(*max_density);
    });
}

std::vector<Chunk> search_visual_chunks_by_combination(
    const db::PostgresDb& store, std::string_view file_uuid,
    const std::vector<std::pair<std::string, std::uint32_t>>& combination) {
    return load_and_keep(store, file_uuid, [&](const Chunk& c) {
        // May be null; the first requirement then drops the chunk, while an empty combination
        // never looks at it. For car 2 and person 1, counts of car 3 alone drop the chunk because
        // person has no count.
        const json* counts = visual_stats_member(c, "object_counts");
        for (const auto& [object_class, minimum] : combination) {
            auto count = unsigned_integer(member(counts, object_class));
            if (!count || *count < minimum) return false;
        }
        return true;
    });
}

}  // namespace quorvane::api::routes::visual_chunk_search
