/*
 * Defers opening the store: init<PostgresDb> runs only when the returned callable is invoked.
 */
#include "core/db/store_opener.hpp"

#include "core/db/database.hpp"
#include "core/db/postgres_db.hpp"

namespace quorvane::core::db {

StoreOpener store_from_env() {
    return [] { return init<PostgresDb>(); };
}

}  // namespace quorvane::core::db
