#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// What the workbench command handlers of this folder share: how they open a store and how a
// handler's outcome becomes an exit status.
namespace quorvane::workbench {

// Opens a new store each time it is called; throws what opening throws. The handlers call it
// where they open a store (register opens two), so tests can hand in a store on a test schema.
using StoreOpener = std::function<std::shared_ptr<core::db::PostgresDb>()>;

// Database::init for PostgresDb: a new store from the DATABASE_URL setting.
StoreOpener default_store_opener();

// Runs `handler`; returns 0 when it returns, 1 when it throws, after writing "Error: " and the
// error's message (its context chain joined) and a line feed to `err`.
int exit_status_of(std::ostream& err, const std::function<void()>& handler);

}  // namespace quorvane::workbench
