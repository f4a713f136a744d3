/*
 * Serves five POST endpoints that search or summarise visual chunks. A handler reads its JSON body
 * first, outside any try block, so the reader's own error answers are not turned into 500. The
 * criteria search then asks the Mongo cache, which opens a store and queries it only when it has
 * to fetch; the other four go through with_store on every call. Handlers take the store opener as
 * a parameter, so the same code runs on the server's pooled store through the functions that take
 * only a context, or on a caller's opener through visual_search_routes.
 */
#include "api/routes/visual_search.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "api/server/app_state.hpp"
#include "core/cache/keys.hpp"
#include "core/cache/mongo_cache.hpp"
#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/hash/sha256.hpp"
#include "core/json/io.hpp"

namespace quorvane::api::routes::visual_search {

namespace vcs = routes::visual_chunk_search;
using core::chunk::Chunk;

namespace {

constexpr const char* kVisualSearchCategory = "visual_search";

// The cached value of a criteria search: the list of chunks in their record form. Decoding
// goes through the strict chunk reader, so an entry that no longer reads as chunks throws
// inside the cache's own decoding and counts as a miss there.
struct CachedChunks {
    std::vector<Chunk> chunks;
};

// nlohmann finds this and from_json by argument-dependent lookup, so both must stay in the
// namespace of CachedChunks. The list is written without a wrapping object and read back in that
// same shape; change the two together.
[[maybe_unused]] void to_json(nlohmann::json& out, const CachedChunks& value) {
    out = nlohmann::json(core::json::to_value(value.chunks));
}

[[maybe_unused]] void from_json(const nlohmann::json& in, CachedChunks& value) {
    // The strict reader takes text, so the parsed value is written out again and read a second
    // time.
    value.chunks = core::json::from_string<std::vector<Chunk>>(in.dump());
}

http::Response search_reply(std::vector<Chunk> chunks) {
    VisualChunkSearchResponse reply;
    // Counted before the move below, which empties the vector: three chunks must give 3, not 0.
    reply.total = chunks.size();
    reply.chunks = std::move(chunks);
    return http::json_response(reply);
}

// The request's own store, or nullopt when it cannot be opened (the caller answers 500).
std::shared_ptr<const core::db::PostgresDb> try_open(const server::StoreOpener& open_store) noexcept {
    // The function is noexcept, so an opener may throw only types derived from std::exception;
    // anything else would terminate the process.
    try {
        return open_store();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Steps shared by the three filtered searches and the statistics: open the store (500 without
// a log line when that fails), run the query (500 logged under `failure` when it fails).
template <typename Query>
http::Response with_store(const server::StoreOpener& open_store, const char* failure, Query&& query) {
    // This local keeps the store alive until the query returns, since the query gets only a
    // reference. An opener that returns null ends in the same 500 as one that throws.
    auto store = try_open(open_store);
    if (!store) return http::empty_response(500);
    try {
        return query(*store);
    } catch (const std::exception& e) {
        spdlog::error("{}: {}", failure, e.what());
        return http::empty_response(500);
    }
}

http::Response handle_search(const server::StoreOpener& open_store, http::RequestContext& ctx) {
    const auto request = http::read_body<VisualChunkSearchRequest>(ctx);
    const auto& cache = ctx.state().mongo_cache;
    const std::string key =
        core::cache::keys::visual_search(request.uuid, generate_visual_search_hash(request.uuid, request.criteria));
    try {
        // The lambda runs when the cache needs a fresh value. Each step rethrows under its own
        // prefix, so the single log line below can tell a store that did not open from a query
        // that failed.
        CachedChunks found = cache.get_or_fetch(key, cache.ttl_visual_search(), kVisualSearchCategory, [&] {
            std::shared_ptr<const core::db::PostgresDb> store;
            try {
                store = open_store();
            } catch (const std::exception& e) {
                throw Error(std::string("PG init failed: ") + e.what());
            }
            try {
                return CachedChunks{vcs::search_visual_chunks(*store, request.uuid, request.criteria)};
            } catch (const std::exception& e) {
                throw Error(std::string("Visual search failed: ") + e.what());
            }
        });
        return search_reply(std::move(found.chunks));
    } catch (const std::exception& e) {
        spdlog::error("Visual chunk search failed: {}", e.what());
        return http::empty_response(500);
    }
}

http::Response handle_stats(const server::StoreOpener& open_store, http::RequestContext& ctx) {
    auto request = http::read_body<VisualChunkStatsRequest>(ctx);
    return with_store(open_store, "Get visual chunk stats failed", [&](const core::db::PostgresDb& store) {
        VisualChunkStatsResponse reply;
        reply.stats = vcs::get_visual_chunk_statistics(store, request.uuid);
        // Moved only after the query above has read it; swapping the two lines would query with a
        // moved-from string.
        reply.uuid = std::move(request.uuid);
        return http::json_response(reply);
    });
}

http::Response handle_by_class(const server::StoreOpener& open_store, http::RequestContext& ctx) {
    const auto request = http::read_body<VisualChunkSearchByClassRequest>(ctx);
    return with_store(open_store, "Visual chunk search by class failed", [&](const core::db::PostgresDb& store) {
        return search_reply(vcs::search_visual_chunks_by_class(store, request.uuid, request.object_class,
                                                               request.min_count, request.max_count));
    });
}

http::Response handle_by_density(const server::StoreOpener& open_store, http::RequestContext& ctx) {
    const auto request = http::read_body<VisualChunkSearchByDensityRequest>(ctx);
    return with_store(open_store, "Visual chunk search by density failed", [&](const core::db::PostgresDb& store) {
        return search_reply(
            vcs::search_visual_chunks_by_density(store, request.uuid, request.min_density, request.max_density));
    });
}

http::Response handle_by_combination(const server::StoreOpener& open_store, http::RequestContext& ctx) {
    const auto request = http::read_body<VisualChunkSearchByCombinationRequest>(ctx);
    return with_store(open_store, "Visual chunk search by combination failed", [&](const core::db::PostgresDb& store) {
        return search_reply(vcs::search_visual_chunks_by_combination(store, request.uuid, request.combination));
    });
}

// The server's pooled store: no request opens a connection pool of its own.
server::StoreOpener state_store(const http::RequestContext& ctx) {
    // The opener holds a reference to ctx, so it must not outlive the request; the callers pass it
    // as a temporary that lives until their handler returns.
    return [&ctx] {
        // Throws instead of returning null because handle_search dereferences the store without
        // testing it.
        if (!ctx.state().db) throw Error("The server holds no database store");
        return ctx.state().db;
    };
}

}  // namespace

std::string generate_visual_search_hash(const std::string& uuid, const vcs::VisualChunkSearchCriteria& criteria) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so uuid comes first in the hashed text each time. A
    // change to this layout changes the keys, and entries stored under the old ones are no longer
    // found.
    document["uuid"] = core::json::to_value(uuid);
    document["criteria"] = core::json::to_value(criteria);
    const std::string text = core::json::compact_text(document);
    return core::hash::sha256_hex(text).substr(0, 16);
}

http::Response search_visual_chunks(http::RequestContext& ctx) { return handle_search(state_store(ctx), ctx); }
http::Response search_visual_chunks_by_class(http::RequestContext& ctx) {
    return handle_by_class(state_store(ctx), ctx);
}
http::Response search_visual_chunks_by_density(http::RequestContext& ctx) {
    return handle_by_density(state_store(ctx), ctx);
}
http::Response get_visual_chunk_stats(http::RequestContext& ctx) { return handle_stats(state_store(ctx), ctx); }
http::Response search_visual_chunks_by_combination(http::RequestContext& ctx) {
    return handle_by_combination(state_store(ctx), ctx);
}

http::RouteSet visual_search_routes(server::StoreOpener open_store, const std::string& base) {
    auto bind = [open_store](http::Response (*handler)(const server::StoreOpener&, http::RequestContext&)) {
        // Each route owns a copy of the opener and a plain function pointer, so nothing refers to
        // this call's locals once it returns.
        return [open_store, handler](http::RequestContext& ctx) { return handler(open_store, ctx); };
    };
    // The base is joined as given: "/v" yields "/v/class", while "/v/" would yield "/v//class".
    return {
        http::post(base, bind(handle_search)),
        http::post(base + "/class", bind(handle_by_class)),
        http::post(base + "/density", bind(handle_by_density)),
        http::post(base + "/stats", bind(handle_stats)),
        http::post(base + "/combination", bind(handle_by_combination)),
    };
}

}  // namespace quorvane::api::routes::visual_search
