#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/http/router.hpp"
#include "api/server/app_state.hpp"
#include "api/routes/visual_chunk_search.hpp"
#include "core/chunk/types.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// The five public visual-chunk search endpoints. Each reads its JSON body (415, 400 or 422 as
// http::read_body answers, before anything else runs), takes its store (the server's pooled
// one in the route table, see below), calls one query of api::visual_chunk_search and answers
// the reply record with 200, or 500 with an empty body:
//
//   POST /api/v1/search/visual              search_visual_chunks     VisualChunkSearchResponse
//   POST /api/v1/search/visual/class        ..._by_class             VisualChunkSearchResponse
//   POST /api/v1/search/visual/density      ..._by_density           VisualChunkSearchResponse
//   POST /api/v1/search/visual/stats        get_visual_chunk_stats   VisualChunkStatsResponse
//   POST /api/v1/search/visual/combination  ..._by_combination       VisualChunkSearchResponse
//
// Only the criteria search uses the state's cache: its answers are kept in the MongoCache
// under keys::visual_search(uuid, generate_visual_search_hash(uuid, criteria)), category
// "visual_search", for MongoCache::ttl_visual_search() seconds; a hit answers without
// touching PostgreSQL, and a cached value that no longer decodes is a miss.
//
// Failures answer 500 after one line at error level naming the endpoint and the cause: for the
// criteria search a store that cannot be had, a failed query or a failed cache read (the line
// says which of the first two it was); for the other four a failed query. The four uncached
// endpoints log nothing when their store cannot be had; nothing else is logged.
namespace quorvane::api::routes::visual_search {

#define QV_FIELD(T, name) j::field(#name, &T::name)

struct VisualChunkSearchRequest {
    std::string uuid;
    routes::visual_chunk_search::VisualChunkSearchCriteria criteria;
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkSearchRequest;
        return j::record<T>("VisualChunkSearchRequest", QV_FIELD(T, uuid), QV_FIELD(T, criteria));
    }
};

struct VisualChunkStatsRequest {
    std::string uuid;
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkStatsRequest;
        return j::record<T>("VisualChunkStatsRequest", QV_FIELD(T, uuid));
    }
};

struct VisualChunkSearchByClassRequest {
    std::string uuid;
    std::string object_class;
    std::optional<std::uint32_t> min_count;
    std::optional<std::uint32_t> max_count;
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkSearchByClassRequest;
        return j::record<T>("VisualChunkSearchByClassRequest", QV_FIELD(T, uuid), QV_FIELD(T, object_class),
                            QV_FIELD(T, min_count), QV_FIELD(T, max_count));
    }
};

struct VisualChunkSearchByDensityRequest {
    std::string uuid;
    float min_density = 0.0f;
    std::optional<float> max_density;
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkSearchByDensityRequest;
        return j::record<T>("VisualChunkSearchByDensityRequest", QV_FIELD(T, uuid), QV_FIELD(T, min_density),
                            QV_FIELD(T, max_density));
    }
};

struct VisualChunkSearchByCombinationRequest {
    std::string uuid;
    // (class name, minimum count), each a two-element JSON array.
    std::vector<std::pair<std::string, std::uint32_t>> combination;
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkSearchByCombinationRequest;
        return j::record<T>("VisualChunkSearchByCombinationRequest", QV_FIELD(T, uuid), QV_FIELD(T, combination));
    }
};

struct VisualChunkSearchResponse {
    std::vector<core::chunk::Chunk> chunks;
    std::uint64_t total = 0;  // chunks.size()
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkSearchResponse;
        return j::record<T>("VisualChunkSearchResponse", QV_FIELD(T, chunks), QV_FIELD(T, total));
    }
};

struct VisualChunkStatsResponse {
    std::string uuid;
    routes::visual_chunk_search::VisualChunkStatistics stats;
    static auto json_record() {
        namespace j = core::json;
        using T = VisualChunkStatsResponse;
        return j::record<T>("VisualChunkStatsResponse", QV_FIELD(T, uuid), QV_FIELD(T, stats));
    }
};

#undef QV_FIELD

// The first 16 of the 64 lower-case hex digits of SHA-256 over the compact JSON text of
// {"uuid": uuid, "criteria": criteria in its written form}. Taken over the parsed criteria, so
// member order, unknown members, null versus absent and the order of class_counts in the
// request never change it. Cannot fail.
std::string generate_visual_search_hash(const std::string& uuid,
                                        const routes::visual_chunk_search::VisualChunkSearchCriteria& criteria);

// The handlers of the route table, each on the server's pooled store (ctx.state().db; a state
// without one answers 500 like a store that cannot be reached).
http::Response search_visual_chunks(http::RequestContext& ctx);
http::Response search_visual_chunks_by_class(http::RequestContext& ctx);
http::Response search_visual_chunks_by_density(http::RequestContext& ctx);
http::Response get_visual_chunk_stats(http::RequestContext& ctx);
http::Response search_visual_chunks_by_combination(http::RequestContext& ctx);

// The same five handlers under `base` ("/api/v1/search/visual" in the route table) with their
// stores from `open_store`: for servers whose store lives elsewhere than the settings say
// (tests on a schema of their own, or a store that cannot be reached).
http::RouteSet visual_search_routes(server::StoreOpener open_store, const std::string& base);

}  // namespace quorvane::api::routes::visual_search
