#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/http/request.hpp"
#include "core/json/record.hpp"

// Responses and the helpers handlers build them with.
namespace quorvane::api::http {

inline constexpr const char* kJsonType = "application/json";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

// A file opened for reading, shared by the response that sends it. Closed when the last holder
// drops it. Safe to read from any thread (positional reads only).
class OpenFile {
public:
    // Opens `path` read-only without waiting (a FIFO nobody writes to is refused as no regular
    // file, not waited for). Throws quorvane::Error "Cannot open {path}: {reason}" when it
    // cannot be opened or is not a regular file.
    static std::shared_ptr<const OpenFile> open(const std::filesystem::path& path);
    // Takes over `fd`, a descriptor of a regular file of `size` bytes that the caller opened
    // for reading and checked (core::storage::StoredFile), and closes it with the last holder.
    static std::shared_ptr<const OpenFile> adopt(int fd, std::uint64_t size);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::uint64_t size() const noexcept { return size_; }
    // Sends at most `length` bytes at `offset` straight to the socket `socket_fd` (sendfile:
    // the bytes never pass through this process); returns how many were sent (0 at the end of
    // the file) or -1 with errno set (EAGAIN when a non-blocking socket is full).
    long send_to(int socket_fd, std::uint64_t offset, std::size_t length) const noexcept;

private:
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// A byte range of an open file, sent by the server's I/O side after the header straight from
// the file to the socket, as fast as the client takes it, never held in memory (Content-Length
// is `length`). A file shorter than offset + length when it is sent ends the connection after
// what could be sent.
struct FileBody {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One answer. With `file` set, `body` is ignored. The server adds Content-Length itself;
// handlers set every other header they need (Content-Type, Content-Range, ...).
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;
};

// A status with no body (no Content-Type).
Response empty_response(unsigned status);
// A status with a text body as "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string text);
// A JSON text already written, as "application/json".
Response json_text_response(unsigned status, std::string json_text);

// The compact JSON form of `v` (no spaces or line breaks): for a record (json_record()), its
// members in declaration order with absent optionals and non-finite doubles as null; for
// nlohmann::ordered_json, members in insertion order with non-finite numbers as null. Invalid
// UTF-8 in a text becomes U+FFFD. Never throws for any value.
std::string to_compact_json(const nlohmann::ordered_json& v);
template <typename T>
std::string to_compact_json(const T& v) {
    return core::json::to_string(v);
}

// `v` in its compact JSON form with status `status` (default 200) as "application/json".
template <typename T>
Response json_response(const T& v, unsigned status = 200) {
    return json_text_response(status, to_compact_json(v));
}

// `length` bytes of `file` from `offset` (clamped to the file's size) with `content_type`.
Response file_response(std::shared_ptr<const OpenFile> file, std::uint64_t offset,
                       std::uint64_t length, std::string content_type, unsigned status = 200);

}  // namespace quorvane::api::http
