#pragma once

#include <string>
#include <string_view>

#include "core/db/video_types.hpp"

// Unregistering a video: the one removal that the server's unregister endpoint (single and
// batch) and the job worker's clean-up after a removed video's runs go through.
//
// In PostgreSQL the removal is PostgresDb::delete_video (one transaction: the video's jobs
// cancelled, its rows gone). Outside it, what keeps the video visible goes next: the worker
// status hashes in Redis and the points of the Qdrant collections. Result files in the output
// directory stay. The functions are safe to call from any number of threads at once (each
// client is); they block for their requests.
namespace quorvane::core::db {

class PostgresDb;
class QdrantDb;
class RedisClient;

// Removes what an unregistered video left outside PostgreSQL: its status hashes in Redis (the job
// hash and the processor hashes of every kind) and its points in Qdrant: chunk points of the main
// collection (payload "uuid"), face points of the main collection and the face and voice
// collections (payload "file_uuid"). The UUID is matched as given and in its lower-case form (the
// form the worker writes). A collection that does not exist is passed over. Every store is
// tried; then throws quorvane::Error "Failed to clear video {uuid} outside the database" over
// the first failure.
void clear_video_outside_postgres(const RedisClient& redis, const QdrantDb& qdrant, std::string_view file_uuid);

// Unregisters the video of `file_uuid`: delete_video, then, when no video is registered under
// the UUID any more, clear_video_outside_postgres. Throws the database error (nothing removed
// then), or the clearing error once the rows are gone (calling it again finishes the removal).
VideoDeletion unregister_video(const PostgresDb& store, const RedisClient& redis, const QdrantDb& qdrant,
                               std::string_view file_uuid);

}  // namespace quorvane::core::db
