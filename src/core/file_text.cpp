#include "core/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::core {

std::optional<std::string> read_file(const std::filesystem::path& path, FileReadFailure* failure) {
    auto fail = [&](int code, bool opened) -> std::optional<std::string> {
        if (failure) *failure = FileReadFailure{std::error_code(code, std::generic_category()), opened};
        return std::nullopt;
    };
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno, false);
    // Reads into `out` at most `n` bytes; the count, 0 at the end, -1 (errno set) on an error.
    auto read_some = [&](char* out, std::size_t n) -> ssize_t {
        for (;;) {
            ssize_t got = ::read(fd, out, n);
            if (got >= 0 || errno != EINTR) return got;
        }
    };
    std::string text;
    // A regular file is read straight into the text at its size; whatever it gained since (or
    // all of a file that gives no size) follows in pieces.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < text.size()) {
            ssize_t n = read_some(text.data() + have, text.size() - have);
            if (n < 0) {
                int code = errno;
                ::close(fd);
                return fail(code, true);
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        text.resize(have);
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read_some(buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return fail(code, true);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace quorvane::core
