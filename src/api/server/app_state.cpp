#include "api/server/app_state.hpp"

#include "core/db/postgres_db.hpp"

namespace quorvane::api::server {

std::shared_ptr<core::db::PostgresDb> request_store(const AppState& state) {
    return state.open_request_store ? state.open_request_store() : core::db::PostgresDb::init();
}

}  // namespace quorvane::api::server
