#pragma once

#include <functional>
#include <memory>

namespace quorvane::core::db {

class PostgresDb;

// Opens a new store each time it is called; throws what opening throws. Commands and routes
// take one where they open a store, so tests can hand in a store on a test schema.
using StoreOpener = std::function<std::shared_ptr<PostgresDb>()>;

// A new store from the DATABASE_URL setting at each call (init<PostgresDb>).
StoreOpener store_from_env();

}  // namespace quorvane::core::db
