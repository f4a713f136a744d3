#pragma once

// The workbench's `backup ACTION [DAYS]` command: lists, verifies and prunes the dated backups
// of module results (see output_dir.hpp). It touches only the local file system.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "core/storage/output_dir.hpp"

namespace quorvane::core::storage {

// Builds an OutputDir from the settings (OutputDir::create) and runs the command on it.
int run_backup_command(std::string_view action, std::optional<std::uint32_t> days,
                       std::ostream& out);

// Runs the command on `dir`, writing its report to `out`:
//   ensure_dir, then "\n📁 Backup directory: \"…\"\n" for every action, then
//   "list"     the backups, newest date first, and "\nTotal: N backup(s)\n";
//   "cleanup"  deletes the backups older than `days` (30 when absent) and says how many;
//   "verify"   one "  ✓ name", "  ✗ name (checksum mismatch)", "  ✗ name (missing checksum)"
//              or "  ✗ name (error)" line per backup, then "\nVerified: N OK, M failed\n";
//   anything else (compared exactly: "LIST" too) names the three actions.
// `days` counts only for "cleanup". Returns 0, the exit status of a run that did its work (an
// unknown action included). Throws quorvane::Error, after the lines already written, when the
// directories cannot be made, the backups not listed or the cleanup fails; the caller prints it
// and ends with status 1. A backup that cannot be verified is a failed line, not an error.
int run_backup_command(const OutputDir& dir, std::string_view action,
                       std::optional<std::uint32_t> days, std::ostream& out);

}  // namespace quorvane::core::storage
