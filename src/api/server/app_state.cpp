/*
 * Picks how a request gets its own store or Redis client: the opener kept in the state when one is
 * set, else the default.
 */
#include "api/server/app_state.hpp"

#include "core/db/postgres_db.hpp"

namespace quorvane::api::server {

std::shared_ptr<core::db::PostgresDb> request_store(const AppState& state) {
    return state.open_request_store ? state.open_request_store() : core::db::PostgresDb::init();
}

core::db::RedisClient request_redis(const AppState& state) {
    return state.open_request_redis ? state.open_request_redis() : core::db::RedisClient();
}

}  // namespace quorvane::api::server
