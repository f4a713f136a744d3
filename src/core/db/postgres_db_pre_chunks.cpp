// Pre-chunk store: the batch stores of module results and the workbench's single-row upsert.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/time.hpp"

namespace quorvane::core::db {

namespace {

// {} the pre_chunks table. Segment rows of one kind each.
constexpr const char* kInsertAsrSegment =
    "INSERT INTO {} (file_uuid, processor_type, coordinate_type, coordinate_index, start_frame, "
    "end_frame, start_time, end_time, data) VALUES ($1, 'asr', 'time', $2, $3, $4, $5, $6, $7)";
// Differs from its two neighbours only in the processor_type literal. None of the three has an ON
// CONFLICT clause, so they add rows and never overwrite earlier ones; replace_pre_chunks_batch is
// the method that swaps out a set.
constexpr const char* kInsertCutSegment =
    "INSERT INTO {} (file_uuid, processor_type, coordinate_type, coordinate_index, start_frame, "
    "end_frame, start_time, end_time, data) VALUES ($1, 'cut', 'time', $2, $3, $4, $5, $6, $7)";
constexpr const char* kInsertSceneSegment =
    "INSERT INTO {} (file_uuid, processor_type, coordinate_type, coordinate_index, start_frame, "
    "end_frame, start_time, end_time, data) VALUES ($1, 'scene', 'time', $2, $3, $4, $5, $6, $7)";
// Per-frame rows: the frame number fills coordinate_index, start_frame and end_frame.
constexpr const char* kInsertFrameRow =
    "INSERT INTO {} (file_uuid, processor_type, coordinate_type, coordinate_index, start_frame, "
    "end_frame, start_time, data) VALUES ($1, $2, 'frame', $3, $3, $3, $4, $5)";

// Writes all segments of one kind in a single transaction, with the commit reached only after the
// last insert, so a failure part way does not leave half a batch. The statement arrives with its
// table name filled in and its processor type fixed, so only $1 to $7 are bound here.
void store_segments(const PostgresDb& store, const std::string& statement,
                    std::string_view file_uuid, const std::vector<SegmentPreChunk>& items) {
    Transaction tx(store.pool());
    // Runs on the same transaction and before the first insert, so that the video row is held
    // while the segments are written. It runs for an empty list as well.
    hold_video_row(*tx, store.table("videos"), file_uuid);
    for (const auto& item : items) {
        exec(*tx, statement,
             Params()
                 .add(file_uuid)
                 .add(item.coordinate_index)
                 .add(item.start_frame)
                 .add(item.end_frame)
                 .add(item.start_time)
                 .add(item.end_time)
                 .add_json(item.data));
    }
    tx.commit();
}

}  // namespace

// The three segment stores differ only in the statement they pass on; the transaction, the hold on
// the video row and the binding are all in store_segments.
void PostgresDb::store_asr_pre_chunks_batch(std::string_view file_uuid,
                                            const std::vector<SegmentPreChunk>& items) const {
    store_segments(*this, fmt::format(kInsertAsrSegment, table("pre_chunks")), file_uuid, items);
}

void PostgresDb::store_cut_pre_chunks_batch(std::string_view file_uuid,
                                            const std::vector<SegmentPreChunk>& items) const {
    store_segments(*this, fmt::format(kInsertCutSegment, table("pre_chunks")), file_uuid, items);
}

void PostgresDb::store_scene_pre_chunks_batch(std::string_view file_uuid,
                                              const std::vector<SegmentPreChunk>& items) const {
    store_segments(*this, fmt::format(kInsertSceneSegment, table("pre_chunks")), file_uuid, items);
}

// Stores per-frame rows for whichever processor the caller names, all in one transaction. A frame
// number of 42 is written as coordinate_index, start_frame and end_frame alike; the timestamp
// becomes start_time, and end_time is not set by the insert.
void PostgresDb::store_raw_pre_chunks_batch(std::string_view file_uuid,
                                            std::string_view processor_type,
                                            std::vector<FramePreChunk> items) const {
    const std::string statement = fmt::format(kInsertFrameRow, table("pre_chunks"));
    Transaction tx(pool());
    hold_video_row(*tx, table("videos"), file_uuid);
    for (const auto& item : items) {
        // Five values are bound for eight columns, because $3 is used three times and
        // coordinate_type is a literal.
        exec(*tx, statement,
             Params()
                 .add(file_uuid)
                 .add(processor_type)
                 .add(item.frame_number)
                 .add(item.timestamp)
                 .add_json(item.data));
    }
    tx.commit();
}

// ---- replace_pre_chunks_batch ----

namespace {
// Limited to one processor of one file, so rows that other processors stored for the same file
// survive a replacement.
constexpr const char* kDeleteProcessorPreChunks =
    "DELETE FROM {} WHERE file_uuid = $1 AND processor_type = $2";
constexpr const char* kInsertPreChunkRow =
    "INSERT INTO {} (file_uuid, processor_type, coordinate_type, coordinate_index, start_frame, "
    "end_frame, start_time, end_time, data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
// Every row in one statement, from a JSON array of the rows, in the array's order.
constexpr const char* kInsertPreChunkRows =
    "INSERT INTO {} (file_uuid, processor_type, coordinate_type, coordinate_index, start_frame, "
    "end_frame, start_time, end_time, data) "
    "SELECT $1, $2, e.v ->> 'coordinate_type', (e.v ->> 'coordinate_index')::bigint, "
    "(e.v ->> 'start_frame')::bigint, (e.v ->> 'end_frame')::bigint, "
    "(e.v ->> 'start_time')::double precision, (e.v ->> 'end_time')::double precision, e.v -> 'data' "
    "FROM jsonb_array_elements($3::jsonb) WITH ORDINALITY AS e(v, n) ORDER BY e.n";

// Tells whether a row can travel as JSON without losing a time. An absent time passes because it
// is sent as null: start 1.5 with no end gives true, a NaN start gives false.
bool finite_times(const PreChunkRow& row) {
    return (!row.start_time || std::isfinite(*row.start_time)) && (!row.end_time || std::isfinite(*row.end_time));
}

// Builds the object that kInsertPreChunkRows takes apart. The keys must match the names in that
// statement exactly, since ->> on a missing key yields NULL and not an error.
nlohmann::json row_document(const PreChunkRow& row) {
    nlohmann::json r = nlohmann::json::object();
    r["coordinate_type"] = row.coordinate_type;
    r["coordinate_index"] = row.coordinate_index;
    r["start_frame"] = row.start_frame;
    r["end_frame"] = row.end_frame;
    // A JSON null comes out of ->> as SQL NULL and stays NULL through the cast, so an absent time
    // is stored as NULL and not as 0.
    r["start_time"] = row.start_time ? nlohmann::json(*row.start_time) : nlohmann::json(nullptr);
    r["end_time"] = row.end_time ? nlohmann::json(*row.end_time) : nlohmann::json(nullptr);
    // Taken out with -> so that it stays jsonb, while the other fields are read as text and,
    // except for coordinate_type, cast to their number types.
    r["data"] = row.data;
    return r;
}
}  // namespace

// Replaces all rows of one processor for one file. The delete and the inserts share a transaction,
// so other connections see either the old set or the new one, never a gap between them. An empty
// list is valid and just removes the old rows.
void PostgresDb::replace_pre_chunks_batch(std::string_view file_uuid, std::string_view processor_type,
                                          const std::vector<PreChunkRow>& items) const {
    const std::string remove = fmt::format(kDeleteProcessorPreChunks, table("pre_chunks"));
    const std::string insert = fmt::format(kInsertPreChunkRow, table("pre_chunks"));
    Transaction tx(pool());
    hold_video_row(*tx, table("videos"), file_uuid);
    // Must run before the inserts; the same condition would match the new rows and delete them as
    // well.
    exec(*tx, remove, Params().add(file_uuid).add(processor_type));
    // One round trip for all rows; JSON has no NaN or infinity, so rows with such a time go one
    // by one.
    if (std::all_of(items.begin(), items.end(), finite_times)) {
        // all_of is true for an empty list, so that case lands here too, skips the insert and
        // commits the delete alone.
        if (!items.empty()) {
            nlohmann::json rows = nlohmann::json::array();
            // The array keeps the order of items, and the statement numbers its elements and sorts
            // by that number, so rows are inserted in the caller's order.
            for (const auto& item : items) rows.push_back(row_document(item));
            // The file uuid and processor type are bound once and repeated for each row by the
            // SELECT, so only the per-row values are in the JSON.
            exec(*tx, fmt::format(kInsertPreChunkRows, table("pre_chunks")),
                 Params().add(file_uuid).add(processor_type).add_json(rows));
        }
        tx.commit();
        return;
    }
    // A single non-finite time sends the whole batch this way, not just its own row: 500 rows with
    // one infinite end time become 500 inserts. Bound as plain parameters, such values reach the
    // double precision column, which accepts NaN and infinity. The delete above is still in the
    // same transaction.
    for (const auto& item : items) {
        exec(*tx, insert,
             Params()
                 .add(file_uuid)
                 .add(processor_type)
                 .add(item.coordinate_type)
                 .add(item.coordinate_index)
                 .add(item.start_frame)
                 .add(item.end_frame)
                 .add(item.start_time)
                 .add(item.end_time)
                 .add_json(item.data));
    }
    tx.commit();
}

// ---- store_pre_chunk ----

namespace {
// {0} the pre_chunks table, {1} the condition that holds the video row whose id is $1 (the row's
// key names its video by id).
constexpr const char* kUpsertPreChunk =
    "INSERT INTO {0} (file_id, file_uuid, source_type, source_file, chunk_type, start_time, "
    "end_time, start_frame, end_frame, fps, raw_json, text_content, processed, chunk_id) "
    "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14 WHERE {1} "
    "ON CONFLICT (file_id, source_type, start_frame, end_frame) DO UPDATE SET "
    "file_uuid = EXCLUDED.file_uuid, start_time = EXCLUDED.start_time, end_time = EXCLUDED.end_time, fps = EXCLUDED.fps, "
    "raw_json = EXCLUDED.raw_json, text_content = EXCLUDED.text_content, "
    "processed = EXCLUDED.processed, chunk_id = EXCLUDED.chunk_id RETURNING id";
}  // namespace

// Upserts one row and returns its id, whether new or already there. The key is file_id,
// source_type, start_frame and end_frame; on a conflict source_file and chunk_type keep their
// first values while the other columns are replaced. Times are derived from the frames: 50 to 100
// at 25 fps gives 2.0 to 4.0 seconds. With fps 0, frame 90 counts at 30 fps and gives 3.0, yet the
// fps column still receives 0.
std::int32_t PostgresDb::store_pre_chunk(const PreChunk& p) const {
    // Seconds by the frame-rate rule of FrameTime (30 fps for a rate that is not a positive
    // finite number), never an infinite or NaN time; the stored fps stays as given.
    const double start = FrameTime::from_frames(p.start_frame, p.fps).seconds();
    // Uses the same rate as the start, so the two times stay consistent with the frame range.
    const double end = FrameTime::from_frames(p.end_frame, p.fps).seconds();
    return translate_db_errors([&] {
        // $1 is both the inserted file_id and the id tested by the video condition. The fourteen
        // values below must keep the order of the column list, where the two derived times come
        // before the frame numbers.
        auto rows = exec(pool(), fmt::format(kUpsertPreChunk, table("pre_chunks"), video_row_held_by_id(table("videos"), 1, "bigint")),
                         Params()
                             .add(p.file_id)
                             .add(p.file_uuid)
                             .add(p.source_type)
                             .add(p.source_file)
                             .add(p.chunk_type)
                             .add(start)
                             .add(end)
                             .add(p.start_frame)
                             .add(p.end_frame)
                             .add(p.fps)
                             .add_json(p.raw_json)
                             .add(p.text_content)
                             .add(p.processed)
                             .add(p.chunk_id));
        // RETURNING yields a row for an insert and for a conflict update alike, so an empty result
        // means that the condition found no video row and nothing was stored.
        if (rows.empty()) throw VideoNotRegisteredError::for_id(p.file_id);
        return row::int32(rows.at(0), "id");
    });
}

}  // namespace quorvane::core::db
