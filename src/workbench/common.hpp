#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "core/db/store_opener.hpp"
#include "core/error_report.hpp"

// What the workbench command handlers of this folder share: how they open a store, how a
// handler's outcome becomes an exit status, and how the program's commands print and end.
namespace quorvane::workbench {

// The handlers open their stores through an opener (tests hand in one on a test schema) and
// turn their outcome into an exit status with core::exit_status_of.
using core::db::StoreOpener;
using core::exit_status_of;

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
