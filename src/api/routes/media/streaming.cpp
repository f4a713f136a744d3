#include "api/routes/media/streaming.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/routes/media/clips.hpp"
#include "api/routes/media/media.hpp"
#include "api/routes/media/request.hpp"
#include "api/server/app_state.hpp"
#include "api/server/video_paths.hpp"

namespace quorvane::api::routes::media {

namespace {

// Unsigned decimal within 64 bits ("+" allowed as the integer readers allow it).
std::optional<std::uint64_t> read_u64(std::string_view piece) {
    std::string reason;
    return http::detail::parse_integer<std::uint64_t>(piece, reason);
}

// The Range value when the request carries one of visible ASCII (tab allowed).
std::optional<std::string> range_header(const http::RequestContext& ctx) {
    auto value = ctx.headers().get("Range");
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    }
    return value;
}

// The stored file's bytes; 404 or 500 as open_stored says. One open, so a kept path costs no
// more than a lookup would, and the check holds for every request however the path was found.
http::Response serve_bytes(const http::RequestContext& ctx, const std::string& file_path) {
    auto stored = open_stored(file_path);
    const std::uint64_t size = stored.size();
    const auto file = http::OpenFile::adopt(stored.release(), size);
    if (auto value = range_header(ctx)) {
        if (auto range = parse_range(*value, size)) {
            auto res = http::file_response(file, range->first, range->last - range->first + 1, kVideoType, 206);
            res.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
            return res;
        }
    }
    auto res = http::file_response(file, 0, size, kVideoType);
    res.headers.set("Accept-Ranges", "bytes");
    return res;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    while (value.substr(0, kPrefix.size()) == kPrefix) value.remove_prefix(kPrefix.size());
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0;;) {
        std::size_t dash = value.find('-', pos);
        pieces.push_back(value.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
        if (dash == std::string_view::npos) break;
        pos = dash + 1;
    }
    if (size == 0) return std::nullopt;
    const std::uint64_t end = size - 1;
    const std::string_view first_piece = pieces[0];
    const std::optional<std::string_view> second_piece =
        pieces.size() > 1 ? std::optional<std::string_view>(pieces[1]) : std::nullopt;
    std::uint64_t first = read_u64(first_piece).value_or(0);
    std::optional<std::uint64_t> second =
        second_piece && !second_piece->empty() ? read_u64(*second_piece) : std::nullopt;
    std::uint64_t last = second.value_or(end);
    if (first_piece.empty() && second) {
        // The last N bytes; a suffix of none asks for nothing usable.
        if (*second == 0) return std::nullopt;
        first = *second >= size ? 0 : size - *second;
        last = end;
    }
    first = std::min(first, end);
    last = std::min(last, end);
    if (last < first) return std::nullopt;
    return ByteRange{first, last};
}

http::Response stream_video(http::RequestContext& ctx) {
    const std::string uuid = video_uuid_param(ctx);
    const std::string file_path = video_file_path(ctx, uuid);
    auto start = query_value(ctx, "start");
    auto end = query_value(ctx, "end");
    if (start && end) return serve_clip(open_stored(file_path), video_length(ctx, uuid), start, end);
    return serve_bytes(ctx, file_path);
}

http::Response stream_video_quick(http::RequestContext& ctx) {
    // A clip runs ffmpeg and a path not kept needs the database: both wait for a worker.
    if (query_value(ctx, "start") && query_value(ctx, "end")) throw http::Deferred();
    const std::string uuid = video_uuid_param(ctx);
    const auto& paths = ctx.state().video_paths;
    if (!paths) throw http::Deferred();
    auto kept = paths->cache().find(uuid);
    if (!kept) throw http::Deferred();
    return serve_bytes(ctx, *kept);
}

}  // namespace quorvane::api::routes::media
