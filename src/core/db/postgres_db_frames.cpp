// Frames and chunk vectors.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"

namespace quorvane::core::db {

// ---- store_frame ----

namespace {
// {0} the frames table, {1} the condition that holds the video row whose id is $1.
constexpr const char* kUpsertFrame =
    "INSERT INTO {0} (file_id, frame_number, timestamp, fps, yolo_objects, ocr_results, "
    "face_results, pose_results, frame_path) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9 WHERE {1} "
    "ON CONFLICT (file_id, frame_number) DO UPDATE SET "
    "yolo_objects = EXCLUDED.yolo_objects, ocr_results = EXCLUDED.ocr_results, "
    "face_results = EXCLUDED.face_results, pose_results = EXCLUDED.pose_results, "
    "frame_path = EXCLUDED.frame_path";
}  // namespace

// Inserts the frame, or updates the row that already has this file_id and frame_number. On such a
// conflict only the four result columns and frame_path are replaced; timestamp and fps keep their
// first values. For example, storing frame 120 with fps 25 and then again with fps 30 leaves 25 in
// the row, next to the newer results.
void PostgresDb::store_frame(const Frame& frame) const {
    // $1 serves twice, as the inserted file_id and inside the video condition, which is why the
    // helper is told placeholder 1. The add calls below must stay in the order of $1 to $9.
    const pqxx::result written =
        exec(pool(), fmt::format(kUpsertFrame, table("frames"), video_row_held_by_id(table("videos"), 1, "integer")),
             Params()
                 .add(frame.file_id)
                 .add(frame.frame_number)
                 .add(frame.timestamp)
                 .add(frame.fps)
                 .add_json(frame.yolo_objects)
                 .add_json(frame.ocr_results)
                 .add_json(frame.face_results)
                 .add_json(frame.pose_results)
                 .add(frame.frame_path));
    // PostgreSQL counts a conflict update as an affected row too, so zero can only mean that the
    // WHERE condition was false and nothing was written.
    if (written.affected_rows() == 0) throw VideoNotRegisteredError::for_id(frame.file_id);
}

// ---- get_frames_by_time_range ----

namespace {
// created_at is cast to text so that a timestamp column reads as its text form.
constexpr const char* kFramesInRange =
    "SELECT id, file_id, frame_number, timestamp, fps, yolo_objects, ocr_results, face_results, "
    "pose_results, frame_path, created_at::text AS created_at FROM {} "
    "WHERE file_id = $1 AND timestamp >= $2 AND timestamp <= $3 ORDER BY frame_number";
}  // namespace

std::vector<Frame> PostgresDb::get_frames_by_time_range(std::int64_t file_id, double start,
                                                        double end) const {
    // The lambda spans the query and the reading of the rows, so a failure in either goes through
    // the same error translation.
    return translate_db_errors([&] {
        auto rows = exec(pool(), fmt::format(kFramesInRange, table("frames")),
                         Params().add(file_id).add(start).add(end));
        std::vector<Frame> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            Frame f;
            f.id = row::int32(r, "id");
            f.file_id = row::int32(r, "file_id");
            f.frame_number = row::int64(r, "frame_number");
            f.timestamp = row::float64(r, "timestamp");
            f.fps = row::float64(r, "fps");
            f.yolo_objects = row::opt_json(r, "yolo_objects");
            f.ocr_results = row::opt_json(r, "ocr_results");
            f.face_results = row::opt_json(r, "face_results");
            f.pose_results = row::opt_json(r, "pose_results");
            f.frame_path = row::opt_text(r, "frame_path");
            f.created_at = row::text(r, "created_at");
            out.push_back(std::move(f));
        }
        return out;
    });
}

// ---- chunk vectors ----

namespace {
// {0} the chunk_vectors table, {1} the condition that holds the video row of $2.
constexpr const char* kUpsertVector =
    "INSERT INTO {0} (chunk_id, uuid, chunk_type, embedding) "
    "SELECT $1, $2, 'sentence', $3::jsonb WHERE {1} "
    "ON CONFLICT (chunk_id, uuid) DO UPDATE SET embedding = EXCLUDED.embedding";
// The aggregate has no alias, so PostgreSQL names the column "count", and get_vector_count reads
// it by that name. In this table the file's uuid is in the column uuid, while the chunk table
// calls it file_uuid.
constexpr const char* kCountVectors = "SELECT COUNT(*) FROM {} WHERE uuid = $1";
constexpr const char* kUpdateVectorId =
    "UPDATE {} SET vector_id = $1 WHERE chunk_id = $2 AND file_uuid = $3";
}  // namespace

// Upserts the embedding of one chunk as a JSON array, with the components in the order given. A
// new row gets the chunk_type 'sentence'; when the pair of chunk_id and uuid exists already, only
// its embedding is replaced.
void PostgresDb::store_vector(std::string_view chunk_id, const std::vector<float>& embedding,
                              std::string_view file_uuid) const {
    // Each component widened to double (0.1f is stored as 0.10000000149011612); the JSON
    // writer turns a non-finite value into null.
    auto array = nlohmann::json::array();
    for (float component : embedding) array.push_back(static_cast<double>(component));
    // The 2 tells the condition that the video's uuid is in $2, so adding or moving a parameter
    // means changing this number as well.
    const pqxx::result written =
        exec(pool(), fmt::format(kUpsertVector, table("chunk_vectors"), video_row_held(table("videos"), 2)),
             Params().add(chunk_id).add(file_uuid).add_json(array));
    // Inserts and conflict updates both count as affected rows, so zero means no video row was
    // held. The throw comes before the log line, which therefore appears only for a vector that
    // was written.
    if (written.affected_rows() == 0) throw VideoNotRegisteredError::for_uuid(file_uuid);
    spdlog::info("Stored vector for chunk: {}", chunk_id);
}

// COUNT without GROUP BY returns exactly one row even when nothing matches, so at(0) is valid for
// an unknown file and the result is then 0.
std::int64_t PostgresDb::get_vector_count(std::string_view file_uuid) const {
    return translate_db_errors([&] {
        return row::int64(exec(pool(), fmt::format(kCountVectors, table("chunk_vectors")),
                               Params().add(file_uuid))
                              .at(0),
                          "count");
    });
}

// Writes to the chunk table, not to chunk_vectors. The parameters follow the statement, with the
// new value first and the two key columns after it, which differs from the order of the arguments.
// A pair that matches no chunk changes nothing and raises no error.
void PostgresDb::update_vector_id(std::string_view chunk_id, std::string_view vector_id,
                                  std::string_view file_uuid) const {
    exec(pool(), fmt::format(kUpdateVectorId, table("chunk")),
         Params().add(vector_id).add(chunk_id).add(file_uuid));
}

}  // namespace quorvane::core::db
