#pragma once

#include <cstdint>
#include <string>

namespace quorvane::core::db {

// Copies the face embeddings of one video from the `face_detections` table into the face
// collection of Qdrant (face_collection_name(), made with 512 dimensions and cosine distance
// when missing), one point per row with id face_detection_point_id(file_uuid, row id) and the
// payload "file_uuid", "trace_id", "frame_number", "type": "face_embedding". Returns how many
// points were written. Opens a connection pool of its own on DATABASE_URL and a QdrantDb of its
// own from the environment, both released on return.
//
// Rows without a trace id are skipped silently, unreadable rows with a warning; a row whose
// point cannot be written is logged at warn level and not counted. Throws the database error
// when the pool cannot connect or the query fails, the Qdrant error when the collection cannot
// be made, and "Failed to sync face embeddings for <uuid>: none of <n> points was written" when
// rows were found and not one was written (nothing to write returns 0).
std::uint64_t sync_face_embeddings(const std::string& file_uuid);

class ConnectionPool;

// The same on a pool the caller already holds (the worker's store), so that the face chain of
// every video does not pay for a connection of its own. The table is the one named above (the
// process's DATABASE_SCHEMA), whatever schema the pool's search path starts with.
std::uint64_t sync_face_embeddings(ConnectionPool& pool, const std::string& file_uuid);

}  // namespace quorvane::core::db
