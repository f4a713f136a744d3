#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "workbench/common.hpp"

// The workbench's `status` command: the storage status report, a framed table with one row per
// registered video marking where its data lives, then a legend. Reads PostgreSQL only.
namespace quorvane::workbench {

// Prints the report for the video `uuid`, or for every video (highest row id first, at most
// 10000) when it is absent. Per row: the file name (a long one shortened to its end, cut at a
// character boundary), then a mark each for the video file, the JSON files, chunks (sentence
// and time-based) in PostgreSQL, two columns not tracked, vectors in PostgreSQL (all, some:
// fewer vectors than chunks, or none) and vectors in Qdrant. A failing count counts 0 and the
// row is printed. Throws what `open_store` throws, DatabaseError when the video or the list
// cannot be read, and quorvane::Error naming the UUID (before anything is printed) when it
// names no video.
void status_command(const std::optional<std::string>& uuid, std::ostream& out,
                    const StoreOpener& open_store = core::db::store_from_env());

// status_command as an exit status: 0, or 1 after the error line of exit_status_of on `err`.
int run_status(const std::optional<std::string>& uuid, std::ostream& out, std::ostream& err,
               const StoreOpener& open_store = core::db::store_from_env());

}  // namespace quorvane::workbench
