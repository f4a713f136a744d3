#include "core/storage/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::core::storage {

namespace {

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
#if defined(O_PATH)
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The errors that say there is nothing at the path that may be served.
bool names_nothing(int code) {
    return code == ENOENT || code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG || code == ENXIO ||
           code == EXDEV;
}

[[noreturn]] void fail(const std::filesystem::path& path, int code) {
    throw StoredFileError(names_nothing(code), "Cannot open " + path.string() + ": " + std::strerror(code));
}

#if defined(__linux__)
// openat2 with every symbolic (and /proc magic) link refused; -1 with errno ENOSYS where the
// kernel (or a sandbox) does not offer it.
int open_no_symlinks(const char* path) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(kFileFlags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}
#endif

}  // namespace

// The same refusal by hand: each directory opened below the one before with O_NOFOLLOW, then
// the file. A link at any component fails with ELOOP or ENOTDIR.
int detail::open_by_walk(const std::string& path) {
    if (path.empty() || path.back() == '/') {
        errno = path.empty() ? ENOENT : ENOTDIR;
        return -1;
    }
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    int dir = ::open(path.front() == '/' ? "/" : ".", kDirFlags);
    if (dir < 0) return -1;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, std::string(parts[i]).c_str(), kDirFlags | O_NOFOLLOW);
        const int code = errno;
        ::close(dir);
        if (next < 0) {
            errno = code;
            return -1;
        }
        dir = next;
    }
    const int fd = ::openat(dir, std::string(parts.back()).c_str(), kFileFlags | O_NOFOLLOW);
    const int code = errno;
    ::close(dir);
    errno = code;
    return fd;
}

namespace {

int open_path(const std::string& path) {
#if defined(__linux__)
    const int fd = open_no_symlinks(path.c_str());
    // ENOSYS: an old kernel; EPERM: a sandbox that filters the call; E2BIG/EINVAL: a kernel
    // that knows the call but not these fields.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL)) return fd;
#endif
    return detail::open_by_walk(path);
}

}  // namespace

StoredFileError::StoredFileError(bool not_found, std::string message)
    : TypedError(std::move(message)), not_found_(not_found) {}

StoredFile StoredFile::open(const std::filesystem::path& path) {
    int fd = open_path(path.string());
    if (fd < 0) fail(path, errno);
    // A descriptor at 0, 1 or 2 (a server started with a standard stream closed) would be
    // replaced by the child's own streams.
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int code = errno;
        ::close(fd);
        if (moved < 0) fail(path, code);
        fd = moved;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        fail(path, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw StoredFileError(true, "Cannot open " + path.string() + ": not a regular file");
    }
    return StoredFile(fd, static_cast<std::uint64_t>(st.st_size));
}

StoredFile::StoredFile(StoredFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

StoredFile& StoredFile::operator=(StoredFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

StoredFile::~StoredFile() {
    if (fd_ >= 0) ::close(fd_);
}

int StoredFile::release() noexcept { return std::exchange(fd_, -1); }

std::string StoredFile::child_path() const { return "/dev/fd/" + std::to_string(fd_); }

}  // namespace quorvane::core::storage
