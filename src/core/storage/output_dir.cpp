#include "core/storage/output_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/storage/file_manager.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quorvane::core::storage {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::size_t kDateLength = 8;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// The path as messages show it: in double quotes, with escapes.
std::string quoted(const fs::path& path) { return fmt::format("{:?}", path.string()); }

[[noreturn]] void throw_os(int code) { throw Error(std::strerror(code)); }

std::string read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os(errno);
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            throw_os(code);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

fs::path checksum_path_of(const fs::path& backup) {
    fs::path name = backup.filename();
    return backup.parent_path() / (name.string() + std::string(OutputDir::kChecksumSuffix));
}

void create_directory_tree(const fs::path& dir, const char* context) {
    // An empty setting names the working directory, which exists.
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).with_context(fmt::format("{}: {}", context, quoted(dir)));
}

// The first `count` characters of `text` (valid UTF-8), or nullopt when it holds fewer.
std::optional<std::string> leading_characters(std::string_view text, std::size_t count) {
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (bytes >= text.size()) return std::nullopt;
        std::size_t n = text::well_formed_length(text.data() + bytes, text.data() + text.size());
        bytes += n == 0 ? 1 : n;
    }
    return std::string(text.substr(0, bytes));
}

// The backups of `dir` in the directory's order (see list_backups).
std::vector<BackupInfo> scan_backups(const fs::path& dir) {
    std::vector<BackupInfo> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw Error(ec.message());
        // Not followed: a link in the backup directory is none of our backups.
        fs::file_status st = it->symlink_status(ec);
        if (ec) {
            // Gone since the directory was read (another cleanup): nothing to list.
            if (ec == std::errc::no_such_file_or_directory) continue;
            throw Error(ec.message());
        }
        if (!fs::is_regular_file(st)) continue;
        std::string name = text::to_utf8_lossy(it->path().filename().string());
        std::string_view view(name);
        if (!view.starts_with(OutputDir::kBackupPrefix) ||
            view.ends_with(OutputDir::kChecksumSuffix)) {
            continue;
        }
        // A name too short to hold a date is no backup of ours.
        auto date = leading_characters(view.substr(OutputDir::kBackupPrefix.size()), kDateLength);
        if (!date) continue;
        found.push_back(BackupInfo{name, *date, it->path()});
    }
    if (ec) throw Error(ec.message());
    return found;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Local midnight at the start of the day written as eight digits YYYYMMDD, or nullopt when
// they are no valid date or that midnight cannot be computed.
std::optional<std::time_t> local_midnight(std::string_view date) {
    if (date.size() != kDateLength) return std::nullopt;
    for (char c : date) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    auto number = [&](std::size_t from, std::size_t len) {
        int v = 0;
        for (std::size_t i = from; i < from + len; ++i) v = v * 10 + (date[i] - '0');
        return v;
    };
    int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    int last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > last) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    // mktime leaves tm_wday alone only when it fails; -1 is also a valid time_t.
    tm.tm_wday = -1;
    std::time_t t = std::mktime(&tm);
    if (tm.tm_wday == -1) return std::nullopt;
    return t;
}

std::int64_t whole_seconds(system_clock::time_point at) {
    return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw Error("Failed to compute MD5 digest");
    }
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

std::string get_timestamp(system_clock::time_point at) {
    std::time_t t = static_cast<std::time_t>(whole_seconds(at));
    // localtime_r need not read TZ again by itself; mktime (cleanup) does.
    ::tzset();
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        throw Error(fmt::format("Local time of {} seconds cannot be computed", whole_seconds(at)));
    }
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900LL, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string get_timestamp() { return get_timestamp(system_clock::now()); }

fs::path default_backup_dir() {
    // The running user's home, as for the output directory of the settings table, so a fresh
    // account can make backups without set-up.
    if (auto home = config::read_env("HOME"); home && !home->empty()) {
        return fs::path(*home) / "quorvane" / "backups";
    }
    return "/Users/quorvane/quorvane/backups";
}

OutputDir OutputDir::create(Clock clock) {
    std::string base = config::parse::text(config::read_env("QUORVANE_OUTPUT_DIR"), "./output");
    std::string backup =
        config::parse::text(config::read_env("QUORVANE_BACKUP_DIR"), default_backup_dir().string());
    // Exactly "true": "TRUE", "1" and "yes" leave backups off.
    bool enabled = config::parse::text(config::read_env("QUORVANE_BACKUP_ENABLED"), "") == "true";
    return OutputDir(std::move(base), std::move(backup), enabled, std::move(clock));
}

OutputDir::OutputDir(fs::path base_path, fs::path backup_dir, bool backup_enabled, Clock clock)
    : base_path_(std::move(base_path)),
      backup_dir_(std::move(backup_dir)),
      backup_enabled_(backup_enabled),
      clock_(std::move(clock)) {}

system_clock::time_point OutputDir::now() const {
    return clock_ ? clock_() : system_clock::now();
}

void OutputDir::ensure_dir() const {
    create_directory_tree(base_path_, "Failed to create output directory");
    if (backup_enabled_) create_directory_tree(backup_dir_, "Failed to create backup directory");
}

fs::path OutputDir::get_output_path(std::string_view uuid, std::string_view file_type) const {
    return base_path_ / fmt::format("{}.{}", uuid, file_type);
}

std::optional<fs::path> OutputDir::get_backup_path(std::string_view uuid,
                                                   std::string_view file_type) const {
    if (!backup_enabled_) return std::nullopt;
    return backup_dir_ /
           fmt::format("{}{}_{}.{}", kBackupPrefix, get_timestamp(now()), uuid, file_type);
}

std::optional<fs::path> OutputDir::backup_file(std::string_view uuid,
                                               std::string_view file_type) const {
    if (!backup_enabled_) return std::nullopt;
    fs::path output = get_output_path(uuid, file_type);
    if (!exists_quietly(output)) return std::nullopt;
    fs::path backup = *get_backup_path(uuid, file_type);
    // Read once: the copy and its digest come from the same bytes, so a result rewritten
    // meanwhile cannot leave a backup that never verifies.
    std::string bytes = with_context("Failed to backup file to: " + quoted(backup), [&] {
        std::string content = read_file(output);
        write_file_atomically(backup, content);
        return content;
    });
    std::string line = fmt::format("{}  {}\n", md5_hex(bytes),
                                   text::to_utf8_lossy(backup.filename().string()));
    write_file_atomically(checksum_path_of(backup), line);
    return backup;
}

std::vector<BackupInfo> OutputDir::list_backups() const {
    if (!exists_quietly(backup_dir_)) return {};
    std::vector<BackupInfo> backups = scan_backups(backup_dir_);
    std::stable_sort(backups.begin(), backups.end(),
                     [](const BackupInfo& a, const BackupInfo& b) { return a.date > b.date; });
    return backups;
}

BackupCheck OutputDir::check_backup(const fs::path& backup) const {
    fs::path checksum = checksum_path_of(backup);
    if (!exists_quietly(checksum)) return BackupCheck::MissingChecksum;
    std::string line = read_file(checksum);
    if (!text::is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    std::string_view expected = text::first_word(line);
    std::string actual = md5_hex(read_file(backup));
    return expected == actual ? BackupCheck::Verified : BackupCheck::Mismatch;
}

bool OutputDir::verify_backup(const fs::path& backup) const {
    return check_backup(backup) == BackupCheck::Verified;
}

std::uint32_t OutputDir::cleanup_old_backups(std::uint32_t days) const {
    if (!backup_enabled_ || !exists_quietly(backup_dir_)) return 0;
    std::int64_t cutoff = 0;
    // A cutoff before the earliest representable instant deletes nothing.
    if (__builtin_sub_overflow(whole_seconds(now()),
                               static_cast<std::int64_t>(days) * kSecondsPerDay, &cutoff)) {
        return 0;
    }
    // The whole directory is read first, so deleting cannot disturb the listing.
    std::vector<BackupInfo> candidates = scan_backups(backup_dir_);
    std::uint32_t deleted = 0;
    for (const BackupInfo& backup : candidates) {
        auto midnight = local_midnight(backup.date);
        if (!midnight || static_cast<std::int64_t>(*midnight) >= cutoff) continue;
        std::error_code ec;
        bool removed = fs::remove(backup.path, ec);
        if (ec) throw Error(ec.message());
        // Gone already (another cleanup): not ours to count.
        if (!removed) continue;
        ++deleted;
        fs::path checksum = checksum_path_of(backup.path);
        fs::remove(checksum, ec);  // a checksum file that stays behind harms nothing
    }
    return deleted;
}

}  // namespace quorvane::core::storage
