#include "core/storage/file_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::core::storage {

namespace {

[[noreturn]] void throw_os(int code) { throw Error(std::strerror(code)); }

// A name for the temporary file that no other writer (thread or process) picks.
std::string temporary_name(const std::filesystem::path& final_name) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.{}-{}-{:x}.tmp", final_name.filename().string(), ::getpid(),
                       counter.fetch_add(1), rng() & 0xffffffffu);
}

}  // namespace

bool is_result_type(std::string_view type) noexcept {
    if (type.empty()) return false;
    for (char c : type) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

FileManager::FileManager(std::filesystem::path base) : base_(std::move(base)) {}

std::filesystem::path FileManager::get_json_path(std::string_view uuid, std::string_view type) const {
    const std::string folded = normalize_video_uuid(uuid);
    if (!is_result_type(type)) {
        throw Error(fmt::format(
            "Invalid result type {:?}: expected letters, digits, '_' or '-'", type));
    }
    std::string name = fmt::format("{}.{}.json", folded, type);
    return base_.empty() ? std::filesystem::path(name) : base_ / name;
}

namespace {

// Writes all of `data` to `fd`; false with errno set when a write fails (a full disk included).
bool write_all(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A temporary file beside `path`, filled by `fill` (which returns false with errno set on a
// failed write), flushed and closed. Returns its path; on any failure removes it and throws.
template <typename Fill>
std::filesystem::path write_temporary(const std::filesystem::path& path, Fill&& fill) {
    std::filesystem::path tmp = path.parent_path() / temporary_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_os(errno);
    int code = fill(fd) ? 0 : errno;
    // Flushed before the file takes its name, so a crash cannot leave the name on an empty file.
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    // Closed whatever happened, so a failure does not leak the descriptor.
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
        ::unlink(tmp.c_str());
        throw_os(code);
    }
    return tmp;
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path tmp =
        write_temporary(path, [&](int fd) { return write_all(fd, content.data(), content.size()); });
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(tmp.c_str());
        throw_os(code);
    }
}

void copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_os(errno);
    std::filesystem::path tmp;
    try {
        tmp = write_temporary(to, [&](int fd) {
            char buf[1 << 16];
            for (;;) {
                ssize_t n = ::read(in, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
                if (n == 0) return true;
                if (!write_all(fd, buf, static_cast<std::size_t>(n))) return false;
            }
        });
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    // A link, not a rename: it fails when the name is taken, so an existing file is never replaced.
    int code = ::link(tmp.c_str(), to.c_str()) != 0 ? errno : 0;
    ::unlink(tmp.c_str());
    if (code != 0) throw_os(code);
}

std::filesystem::path FileManager::save_json(std::string_view uuid, std::string_view type,
                                             std::string_view content) const {
    std::filesystem::path path = get_json_path(uuid, type);
    std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw Error(ec.message());
    }
    write_file_atomically(path, content);
    return path;
}

}  // namespace quorvane::core::storage
