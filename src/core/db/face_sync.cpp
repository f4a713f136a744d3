/*
 * Turns the face_detections rows of one video that hold an embedding into Qdrant points. The first
 * overload opens a pool and passes it to the second, which reads the rows, drops those it cannot
 * use, makes sure the collection exists and then writes the points. Faces, points and errors run
 * in parallel, so index i means the same face in all three.
 */
#include "core/db/face_sync.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/point_ids.hpp"
#include "core/db/pool.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/table_name.hpp"
#include "core/error.hpp"

namespace quorvane::core::db {
namespace {

// The face embedding models write 512 values per face.
constexpr std::uint64_t kFaceDimension = 512;

struct FaceRow {
    std::int32_t id;
    std::optional<std::int32_t> trace_id;
    std::int64_t frame_number;
    std::optional<std::vector<float>> embedding;
};

FaceRow read_face_row(const pqxx::row& r) {
    return FaceRow{row::int32(r, "id"), row::opt_int32(r, "trace_id"),
                   row::int64(r, "frame_number"), row::opt_float32_array(r, "embedding")};
}

}  // namespace

std::uint64_t sync_face_embeddings(const std::string& file_uuid) {
    // A pool of the call's own, released on return.
    auto pool = ConnectionPool::open(PoolOptions{config::database_url()});
    return sync_face_embeddings(*pool, file_uuid);
}

std::uint64_t sync_face_embeddings(ConnectionPool& pool, const std::string& file_uuid) {
    const std::string sql = "SELECT id, trace_id, frame_number, embedding FROM " +
                            table_name("face_detections") +
                            " WHERE file_uuid = $1 AND embedding IS NOT NULL";
    pqxx::result rows = exec(pool, sql, Params().add(file_uuid));

    std::vector<FaceRow> faces;
    for (const auto& r : rows) {
        // The try covers a single row, so an Error from a conversion costs only that row; another
        // type of exception would end the whole sync.
        try {
            FaceRow face = read_face_row(r);
            // Faces without a trace are dropped here, before the points are built, so the
            // dereferences below need no checks.
            if (face.trace_id && face.embedding) faces.push_back(std::move(face));
        } catch (const Error& e) {
            // A row the face scripts wrote in another shape: skip it, keep the others.
            spdlog::warn("Skipping unreadable face_detections row for {}: {}", file_uuid,
                         e.what());
        }
    }
    // Leaving before the client is built means that a video without usable faces needs no Qdrant
    // at all.
    if (faces.empty()) {
        spdlog::info("Synced 0 face embeddings to Qdrant for {}", file_uuid);
        return 0;
    }

    QdrantDb qdrant;
    const std::string collection = face_collection_name();
    qdrant.ensure_collection(collection, kFaceDimension);
    std::vector<QdrantPoint> points;
    points.reserve(faces.size());
    for (const auto& face : faces) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["file_uuid"] = file_uuid;
        payload["trace_id"] = *face.trace_id;
        payload["frame_number"] = face.frame_number;
        payload["type"] = "face_embedding";
        // The id comes from the video and the row's id, so a repeated sync overwrites the point of
        // the same row rather than adding a second.
        points.push_back({face_detection_point_id(file_uuid, face.id), *face.embedding, std::move(payload)});
    }
    // A bad point costs only itself; each failure is logged with its face.
    const auto errors = qdrant.upsert_points_each(collection, points);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (!errors[i]) {
            ++count;
        } else {
            spdlog::warn("Qdrant upsert failed for face {}: {}", faces[i].id, *errors[i]);
        }
    }
    // Partial success returns the count and only a complete failure throws: with 3 faces and 2
    // errors the result is 1.
    if (count == 0) {
        throw Error("none of " + std::to_string(faces.size()) + " points was written")
            .with_context("Failed to sync face embeddings for " + file_uuid);
    }
    spdlog::info("Synced {} face embeddings to Qdrant for {}", count, file_uuid);
    return count;
}

}  // namespace quorvane::core::db
