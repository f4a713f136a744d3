/*
 * Answers a request for one stored chunk by passing its two path parameters to a single store
 * lookup and mapping the outcome to a status.
 */
#include "api/routes/chunk_lookup.hpp"

#include <exception>
#include <optional>

#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"

namespace quorvane::api::routes::chunk_lookup {

http::Response chunk_by_ids(const server::AppState& state, const std::string& file_uuid, const std::string& chunk_id) {
    std::optional<core::chunk::Chunk> chunk;
    try {
        // The store takes the chunk id first, the reverse of this function's own order; both are
        // std::string here, so a swap would compile and look up the wrong pair.
        chunk = state.db->get_chunk_by_chunk_id_and_uuid(chunk_id, file_uuid);
    } catch (const std::exception&) {
        spdlog::error("[get_chunk_by_path] DB error: {}:{}", file_uuid, chunk_id);
        return http::empty_response(500);
    }
    if (!chunk) {
        spdlog::warn("[get_chunk_by_path] Not found: {}:{}", file_uuid, chunk_id);
        return http::empty_response(404);
    }
    return http::json_response(*chunk);
}

http::Response get_chunk_by_path(http::RequestContext& ctx) {
    return chunk_by_ids(ctx.state(), http::path_param<std::string>(ctx, "file_uuid"),
                        http::path_param<std::string>(ctx, "chunk_id"));
}

}  // namespace quorvane::api::routes::chunk_lookup
