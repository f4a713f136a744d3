#pragma once

// The workbench's output directory, where the `process` command writes "{uuid}.{type}" result
// files, and its backup directory, where a dated copy of each result is kept beside a checksum
// file:
//
//   quorvane_data_YYYYMMDD_HHMMSS_{uuid}.{type}           the copy (local wall-clock time)
//   quorvane_data_YYYYMMDD_HHMMSS_{uuid}.{type}.sha256    "{md5 hex}  {copy's name}\n"
//
// The checksum files hold an MD5 digest (32 lower-case hex digits) although their suffix says
// ".sha256": backups made earlier and their verification rely on exactly this format.
//
// Settings, read from the environment at each OutputDir::create (nothing is cached; a variable
// that is unset or not valid UTF-8 takes its default):
//   QUORVANE_OUTPUT_DIR      the output directory, default "./output"
//   QUORVANE_BACKUP_ENABLED  backups are made and pruned only when this is exactly "true"
//   QUORVANE_BACKUP_DIR      the backup directory, default "$HOME/quorvane/backups"
//
// An OutputDir is an immutable value holding no open handle; a caller that wants changed
// settings builds a new one. It is safe to share between threads, but two backups of the same
// UUID and type within one second share a name, and the later replaces the earlier.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::storage {

// The source of "now"; tests give a fixed instant. Local time is the process's zone (TZ).
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One listed backup.
struct BackupInfo {
    std::string file_name;       // the name, without directory (invalid UTF-8 replaced)
    std::string date;            // the eight characters after "quorvane_data_": YYYYMMDD
    std::filesystem::path path;  // the full path

    bool operator==(const BackupInfo&) const = default;
};

// What verification found for one backup.
enum class BackupCheck {
    Verified,         // the checksum file's digest is the backup's MD5
    Mismatch,         // the checksum file holds another digest (or none)
    MissingChecksum,  // there is no checksum file
};

class OutputDir {
public:
    static constexpr std::string_view kBackupPrefix = "quorvane_data_";
    static constexpr std::string_view kChecksumSuffix = ".sha256";

    // Reads the three settings now. Never fails.
    static OutputDir create(Clock clock = {});

    // The given directories; an empty clock means the system clock.
    OutputDir(std::filesystem::path base_path, std::filesystem::path backup_dir,
              bool backup_enabled, Clock clock = {});

    // Creates the output directory with every missing parent, then the backup directory the
    // same way when backups are enabled; existing directories are fine. Throws quorvane::Error
    // "Failed to create output directory: \"…\"" or "Failed to create backup directory: \"…\""
    // over the operating system's message.
    void ensure_dir() const;

    const std::filesystem::path& get_base_path() const noexcept { return base_path_; }
    const std::filesystem::path& get_backup_dir() const noexcept { return backup_dir_; }
    bool backup_enabled() const noexcept { return backup_enabled_; }

    // The output directory joined with "{uuid}.{file_type}" ("asr.json" gives "U.asr.json").
    // The disk is not looked at.
    std::filesystem::path get_output_path(std::string_view uuid, std::string_view file_type) const;

    // nullopt when backups are disabled, else the backup directory joined with
    // "quorvane_data_{timestamp}_{uuid}.{file_type}" for the clock's current local time.
    std::optional<std::filesystem::path> get_backup_path(std::string_view uuid,
                                                         std::string_view file_type) const;

    // Backs up the output file of that UUID and type: nullopt (nothing written) when backups
    // are disabled or nothing exists at the output path, else the new backup's path. The
    // output file is read once; those bytes are written to the backup (through a temporary
    // file and a rename, replacing a backup of that name) and digested for the checksum file,
    // so the checksum always describes the copy even when the result is rewritten meanwhile.
    // The backup directory is not created here. Throws quorvane::Error: "Failed to backup file
    // to: \"…\"" over the cause when the output cannot be read or the copy not written; the
    // bare write error when the checksum file cannot be written (the copy then stays and
    // verifies as missing its checksum).
    std::optional<std::filesystem::path> backup_file(std::string_view uuid,
                                                     std::string_view file_type) const;

    // The backups in the backup directory, newest date first (a stable sort, so one day's
    // backups keep the directory's order): regular files whose name starts with
    // "quorvane_data_", holds at least eight characters after it and does not end with
    // ".sha256". Empty when the directory does not exist, whether backups are enabled or not.
    // Throws quorvane::Error with the operating system's message when the directory or one of
    // its entries cannot be read.
    std::vector<BackupInfo> list_backups() const;

    // Compares the first white-space-separated word of the checksum file (the backup's name
    // plus ".sha256", same directory) with the backup's MD5 as 32 lower-case hex digits, exactly.
    // Throws quorvane::Error when the checksum file (which must be UTF-8 text) or the backup
    // cannot be read.
    BackupCheck check_backup(const std::filesystem::path& backup) const;

    // True when check_backup says Verified. Throws as check_backup does.
    bool verify_backup(const std::filesystem::path& backup) const;

    // Deletes the backups whose local date's midnight lies strictly before now minus `days`
    // days of 24 hours, each with its checksum file (a failure to delete that is ignored), and
    // returns how many backups (not checksum files) it deleted. Candidates are the files
    // list_backups would list whose date characters form a valid date; others are left alone.
    // Returns 0 when backups are disabled, the backup directory does not exist, or the cutoff
    // cannot be represented. Throws quorvane::Error with the operating system's message when the
    // directory cannot be read or a backup cannot be deleted (those deleted before stay deleted).
    std::uint32_t cleanup_old_backups(std::uint32_t days) const;

private:
    std::chrono::system_clock::time_point now() const;

    std::filesystem::path base_path_;
    std::filesystem::path backup_dir_;
    bool backup_enabled_;
    Clock clock_;
};

// The time stamp of a backup name for the current local time: "YYYYMMDD_HHMMSS" (the year
// zero-padded to at least four digits, the rest to two). Throws quorvane::Error when the local
// time cannot be computed.
std::string get_timestamp();
// The same for the instant `at` (whole seconds, rounded down).
std::string get_timestamp(std::chrono::system_clock::time_point at);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits. Throws quorvane::Error when
// the digest cannot be computed.
std::string md5_hex(std::string_view bytes);

// The built-in backup directory: "$HOME/quorvane/backups", or
// "/Users/quorvane/quorvane/backups" when HOME is unset or empty.
std::filesystem::path default_backup_dir();

}  // namespace quorvane::core::storage
