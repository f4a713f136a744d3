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

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path dir = path.parent_path();
    std::filesystem::path tmp = dir / temporary_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_os(errno);
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw_os(code);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, so a crash cannot leave the final name holding an empty file.
    int code = ::fsync(fd) != 0 ? errno : 0;
    // Closed whatever fsync said, so a failed flush does not leak the descriptor.
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
        ::unlink(tmp.c_str());
        throw_os(code);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(tmp.c_str());
        throw_os(code);
    }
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
