/*
 * Runs one backup action against an OutputDir and prints the report to a stream. The directories
 * are made and the backup directory printed before the action is compared, then one of three
 * helpers does the work. Errors from OutputDir pass through to the caller, except inside verify(),
 * where each backup's error becomes a line of the report.
 */
#include "core/storage/backup_command.hpp"

#include <ostream>

#include <fmt/format.h>

#include "core/error.hpp"

namespace quorvane::core::storage {

namespace {

constexpr std::uint32_t kDefaultCleanupDays = 30;

void list(const OutputDir& dir, std::ostream& out) {
    std::vector<BackupInfo> backups = dir.list_backups();
    out << "\n📦 Available backups:\n";
    if (backups.empty()) out << "  (no backups found)\n";
    for (const BackupInfo& b : backups) out << fmt::format("  - {}\n", b.file_name);
    out << fmt::format("\nTotal: {} backup(s)\n", backups.size());
}

// The deletion comes first, so when it throws no summary line is written. With backups disabled
// cleanup_old_backups() returns 0, and the line reports 0.
void cleanup(const OutputDir& dir, std::uint32_t days, std::ostream& out) {
    std::uint32_t deleted = dir.cleanup_old_backups(days);
    out << fmt::format("\n🗑️  Cleaned up {} old backup(s) (older than {} days)\n", deleted, days);
}

void verify(const OutputDir& dir, std::ostream& out) {
    out << "\n🔍 Verifying backups...\n";
    // Each check reads and hashes a whole backup, so the heading is pushed out before that work
    // starts.
    out.flush();
    std::vector<BackupInfo> backups = dir.list_backups();
    unsigned ok = 0, failed = 0;
    for (const BackupInfo& b : backups) {
        try {
            // Only Verified uses continue and so skips the shared ++failed below; the other cases
            // and the catch fall through to it. One good, one mismatched and one unreadable backup
            // give "1 OK, 2 failed".
            switch (dir.check_backup(b.path)) {
                case BackupCheck::Verified:
                    out << fmt::format("  ✓ {}\n", b.file_name);
                    ++ok;
                    continue;
                case BackupCheck::Mismatch:
                    out << fmt::format("  ✗ {} (checksum mismatch)\n", b.file_name);
                    break;
                case BackupCheck::MissingChecksum:
                    out << fmt::format("  ✗ {} (missing checksum)\n", b.file_name);
                    break;
            }
        } catch (const std::exception& e) {
            out << fmt::format("  ✗ {} ({})\n", b.file_name, e.what());
        }
        ++failed;
    }
    out << fmt::format("\nVerified: {} OK, {} failed\n", ok, failed);
}

}  // namespace

int run_backup_command(std::string_view action, std::optional<std::uint32_t> days,
                       std::ostream& out) {
    return run_backup_command(OutputDir::create(), action, days, out);
}

int run_backup_command(const OutputDir& dir, std::string_view action,
                       std::optional<std::uint32_t> days, std::ostream& out) {
    // Creates the backup directory only when backups are enabled; the output directory is made
    // either way.
    dir.ensure_dir();
    out << fmt::format("\n📁 Backup directory: {:?}\n", dir.get_backup_dir().string());
    if (action == "list") {
        list(dir, out);
    } else if (action == "cleanup") {
        // Only an absent value becomes 30. An explicit 0 stays 0 and puts the cutoff at the
        // present moment; as a backup's age counts from local midnight of its date, today's
        // backups are normally deleted too.
        cleanup(dir, days.value_or(kDefaultCleanupDays), out);
    } else if (action == "verify") {
        verify(dir, out);
    } else {
        out << fmt::format("\n⚠️  Unknown action: {}\n", action);
        out << "Available actions: list, cleanup, verify\n";
    }
    out.flush();
    return 0;
}

}  // namespace quorvane::core::storage
