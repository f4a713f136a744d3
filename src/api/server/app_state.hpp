#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/cache/mongo_cache.hpp"
#include "core/cache/redis_cache.hpp"
#include "core/db/store_opener.hpp"

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db
namespace quorvane::core::embedding {
class Embedder;
}  // namespace quorvane::core::embedding

namespace quorvane::api::server {

class VideoPaths;   // api/server/video_paths.hpp
class HealthCache;  // api/server/health_cache.hpp

// A health cache with the REDIS_CACHE_TTL_HEALTH lifetime (api/server/health_cache.cpp).
std::shared_ptr<HealthCache> make_health_cache();

// The model of the state's embedder.
inline constexpr const char* kEmbeddingModel = "nomic-embed-text-v2-moe:latest";

// The state of the API-key layer: a handle on the same store as AppState::db. Copies share it.
struct ApiState {
    std::shared_ptr<core::db::PostgresDb> db;
};

// Opens a new store of its own (a new connection pool) for a handler that uses one per request
// and drops it with the answer. Throws the store's opening error.
using core::db::StoreOpener;

// Makes a new Redis client (its URL parsed, nothing opened) for a handler that uses one per
// call. Throws the client's error when the URL cannot be used.
using RedisOpener = std::function<core::db::RedisClient()>;

// The state every handler may take (RequestContext::state()). Built once by start_server and
// never changed afterwards; every member is a handle or a value that is safe to use from any
// number of threads at once, so handlers share one instance read-only (a handler that needs a
// copy of its own may copy it: copies share the store, the embedder and both caches).
struct AppState {
    std::shared_ptr<core::db::PostgresDb> db;
    std::shared_ptr<core::embedding::Embedder> embedder;  // held for handlers; none uses it yet
    std::string embedding_model;                          // kEmbeddingModel
    core::cache::MongoCache mongo_cache;
    core::cache::RedisCache redis_cache;
    ApiState api_state;
    // How the handlers that open a store per request open it: build_app_state sets it to the
    // database URL and schema the server started with, which for the process settings is
    // PostgresDb::init (tests point it at their own schema). Empty: PostgresDb::init.
    StoreOpener open_request_store;
    // How the handlers that make a Redis client per call make it: build_app_state sets it to
    // the Redis URL the server started with. Empty: RedisClient() (the REDIS_URL setting).
    RedisOpener open_request_redis;
    // The media routes' kept video paths, live while their change listener runs (build_app_state
    // starts it on the store's pool). Null: every lookup reads the database.
    std::shared_ptr<VideoPaths> video_paths;
    // GET /health's verdict between probe rounds; copies share it. Null: every call probes.
    std::shared_ptr<HealthCache> health_cache = make_health_cache();
};

// A new store for one request: state.open_request_store(), or PostgresDb::init() when that is
// empty. Throws the store's opening error.
std::shared_ptr<core::db::PostgresDb> request_store(const AppState& state);

// A new Redis client for one call: state.open_request_redis(), or RedisClient() when that is
// empty. Throws as RedisOpener does.
core::db::RedisClient request_redis(const AppState& state);

}  // namespace quorvane::api::server
