#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The byte ranges of stream_video (media.hpp). Pure functions, safe to call from any number of
// threads at once.
namespace quorvane::api::routes::media {

// A byte range of a file: first and last byte, both inclusive, last < size.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

// The range a Range header value asks of a file of `size` bytes: every leading "bytes=" is
// removed, the rest split at '-'; the first piece is the first byte (0 when it is not an
// unsigned decimal within 64 bits, empty included), the second the last byte (size - 1 when
// missing, empty or not such a number); an empty first piece with a second piece N > 0 means
// the last N bytes; both ends are then clamped to size - 1. nullopt, meaning "serve the whole
// file as without a Range header", for an empty file, for a suffix of length 0 and when the
// last byte comes before the first after clamping. Never wraps.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

}  // namespace quorvane::api::routes::media
