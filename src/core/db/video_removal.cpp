/*
 * Takes a video out of PostgreSQL first and then out of the stores beside it. The result of the
 * database step decides whether the outside clean-up runs at all. That clean-up goes through Redis
 * and then Qdrant, and holds a failure back until the remaining deletions have been tried.
 */
#include "core/db/video_removal.hpp"

#include <exception>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/db/point_ids.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/error.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::core::db {

void clear_video_outside_postgres(const RedisClient& redis, const QdrantDb& qdrant, std::string_view file_uuid) {
    const std::string given(file_uuid);
    // A UUID given in upper case yields two forms and so eight Qdrant deletions (four kinds times
    // two forms); one already folded yields four.
    std::vector<std::string> forms = {storage::fold_video_uuid(given)};
    if (forms.front() != given) forms.push_back(given);

    std::exception_ptr first;
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            // Only the first failure is kept for the caller; later ones are dropped so that the
            // loop goes on.
            if (!first) first = std::current_exception();
        }
    };
    // The hash keys fold the UUID themselves.
    attempt([&] { redis.delete_worker_job(given); });
    struct Points {
        std::string collection;
        const char* key;
    };
    const Points kinds[] = {{qdrant.collection_name(), "uuid"},
                            {qdrant.collection_name(), "file_uuid"},
                            {face_collection_name(), "file_uuid"},
                            {voice_collection_name(), "file_uuid"}};
    for (const auto& points : kinds) {
        for (const auto& form : forms) {
            attempt([&] { qdrant.delete_points_by_payload(points.collection, points.key, form); });
        }
    }
    if (!first) return;
    try {
        std::rethrow_exception(first);
    } catch (const std::exception& e) {
        throw Error(e.what()).with_context("Failed to clear video " + given + " outside the database");
    }
}

VideoDeletion unregister_video(const PostgresDb& store, const RedisClient& redis, const QdrantDb& qdrant,
                               std::string_view file_uuid) {
    VideoDeletion done = store.delete_video(file_uuid);
    if (done.jobs_cancelled > 0) {
        spdlog::info("[unregister] {} open jobs of {} cancelled", done.jobs_cancelled, file_uuid);
    }
    // Tests `unregistered`, not `row_deleted`: a repeated call finds no row to delete, yet must
    // still clear what an earlier failed clean-up left.
    if (done.unregistered) clear_video_outside_postgres(redis, qdrant, file_uuid);
    return done;
}

}  // namespace quorvane::core::db
