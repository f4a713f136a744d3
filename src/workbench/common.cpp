#include "workbench/common.hpp"

#include <cstdio>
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

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once: a long-running command's lines must show while it runs, also when
    // standard output is a pipe.
    std::fflush(stdout);
}

}  // namespace quorvane::workbench
