// Chunk store: the chunk upsert and the three chunk readers.
#include <iterator>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/chunk/types.hpp"
#include "core/db/chunk_content.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/text/tokenizer.hpp"

namespace quorvane::core::db {

using chunk::Chunk;
using chunk::ChunkRule;
using chunk::ChunkType;

namespace {

// ---- the upsert ----

// The columns every chunk upsert writes, and what a conflict keeps: an existing row keeps its
// file_id and chunk_type.
constexpr const char* kChunkColumnList =
    "(file_id, file_uuid, chunk_id, chunk_type, start_time, end_time, fps, "
    "start_frame, end_frame, text_content, content, metadata, vector_id, frame_count, "
    "pre_chunk_ids, parent_chunk_id, child_chunk_ids, visual_stats)";
// EXCLUDED is the row that was proposed for insertion. Its values replace the stored ones even
// when they are NULL, so writing a chunk again without a vector_id clears the stored one. The
// conflict target needs a unique index on (file_uuid, chunk_id).
constexpr const char* kChunkConflict =
    "ON CONFLICT (file_uuid, chunk_id) DO UPDATE SET "
    "start_time = EXCLUDED.start_time, end_time = EXCLUDED.end_time, fps = EXCLUDED.fps, "
    "start_frame = EXCLUDED.start_frame, end_frame = EXCLUDED.end_frame, "
    "text_content = EXCLUDED.text_content, content = EXCLUDED.content, "
    "metadata = EXCLUDED.metadata, vector_id = EXCLUDED.vector_id, "
    "frame_count = EXCLUDED.frame_count, pre_chunk_ids = EXCLUDED.pre_chunk_ids, "
    "parent_chunk_id = EXCLUDED.parent_chunk_id, child_chunk_ids = EXCLUDED.child_chunk_ids, "
    "visual_stats = EXCLUDED.visual_stats, updated_at = CURRENT_TIMESTAMP";

// {0} the chunk table, {1} the condition that holds the video row of $2, {2} kChunkColumnList,
// {3} kChunkConflict.
constexpr const char* kUpsertChunk =
    "INSERT INTO {0} {2} "
    "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb, $12::jsonb, $13, $14, $15, $16, $17, "
    "$18::jsonb WHERE {1} {3}";

// The multi-row form: {0} the chunk table, {1} the condition that holds the video row of $1,
// {2} the rows, each typed as kChunkColumnTypes, {3} kChunkColumnList, {4} kChunkConflict. The rows'
// values carry the column types, which a VALUES list does not take from the target.
constexpr const char* kUpsertChunks = "INSERT INTO {0} {3} SELECT * FROM (VALUES {2}) AS v WHERE {1} {4}";
// The column types of one row of kUpsertChunks, in the order of its columns.
constexpr const char* kChunkColumnTypes[] = {
    "integer", "text",  "text",  "text",    "double precision", "double precision", "double precision",
    "bigint",  "bigint", "text", "jsonb",   "jsonb",            "text",             "integer",
    "integer[]", "text", "text[]", "jsonb"};
// 18 columns. A new column has to be added at the same position in kChunkColumnList,
// kChunkColumnTypes, the placeholders of kUpsertChunk and upsert_params, and in kChunkConflict if
// a rewrite should update it.
constexpr std::size_t kChunkColumns = std::size(kChunkColumnTypes);
// Rows per statement, far below the protocol's 65535 parameters.
constexpr std::size_t kChunksPerStatement = 500;

// The chunk's text_content when present (even empty); else content.data.text, else
// content.text, when a string; else empty.
std::string search_text(const Chunk& c) {
    // A present but empty text_content ends the search here, so the content is not consulted and
    // upsert_params stores NULL.
    if (c.text_content) return *c.text_content;
    if (c.content.is_object()) {
        auto data = c.content.find("data");
        if (data != c.content.end() && data->is_object()) {
            auto text = data->find("text");
            if (text != data->end() && text->is_string()) return text->get<std::string>();
        }
        auto text = c.content.find("text");
        if (text != c.content.end() && text->is_string()) return text->get<std::string>();
    }
    return {};
}

// The 2 is the number of the parameter that holds the video UUID, since upsert_params puts the
// chunk's uuid second. The multi-row form passes 1 because it binds the UUID ahead of the rows.
std::string upsert_statement(const PostgresDb& store) {
    return fmt::format(kUpsertChunk, store.table("chunk"), video_row_held(store.table("videos"), 2), kChunkColumnList,
                       kChunkConflict);
}

// Yields the values of one row in the order of kChunkColumnList. Both upsert forms use it, so a
// chunk is stored alike whether it is written alone or in a batch.
Params upsert_params(const Chunk& c) {
    const std::string text = search_text(c);
    std::optional<std::string> stored_text;
    // The column receives the tokenized text, so a chunk read back carries that form in
    // text_content and not the text it was stored with. Empty text becomes NULL.
    if (!text.empty()) stored_text = text::tokenize_chinese_text(text);
    // The wrapper the readers remove again: {"rule": "rule_1" | "rule_2", "data": content}.
    nlohmann::json document = nlohmann::json::object();
    document["rule"] = std::string(chunk::as_str(c.rule));
    document["data"] = c.content;
    Params p;
    p.add(c.file_id)
        .add(c.uuid)
        .add(c.chunk_id)
        .add(chunk::as_str(c.chunk_type))
        .add(c.start_time().seconds())
        .add(c.end_time().seconds())
        .add(c.fps)
        .add(c.start_frame)
        .add(c.end_frame)
        .add(stored_text)
        .add_json(document)
        .add_json(c.metadata)
        .add(c.vector_id)
        .add(c.frame_count)
        .add_array(c.pre_chunk_ids)
        .add(c.parent_chunk_id)
        .add_array(c.child_chunk_ids)
        .add_json(c.visual_stats);
    return p;
}

// Runs the multi-row upserts of `chunks` through `run` (one statement each). A statement
// holds no chunk id twice (an upsert may touch a row once per statement): a repeated id starts
// the next statement, so the later chunk is written after the earlier, as one by one.
template <typename Run>
void upsert_in_batches(const PostgresDb& store, const std::string& file_uuid, const std::vector<Chunk>& chunks,
                       Run run) {
    // An empty list skips the loop: no statement runs and the video is not checked either.
    std::size_t first = 0;
    while (first < chunks.size()) {
        // The views point into the chunk_id strings of `chunks`, which isn't changed while the set
        // lives.
        std::set<std::string_view> ids;
        std::size_t end = first;
        // The bounds test must come before chunks[end] is read. The set is new for each statement,
        // so the first insert succeeds and every pass takes at least one chunk. Ids a, b, a, c
        // give the statements [a, b] and [a, c].
        while (end < chunks.size() && end - first < kChunksPerStatement && ids.insert(chunks[end].chunk_id).second) {
            ++end;
        }
        Params params;
        // Becomes $1 and serves only the video condition. Each row's own file_uuid column comes
        // from its chunk's uuid, so the chunks passed in must belong to this video.
        params.add(file_uuid);
        std::string rows;
        for (std::size_t i = first; i < end; ++i) {
            if (i > first) rows += ", ";
            rows += '(';
            for (std::size_t c = 0; c < kChunkColumns; ++c) {
                if (c > 0) rows += ", ";
                // Placeholders start at 2 because $1 is the video UUID. The third column (c = 2)
                // of the second chunk is 2 + 1 * 18 + 2, giving $22::text. A full statement of 500
                // rows uses 9001 parameters.
                rows += fmt::format("${}::{}", 2 + (i - first) * kChunkColumns + c, kChunkColumnTypes[c]);
            }
            rows += ')';
            const Params row = upsert_params(chunks[i]);
            // Appends the row's values in the same order as the placeholders just written; the two
            // loops must cover the same columns.
            for (const auto& v : row.values()) params.add(v);
        }
        const std::string sql = fmt::format(kUpsertChunks, store.table("chunk"),
                                            video_row_held(store.table("videos"), 1), rows, kChunkColumnList,
                                            kChunkConflict);
        // Inserted and updated rows both count as affected, and a statement has at least one row,
        // so zero means that the video condition failed. The condition applies to the statement as
        // a whole: its rows are written together or not at all.
        if (run(sql, params).affected_rows() == 0) throw VideoNotRegisteredError::for_uuid(file_uuid);
        first = end;
    }
}

// ---- the readers ----

constexpr const char* kChunksOfVideo =
    "SELECT COALESCE(file_id, 0) as file_id, file_uuid as uuid, chunk_id, chunk_type, "
    "COALESCE(fps, 24.0) as fps, COALESCE(start_frame, 0) as start_frame, "
    "COALESCE(end_frame, 0) as end_frame, text_content, content, metadata, vector_id, "
    "COALESCE(frame_count, 0) as frame_count, pre_chunk_ids, "
    "parent_chunk_id::text as parent_chunk_id, child_chunk_ids, visual_stats "
    "FROM {} WHERE file_uuid = $1 ORDER BY id";

// No defaults and no visual_stats: every chunk it returns has no visual statistics.
constexpr const char* kChunksInTimeRange =
    "SELECT file_id, file_uuid as uuid, chunk_id, chunk_type, start_time, end_time, fps, "
    "start_frame, end_frame, text_content, content, metadata, vector_id, frame_count, "
    "pre_chunk_ids, parent_chunk_id::text as parent_chunk_id, child_chunk_ids "
    "FROM {} WHERE file_id = $1 AND start_time >= $2 AND end_time <= $3 ORDER BY start_time";

// The two conditions match the conflict key of the upsert, so at most one row comes back.
constexpr const char* kChunkByIdAndUuid =
    "SELECT COALESCE(file_id, 0) as file_id, file_uuid, chunk_id, chunk_type, "
    "COALESCE(fps, 24.0) as fps, COALESCE(start_frame, 0) as start_frame, "
    "COALESCE(end_frame, 0) as end_frame, text_content, content, metadata, vector_id, "
    "COALESCE(frame_count, 0) as frame_count, pre_chunk_ids, parent_chunk_id, "
    "child_chunk_ids, visual_stats FROM {} WHERE chunk_id = $1 AND file_uuid = $2";

constexpr const char* kCountSentenceChunks =
    "SELECT COUNT(*) FROM {} WHERE file_uuid = $1 AND chunk_type = 'sentence'";
constexpr const char* kCountTimeChunks =
    "SELECT COUNT(*) FROM {} WHERE file_uuid = $1 AND chunk_type = 'time'";

// Must accept the texts that the upsert writes through chunk::as_str. A type without a branch here
// would be read back as time_based without an error.
ChunkType chunk_type_from_store_text(std::string_view text) {
    if (text == "sentence") return ChunkType::sentence;
    if (text == "cut") return ChunkType::cut;
    if (text == "trace") return ChunkType::trace;
    if (text == "story") return ChunkType::story;
    if (text == "visual") return ChunkType::visual;
    return ChunkType::time_based;  // "time" and any other text
}

// pqxx reports an unknown column name by throwing, which is turned into false here.
bool has_column(const pqxx::row& r, const char* column) {
    try {
        r.column_number(column);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Serves the three readers, whose select lists differ, so visual_stats goes through a lenient
// reader: the time range query doesn't select it. The start_time and end_time columns are not
// read; the chunk gets its frame range and fps instead.
Chunk chunk_from_row(const pqxx::row& r) {
    Chunk c;
    c.chunk_type = chunk_type_from_store_text(row::text(r, "chunk_type"));
    c.file_id = row::int32(r, "file_id");
    c.frame_count = row::int32(r, "frame_count");
    // Two readers name the video UUID "uuid", the lookup by chunk id "file_uuid".
    c.uuid = row::text(r, has_column(r, "uuid") ? "uuid" : "file_uuid");
    c.chunk_id = row::text(r, "chunk_id");
    c.fps = row::float64(r, "fps");
    c.start_frame = row::int64(r, "start_frame");
    c.end_frame = row::int64(r, "end_frame");
    c.text_content = row::opt_text(r, "text_content");
    c.vector_id = row::opt_text(r, "vector_id");
    c.metadata = row::opt_json(r, "metadata");
    c.pre_chunk_ids = row::lenient_int32_array(r, "pre_chunk_ids");
    c.child_chunk_ids = row::lenient_text_array(r, "child_chunk_ids");
    c.parent_chunk_id = row::lenient_text(r, "parent_chunk_id");
    c.visual_stats = row::lenient_json(r, "visual_stats");

    // Unwrap {"rule", "data"}; rows written by other code may carry the content bare.
    nlohmann::json stored = row::json(r, "content");
    // rule1 is the default for content without a "rule" key and for an unknown rule value; only
    // the string "rule_2" selects the other.
    c.rule = ChunkRule::rule1;
    if (stored.is_object() && stored.contains("rule")) {
        const auto& rule = stored["rule"];
        if (rule.is_string() && rule.get<std::string>() == "rule_2") c.rule = ChunkRule::rule2;
    }
    c.content = stored_chunk_content(stored);
    return c;
}

std::vector<Chunk> chunks_from_rows(const pqxx::result& rows) {
    std::vector<Chunk> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(chunk_from_row(r));
    return out;
}

}  // namespace

// Throws VideoNotRegisteredError when no row was written. A conflict still updates a row and
// counts, so zero affected rows means that the condition on the video row did not hold.
void PostgresDb::store_chunk(const Chunk& chunk) const {
    if (exec(pool(), upsert_statement(*this), upsert_params(chunk)).affected_rows() == 0) {
        throw VideoNotRegisteredError::for_uuid(chunk.uuid);
    }
}

// Same statement and check as store_chunk, but run on the caller's transaction, which is not
// committed here.
void PostgresDb::store_chunk_in_tx(const Chunk& chunk, Transaction& tx) const {
    if (exec(*tx, upsert_statement(*this), upsert_params(chunk)).affected_rows() == 0) {
        throw VideoNotRegisteredError::for_uuid(chunk.uuid);
    }
}

// Each batch is a separate exec on the pool, with no transaction spanning them. Callers that need
// all batches to succeed or fail together use store_chunks_in_tx.
void PostgresDb::store_chunks(const std::string& file_uuid, const std::vector<Chunk>& chunks) const {
    upsert_in_batches(*this, file_uuid, chunks,
                      [&](const std::string& sql, const Params& params) { return exec(pool(), sql, params); });
}

// Runs every batch on the given transaction and leaves the commit to the caller, also when a later
// batch throws.
void PostgresDb::store_chunks_in_tx(const std::string& file_uuid, const std::vector<Chunk>& chunks,
                                    Transaction& tx) const {
    upsert_in_batches(*this, file_uuid, chunks,
                      [&](const std::string& sql, const Params& params) { return exec(*tx, sql, params); });
}

// Row conversion sits inside the lambda along with the query, so errors from reading a column pass
// through translate_db_errors as well. Chunks come in id order; an unknown UUID gives an empty
// vector.
std::vector<Chunk> PostgresDb::get_chunks_by_uuid(std::string_view file_uuid) const {
    return translate_db_errors([&] {
        return chunks_from_rows(
            exec(pool(), fmt::format(kChunksOfVideo, table("chunk")), Params().add(file_uuid)));
    });
}

// Returns chunks that lie wholly inside the range, bounds included: for 0 to 8, a chunk from 5 to
// 8 matches and one from 5 to 10 does not. Selects by file_id, unlike the other readers, which use
// the UUID.
std::vector<Chunk> PostgresDb::get_chunks_by_time_range(std::int64_t file_id, double start,
                                                        double end) const {
    return translate_db_errors([&] {
        return chunks_from_rows(exec(pool(), fmt::format(kChunksInTimeRange, table("chunk")),
                                     Params().add(file_id).add(start).add(end)));
    });
}

std::optional<Chunk> PostgresDb::get_chunk_by_chunk_id_and_uuid(std::string_view chunk_id,
                                                               std::string_view file_uuid) const {
    // The return type is spelled out because the two returns, nullopt and a Chunk, would not
    // deduce to one type.
    return translate_db_errors([&]() -> std::optional<Chunk> {
        auto rows = exec(pool(), fmt::format(kChunkByIdAndUuid, table("chunk")),
                         Params().add(chunk_id).add(file_uuid));
        if (rows.empty()) return std::nullopt;
        return chunk_from_row(rows[0]);
    });
}

// Returns the sentence count first and the time count second. Only rows with the exact text 'time'
// are in the second, although the readers also turn unknown types into time_based. An unknown UUID
// gives (0, 0), since COUNT returns a row even when nothing matches.
std::pair<std::int64_t, std::int64_t> PostgresDb::get_chunk_count(std::string_view file_uuid) const {
    return translate_db_errors([&] {
        const std::string chunk = table("chunk");
        auto sentences = row::int64(
            exec(pool(), fmt::format(kCountSentenceChunks, chunk), Params().add(file_uuid)).at(0),
            "count");
        auto times = row::int64(
            exec(pool(), fmt::format(kCountTimeChunks, chunk), Params().add(file_uuid)).at(0),
            "count");
        return std::make_pair(sentences, times);
    });
}

}  // namespace quorvane::core::db
