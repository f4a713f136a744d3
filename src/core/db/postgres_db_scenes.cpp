// Scene vector search and child chunks.
#include <cmath>

#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/scene_statements.hpp"
#include "core/db/sql.hpp"
#include "core/db/vector_text.hpp"

namespace quorvane::core::db {

namespace {

using namespace scene_statements;

// $1 the query vector in its bracketed text form, $2 the video, $3 the limit.
constexpr const char* kSearchScenes =
    "SELECT id, id AS scene_order, start_time, end_time, "
    "COALESCE(summary_text, text_content, '') as summary, metadata, "
    "(1 - (embedding <=> $1::vector)) as similarity FROM {} "
    "WHERE file_uuid = $2 AND chunk_type = 'cut' AND embedding IS NOT NULL "
    "ORDER BY embedding <=> $1::vector LIMIT $3";

// Shared by both scene searches, so each statement has to return these column names. In
// kSearchScenes similarity is 1 minus the cosine distance: a distance of 0.25 gives 0.75, and
// sorting by rising distance puts the most similar scene first.
SemanticSearchResult read_scene(const pqxx::row& r) {
    SemanticSearchResult s;
    s.id = row::int32(r, "id");
    s.scene_order = row::int32(r, "scene_order");
    s.start_time = row::float64(r, "start_time");
    s.end_time = row::float64(r, "end_time");
    s.summary = row::text(r, "summary");
    // One scene without metadata must not sink the whole search.
    s.metadata = row::opt_json(r, "metadata").value_or(nlohmann::json::object());
    s.similarity = row::opt_float64(r, "similarity");
    return s;
}
// The members both child readers select.
ChildChunkResult read_child(const pqxx::row& r) {
    ChildChunkResult c;
    c.id = row::int32(r, "id");
    c.parent_id = row::int32(r, "parent_id");
    c.start_frame = row::int64(r, "start_frame");
    c.end_frame = row::int64(r, "end_frame");
    c.fps = row::float64(r, "fps");
    c.start_time = row::float64(r, "start_time");
    c.end_time = row::float64(r, "end_time");
    c.raw_text = row::text(r, "raw_text");
    return c;
}

}  // namespace

// The query vector needs as many dimensions as the stored embeddings, or pgvector raises an error;
// an empty one is rejected too. Rows are read inside the lambda, so errors from reading them are
// translated as well.
std::vector<SemanticSearchResult> PostgresDb::search_parent_chunks_semantic(
    std::string_view file_uuid, const std::vector<float>& embedding, std::int64_t limit) const {
    return translate_db_errors([&] {
        auto rows = exec(pool(), fmt::format(kSearchScenes, table("chunk")),
                         Params().add(float32_vector_text(embedding)).add(file_uuid).add(limit));
        std::vector<SemanticSearchResult> out;
        out.reserve(rows.size());
        for (const auto& r : rows) out.push_back(read_scene(r));
        return out;
    });
}

std::vector<SemanticSearchResult> PostgresDb::search_scenes_by_sentences(std::string_view file_uuid,
                                                                         const std::vector<float>& embedding,
                                                                         std::int64_t limit,
                                                                         std::int64_t offset) const {
    return translate_db_errors([&] {
        const std::string chunk = table("chunk");
        // The statement names the chunk table in two places, hence the repeated argument. The
        // offset is bound last, as $4.
        auto rows = exec(pool(), fmt::format(kSearchScenesBySentences, chunk, chunk),
                         Params().add(float32_vector_text(embedding)).add(file_uuid).add(limit).add(offset));
        std::vector<SemanticSearchResult> out;
        out.reserve(rows.size());
        for (const auto& r : rows) out.push_back(read_scene(r));
        return out;
    });
}

// One query serves all parents. The result is a flat list, and parent_id tells which parent a
// child belongs to.
std::vector<ChildChunkResult> PostgresDb::get_sentence_children_for_parents(
    const std::vector<std::int32_t>& parent_ids, std::int64_t limit_per_parent) const {
    return translate_db_errors([&] {
        const std::string chunk = table("chunk");
        auto rows = exec(pool(), fmt::format(kSentenceChildrenOfParents, chunk, chunk),
                         Params().add_array(parent_ids).add(limit_per_parent));
        std::vector<ChildChunkResult> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            out.push_back(read_child(r));  // sentences carry no speaker list here
        }
        return out;
    });
}

std::vector<ChildChunkResult> PostgresDb::get_children_for_parents(
    const std::vector<std::int32_t>& parent_ids, std::int64_t limit_per_parent) const {
    return translate_db_errors([&] {
        // Unlike the sentence query, this statement is run as it stands, without a table name
        // formatted in.
        auto rows = exec(pool(), kChildrenOfParents,
                         Params().add_array(parent_ids).add(limit_per_parent));
        std::vector<ChildChunkResult> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            ChildChunkResult c = read_child(r);
            c.speaker_ids = row::text_array(r, "speaker_ids");
            out.push_back(std::move(c));
        }
        return out;
    });
}

// ---- vector text ----

std::string float32_json_text(float value) {
    // JSON has no notation for NaN or infinity. In a vector literal pgvector does not accept null,
    // so a query vector with such a value fails.
    if (!std::isfinite(value)) return "null";
    // Formatted as a float, which gives the shortest text that reads back as the same value: 0.1f
    // is "0.1", while widening it to double first would print 0.10000000149011612.
    std::string out = fmt::format("{}", value);
    // Keeps whole numbers recognisable as floating point: "1" becomes "1.0", while "0.5" and
    // "1e+20" stay as they are.
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out;
}

// Builds the bracketed form that the searches cast to vector: the values 1, 0.5 and -2 give
// "[1.0,0.5,-2.0]", and no values give "[]".
std::string float32_vector_text(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += float32_json_text(values[i]);
    }
    out += ']';
    return out;
}

}  // namespace quorvane::core::db
