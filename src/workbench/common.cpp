#include "workbench/common.hpp"

#include <exception>
#include <ostream>

#include "core/db/database.hpp"
#include "core/db/postgres_db.hpp"

namespace quorvane::workbench {

StoreOpener default_store_opener() {
    return [] { return core::db::init<core::db::PostgresDb>(); };
}

int exit_status_of(std::ostream& err, const std::function<void()>& handler) {
    try {
        handler();
        return 0;
    } catch (const std::exception& e) {
        err << "Error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace quorvane::workbench
