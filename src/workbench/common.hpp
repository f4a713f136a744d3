#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// What the workbench command handlers of this folder share: how they open a store, how a
// handler's outcome becomes an exit status, and how the program's commands print and end.
namespace quorvane::workbench {

// Opens a new store each time it is called; throws what opening throws. The handlers call it
// where they open a store (register opens two), so tests can hand in a store on a test schema.
using StoreOpener = std::function<std::shared_ptr<core::db::PostgresDb>()>;

// Database::init for PostgresDb: a new store from the DATABASE_URL setting.
StoreOpener default_store_opener();

// Runs `handler`; returns 0 when it returns, 1 when it throws, after writing one error line
// with the error's message (its context chain joined) to `err`.
int exit_status_of(std::ostream& err, const std::function<void()>& handler);

// Thrown by a command that ends the program with `status` and nothing more to report (an
// interrupted run: 130). Not an error: the program prints nothing for it.
class ExitStatus {
public:
    explicit ExitStatus(int status) noexcept : status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Writes `line` and a line feed to standard output and flushes it.
void print_line(std::string_view line);

}  // namespace quorvane::workbench
