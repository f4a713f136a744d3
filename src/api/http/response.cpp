/*
 * Builds the answers handlers return and owns the descriptors behind file bodies. A file travels
 * as a shared OpenFile plus a clamped range, and send_to later moves its bytes to the socket.
 */
#include "api/http/response.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error.hpp"
#include "core/json/io.hpp"

namespace quorvane::api::http {

std::shared_ptr<const OpenFile> OpenFile::open(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO at the path is refused below at once instead of holding the
    // thread until some writer opens it; reading a regular file ignores the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Error("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // Asking the descriptor, not the path, ties type and size to the file really opened. No
    // OpenFile owns the descriptor yet, so a refusal closes it by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("Cannot open " + path.string() + ": not a regular file");
    }
    return std::shared_ptr<const OpenFile>(new OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

std::shared_ptr<const OpenFile> OpenFile::adopt(int fd, std::uint64_t size) {
    return std::shared_ptr<const OpenFile>(new OpenFile(fd, size));
}

OpenFile::~OpenFile() { ::close(fd_); }

long OpenFile::send_to(int socket_fd, std::uint64_t offset, std::size_t length) const noexcept {
    // sendfile advances this local offset and leaves the descriptor's own position alone, so sends
    // sharing one file do not disturb each other.
    off_t from = static_cast<off_t>(offset);
    ssize_t n;
    // Only an interrupted call is repeated; every other error goes to the caller.
    do {
        n = ::sendfile(socket_fd, fd_, &from, length);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

Response empty_response(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response text_response(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", kTextType);
    r.body = std::move(text);
    return r;
}

Response json_text_response(unsigned status, std::string json_text) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", kJsonType);
    r.body = std::move(json_text);
    return r;
}

std::string to_compact_json(const nlohmann::ordered_json& v) {
    return core::json::compact_text(v);
}

Response file_response(std::shared_ptr<const OpenFile> file, std::uint64_t offset,
                       std::uint64_t length, std::string content_type, unsigned status) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", std::move(content_type));
    const std::uint64_t size = file->size();
    // The offset is clamped first so the subtraction cannot wrap: with size 100, offset 80 and
    // length 50 give 20 bytes, offset 150 gives none.
    offset = std::min(offset, size);
    length = std::min(length, size - offset);
    r.file = FileBody{std::move(file), offset, length};
    return r;
}

}  // namespace quorvane::api::http
