/*
 * Turns requests to register or unregister files on the server's disk into calls of the
 * registration and removal code, and shapes what comes back into answer records. Registration
 * hands over callbacks that open a store and drop a video's kept path once its row is written.
 * Unregistration either walks one directory and removes the videos of matching entries, or removes
 * the one video named by UUID; both use the same local function, which shares its Redis and Qdrant
 * clients across the request. The cached lists are invalidated after a directory walk or a
 * successful single removal.
 */
#include "api/routes/files.hpp"

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/video_paths.hpp"
#include "core/cache/mongo_cache.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_removal.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::api::routes::files {

namespace fs = std::filesystem;

namespace {

// ---- paths ----

// Videos of one file name stored at one of two paths (the entry as joined, and its canonical
// form).
constexpr const char* kVideosOfEntry =
    "SELECT file_uuid FROM {} WHERE file_name = $1 AND (file_path = $2 OR file_path = $3) ORDER BY id";

// Called after the removals, so a cache failure is noted at debug level and swallowed: it must not
// turn a finished removal into an error.
void invalidate_video_lists(const server::AppState& state) {
    try {
        state.mongo_cache.invalidate_videos_list();
    } catch (const std::exception& e) {
        spdlog::debug("[unregister] Video list cache not invalidated: {}", e.what());
    }
}

// Forgets the media routes' kept path of the video, so the answer that follows a change of its
// row never streams the old file (the change notice would come a moment later).
void forget_video_path(const server::AppState& state, const std::string& uuid) {
    if (state.video_paths) state.video_paths->cache().drop(uuid);
}

// What a registration of this server uses: a store of the call's own, and the media routes'
// kept path of a video forgotten once its row was written.
registration::RegistrationServices services_of(const server::AppState& state) {
    // Both callbacks hold state by reference, so the services must not outlive it; the callers
    // here use them within the request.
    registration::RegistrationServices services;
    services.open_store = [&state] { return server::request_store(state); };
    services.row_written = [&state](const std::string& uuid) { forget_video_path(state, uuid); };
    return services;
}

// The answer record of a registration (its registration_time stays null).
server::RegisterFileResponse answer_of(registration::FileRegistration outcome) {
    server::RegisterFileResponse r;
    r.success = outcome.success;
    r.file_uuid = std::move(outcome.file_uuid);
    r.file_name = std::move(outcome.file_name);
    r.file_path = std::move(outcome.file_path);
    r.file_type = std::move(outcome.file_type);
    r.duration = outcome.duration;
    r.width = outcome.width;
    r.height = outcome.height;
    r.fps = outcome.fps;
    r.total_frames = outcome.total_frames;
    r.already_exists = outcome.already_exists;
    r.message = std::move(outcome.message);
    return r;
}

}  // namespace

// ---- the registration request ----

server::RegisterFileResponse register_single_file(const server::AppState& state, const std::string& file_path,
                                                  std::optional<std::int64_t> user_id,
                                                  const registration::RegistrationSettings& settings) {
    return answer_of(registration::register_file(file_path, user_id, services_of(state), settings));
}

http::Response register_files(const server::AppState& state, const server::RegisterFileRequest& request,
                              const registration::RegistrationSettings& settings) {
    if (!request.pattern) {
        return http::json_response(register_single_file(state, request.file_path, request.user_id, settings));
    }
    auto outcome = registration::register_directory(request.file_path, *request.pattern, request.user_id,
                                                    services_of(state), settings);
    if (outcome.invalid_pattern) return http::empty_response(400);
    return http::json_response(answer_of(std::move(outcome.record)));
}

// ---- the unregistration request ----

http::Response unregister_files(const server::AppState& state, const server::UnregisterRequest& request) {
    // The clients of the removal's Redis and Qdrant part; neither connects before it is used.
    std::optional<core::db::RedisClient> redis;
    std::optional<core::db::QdrantDb> qdrant;
    // Builds each client on the first removal and keeps it for the later ones, so a walk over many
    // videos shares one of each and a request that removes nothing makes none. Building them in
    // here also puts a failure to do so inside the caller's try block; the optional then stays
    // empty and the next video tries again.
    auto remove = [&](const std::string& uuid) {
        if (!redis) redis.emplace(server::request_redis(state));
        if (!qdrant) qdrant.emplace();
        core::db::unregister_video(*state.db, *redis, *qdrant, uuid);
    };
    if (request.file_path && request.pattern) {
        const std::string& dir = *request.file_path;
        if (!registration::is_directory_following_links(dir)) {
            return http::json_response(server::UnregisterResponse{false, "", fmt::format("Not a directory: {}", dir)});
        }
        std::string error;
        auto re = registration::compile_pattern(*request.pattern, error);
        if (!re) return http::empty_response(400);

        const std::string videos = state.db->table("videos");
        std::uint32_t removed = 0;
        bool all_done = true;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        const fs::directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            const std::string name = core::text::to_utf8_lossy(path.filename().native());
            // The pattern may match anywhere in the name, so "mp4" finds both a.mp4 and
            // mp4_notes.txt; a whole-name match needs anchors in the pattern.
            if (!RE2::PartialMatch(name, *re)) continue;
            // The entry's own videos: registration stores the canonical path, a client may
            // know the joined one.
            std::error_code canon_ec;
            const fs::path canonical = fs::canonical(path, canon_ec);
            const std::string joined = registration::path_text(path);
            // When the canonical form cannot be had, for example for a link whose target is gone,
            // the joined path fills both parameters and the query still works.
            const std::string resolved = canon_ec ? joined : registration::path_text(canonical);
            std::vector<std::string> uuids;
            try {
                // The table name is formatted in because SQL cannot bind an identifier; the file
                // name and the paths are bound as values, so quotes in them need no escaping.
                auto rows = core::db::exec(state.db->pool(), fmt::format(kVideosOfEntry, videos),
                                           core::db::Params().add(name).add(joined).add(resolved));
                for (const auto& row : rows) uuids.push_back(core::db::row::text(row, "file_uuid"));
            } catch (const std::exception& e) {
                spdlog::error("[unregister] Lookup of {} failed: {}", joined, e.what());
                all_done = false;
                continue;
            }
            // Each video has its own try, so one failed removal leaves the others to go on. With
            // three matches and one failure the answer is success false, uuid batch_2 and a
            // message counting 2.
            for (const auto& uuid : uuids) {
                try {
                    remove(uuid);
                    forget_video_path(state, uuid);
                    ++removed;
                } catch (const std::exception& e) {
                    forget_video_path(state, uuid);
                    spdlog::error("[unregister] Failed to unregister {}: {}", uuid, e.what());
                    all_done = false;
                }
            }
        }
        // Done once after the loop, not per video, and also when some removals failed, since the
        // others have changed the lists.
        invalidate_video_lists(state);
        return http::json_response(server::UnregisterResponse{all_done, fmt::format("batch_{}", removed),
                                                      fmt::format("Unregistered {} files matching pattern", removed)});
    }

    // Absent and empty are folded into one case. A request with just one of file_path and pattern
    // also lands here and is judged by its uuid.
    const std::string uuid = request.uuid.value_or("");
    if (uuid.empty()) {
        return http::json_response(server::UnregisterResponse{false, "", "Either uuid or file_path+pattern is required"});
    }
    spdlog::info("[unregister] Unregistering file: {}", uuid);
    try {
        remove(uuid);
        forget_video_path(state, uuid);
    } catch (const std::exception& e) {
        // The commit may have happened before the failure was seen.
        forget_video_path(state, uuid);
        spdlog::error("[unregister] Failed: {}", e.what());
        return http::empty_response(500);
    }
    invalidate_video_lists(state);
    return http::json_response(server::UnregisterResponse{true, uuid, "File unregistered successfully"});
}

// ---- routes ----

http::Response register_file(http::RequestContext& ctx) {
    const auto request = http::read_body<server::RegisterFileRequest>(ctx);
    // The settings are fetched here and passed down, so register_files can be called with other
    // settings without touching the environment.
    return register_files(ctx.state(), request, registration::RegistrationSettings::from_env());
}

http::Response unregister(http::RequestContext& ctx) {
    const auto request = http::read_body<server::UnregisterRequest>(ctx);
    return unregister_files(ctx.state(), request);
}

}  // namespace quorvane::api::routes::files
