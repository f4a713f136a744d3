/*
 * Answers requests for stored videos with the file itself, whole or as one byte range, with a clip
 * cut out by ffmpeg, or with one frame as a JPEG. Both handlers first turn the route's UUID into a
 * file path through the videos table. The clip and the frame then start from the same prepared
 * ffmpeg command and add their own arguments. Database, ffmpeg and file-open failures are thrown
 * as http errors. Input is judged differently by route: an unusable Range falls back to the whole
 * file, while a clip without a positive, finite length is refused.
 */
#include "api/media_api.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::api::media_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFullFfmpeg = "/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg";
constexpr const char* kFullFfmpegLib = "/opt/homebrew/opt/ffmpeg-full/lib";
constexpr const char* kVideoType = "video/mp4";

// frame defaults to 0, the first frame. The crop box is four separate optionals because each key
// may be missing; face_thumbnail decides what a partial box means.
struct ThumbQuery {
    std::int64_t frame = 0;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::int32_t> w;
    std::optional<std::int32_t> h;
    static auto json_record() {
        namespace j = core::json;
        return j::record<ThumbQuery>("ThumbQuery", j::field("frame", &ThumbQuery::frame),
                                     j::field("x", &ThumbQuery::x), j::field("y", &ThumbQuery::y),
                                     j::field("w", &ThumbQuery::w), j::field("h", &ThumbQuery::h));
    }
};

// The error_code overload keeps a failed lookup, such as a directory that may not be searched,
// from throwing; it counts as absent.
bool path_exists(const char* path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Text counts as UTF-8 when valid_utf8 hands it back unchanged.
bool is_utf8(std::string_view text) { return core::json::valid_utf8(text) == text; }

// The route's file UUID when it is a video UUID, folded to the lower case the rows are stored
// in; anything else names no video.
std::string video_uuid_param(const http::RequestContext& ctx) {
    auto uuid = http::path_param<std::string>(ctx, "file_uuid");
    if (!core::storage::is_video_uuid(uuid)) throw http::NotFound();
    return core::storage::normalize_video_uuid(uuid);
}

// The stored path of the video, 404 when there is no row, 500 when the database fails.
std::string video_file_path(const http::RequestContext& ctx, const std::string& uuid) {
    const auto& db = *ctx.state().db;
    // The UUID is bound as $1 rather than joined into the statement; only the table name, which
    // comes from db, is part of the text.
    const std::string sql = "SELECT file_path FROM " + db.table("videos") + " WHERE file_uuid = $1";
    pqxx::result rows;
    try {
        rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid));
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    if (rows.empty()) throw http::NotFound();
    try {
        return core::db::row::text(rows[0], "file_path");
    } catch (const std::exception&) {
        throw http::InternalError();
    }
}

// Unsigned decimal within 64 bits ("+" allowed as the integer readers allow it).
std::optional<std::uint64_t> read_u64(std::string_view piece) {
    // The reader wants somewhere to put its reason, but the callers here only need to know whether
    // the piece was a number.
    std::string reason;
    return http::detail::parse_integer<std::uint64_t>(piece, reason);
}

// The value of the query key "start" or "end", if given (the last one when repeated).
std::optional<std::string> query_value(const http::RequestContext& ctx, const char* key) {
    std::optional<std::string> out;
    for (auto& [k, v] : http::detail::query_pairs(ctx.raw_query())) {
        if (k == key) out = v;
    }
    return out;
}

// A random version-4 UUID in hyphenated lower-case form.
std::string random_uuid_v4() {
    // One generator per thread, seeded once, needs no lock when several workers name clips at the
    // same time.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<unsigned char, 16> b{};
    // Each 64-bit draw fills eight bytes, lowest byte first, so two draws cover all sixteen.
    for (std::size_t i = 0; i < b.size(); i += 8) {
        std::uint64_t r = rng();
        for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    // The version goes in the high half of byte 6 and the low half stays random: 0xab becomes
    // 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The variant sets the top two bits of byte 8 to 10, so 0xff becomes 0xbf and the first hex
    // digit there is 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

// A private directory (mode 0700) for one clip, removed with its contents however the request
// ends, so no other user can read or plant the clip and nothing is left behind.
class ClipDir {
public:
    ClipDir() {
        std::string tmpl = (fs::temp_directory_path() / "quorvane-clip-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs this writable string. If it fails, the
        // constructor throws, the destructor does not run and there is no directory to remove.
        if (::mkdtemp(tmpl.data()) == nullptr) throw http::InternalError();
        path_ = tmpl;
    }
    ~ClipDir() {
        // A destructor must not throw, so a failed removal is dropped.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the directory while the other object still uses it.
    ClipDir(const ClipDir&) = delete;
    ClipDir& operator=(const ClipDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Both texts must be set, since they are dereferenced without a check; stream_video calls this
// only when they are. Text that is not a number counts as 0: start "abc" with end "5" gives the
// first five seconds, while start "2" with end "abc" gives a length of -2 and is refused.
http::Response serve_clip(const std::string& file_path, const std::optional<std::string>& start_text,
                          const std::optional<std::string>& end_text) {
    const double start = parse_double(*start_text).value_or(0.0);
    const double end = parse_double(*end_text).value_or(0.0);
    const double duration = end - start;
    // NaN compares false with everything, so it must be refused by name; an infinite time
    // (or a span that overflows) has no text ffmpeg could take.
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(duration) || duration <= 0) {
        throw http::BadRequest();
    }
    // Must live until the clip has been opened below. Every throw after this point also removes
    // the directory.
    ClipDir dir;
    const fs::path clip = dir.path() / ("chunk_" + random_uuid_v4() + ".mp4");
    auto cmd = ffmpeg_cmd();
    // With -ss before -i ffmpeg seeks in the input, and -t takes a length, not an end time: start
    // 10 and end 15 become -ss 10 and -t 5. Copying the streams avoids re-encoding, at the price
    // of cuts bound to keyframes. +faststart moves the index to the front of the file, so playback
    // can begin before the whole clip has arrived.
    for (std::string a : {std::string("-ss"), fmt_plain_double(start), std::string("-i"),
                          core::process::path_argument(file_path), std::string("-t"),
                          fmt_plain_double(duration), std::string("-c"), std::string("copy"),
                          std::string("-movflags"), std::string("+faststart"), std::string("-y"),
                          clip.string()}) {
        cmd.argv.push_back(std::move(a));
    }
    // The clip goes to a file and failure is judged by success() alone, so neither output stream
    // is needed.
    cmd.capture_stdout = false;
    cmd.capture_stderr = false;
    core::process::Result result;
    try {
        result = core::process::run(cmd);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    if (!result.success()) throw http::InternalError();
    std::shared_ptr<const http::OpenFile> file;
    try {
        file = http::OpenFile::open(clip);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    // The open file outlives its directory entry: the clip is sent from it and vanishes with
    // the last reader, while ClipDir removes the name now.
    return http::file_response(file, 0, file->size(), kVideoType);
}

// The Range value when the request carries one of visible ASCII (tab allowed).
std::optional<std::string> range_header(const http::RequestContext& ctx) {
    auto value = ctx.headers().get("Range");
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        // Any other byte makes the request count as one without a Range, so it gets the whole file
        // rather than an error.
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    }
    return value;
}

// A Range that parse_range accepts is answered with 206 and Content-Range; without one, or with
// one it rejects, the whole file is sent and Accept-Ranges tells the client that ranges may be
// asked for.
http::Response serve_bytes(const http::RequestContext& ctx, const std::string& file_path) {
    std::shared_ptr<const http::OpenFile> file;
    try {
        file = http::OpenFile::open(file_path);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    const std::uint64_t size = file->size();
    if (auto value = range_header(ctx)) {
        if (auto range = parse_range(*value, size)) {
            // Both ends are inclusive, hence the + 1: first 0 and last 99 are 100 bytes, and for a
            // file of 1000 the header reads "bytes 0-99/1000".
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

// ---- ffmpeg ----

std::string resolve_ffmpeg(const char* env_value) {
    // The environment value wins without a test that such a file exists; one that is not UTF-8 is
    // passed over as if unset. The bare name is the last resort and is not checked either.
    if (env_value != nullptr && is_utf8(env_value)) return env_value;
    if (path_exists(kFullFfmpeg)) return kFullFfmpeg;
    return "ffmpeg";
}

// Resolved on the first call and kept for the life of the process, so a later change of the
// variable has no effect. The static is initialised once even when several threads arrive
// together.
const std::string& FFMPEG() {
    static const std::string kFfmpeg = resolve_ffmpeg(std::getenv("QUORVANE_FFMPEG"));
    return kFfmpeg;
}

core::process::Command ffmpeg_cmd() {
    core::process::Command cmd;
    cmd.argv = {FFMPEG()};
    // ffmpeg listens for interactive commands on its standard input; a null one gives it nothing
    // to read or wait for.
    cmd.stdin_mode = core::process::Stdin::Null;
    // Tested on every call, unlike the program path. The child's environment starts as the current
    // one, so that only the library path differs; without the directory cmd.env is left alone.
    if (path_exists(kFullFfmpegLib)) {
        auto env = core::process::Environment::current();
        env.set("DYLD_LIBRARY_PATH", kFullFfmpegLib);
        cmd.env = std::move(env);
    }
    return cmd;
}

// ---- text forms ----

std::string fmt_plain_double(double value) {
    // The longest fixed form of a double (the smallest subnormal) is under 350 characters.
    std::array<char, 400> buf{};
    // Fixed form without a precision gives the shortest digits that read back as the same double,
    // with no exponent: 1e-7 becomes 0.0000001. to_chars ignores the locale, so the separator is a
    // point.
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf.data(), ptr);
}

// The whole text must match: an optional sign, then inf, infinity or nan in any case, or decimal
// digits with an optional point and exponent. ".5" and "5." pass; ".", "1e", " 1" and "0x10" give
// nullopt.
std::optional<double> parse_double(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string word = lower(rest);
    // These words skip the digit grammar and are read by strtod, so a caller that needs a finite
    // value must test for it, as serve_clip does.
    if (word != "inf" && word != "infinity" && word != "nan") {
        std::size_t i = 0;
        // Counts digits on both sides of the point, so a lone sign or point is refused.
        std::size_t digits = 0;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++digits;
        if (i < rest.size() && rest[i] == '.') {
            ++i;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
            ++i;
            if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++exp_digits;
            if (exp_digits == 0) return std::nullopt;
        }
        if (i != rest.size()) return std::nullopt;
    }
    // strtod in the C locale: overflow gives infinity and underflow zero, as a float reader
    // should; the grammar above keeps out what strtod would take beyond it.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminating null, which a string_view does not promise.
    const std::string s(text);
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

// Reads the first two pieces between dashes as inclusive ends. For 1000 bytes, "bytes=0-99" gives
// 0 to 99, "bytes=500-" gives 500 to 999, "bytes=-200" gives 800 to 999, and "bytes=5-2" gives
// nullopt.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    while (value.substr(0, kPrefix.size()) == kPrefix) value.remove_prefix(kPrefix.size());
    std::vector<std::string_view> pieces;
    // Pushes at least one piece even for an empty value, so pieces[0] below needs no check.
    for (std::size_t pos = 0;;) {
        std::size_t dash = value.find('-', pos);
        pieces.push_back(value.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
        if (dash == std::string_view::npos) break;
        pos = dash + 1;
    }
    // An empty file has no last byte, and size - 1 would wrap round to the largest value.
    if (size == 0) return std::nullopt;
    const std::uint64_t end = size - 1;
    const std::string_view first_piece = pieces[0];
    const std::optional<std::string_view> second_piece =
        pieces.size() > 1 ? std::optional<std::string_view>(pieces[1]) : std::nullopt;
    // A piece that does not read as a number falls back to the widest choice: 0 for the first
    // byte, the end of the file for the last.
    std::uint64_t first = read_u64(first_piece).value_or(0);
    std::optional<std::uint64_t> second =
        second_piece && !second_piece->empty() ? read_u64(*second_piece) : std::nullopt;
    std::uint64_t last = second.value_or(end);
    if (first_piece.empty() && second) {
        // The last N bytes; a suffix of none asks for nothing usable.
        if (*second == 0) return std::nullopt;
        // A suffix longer than the file takes all of it; the comparison also keeps the unsigned
        // subtraction from wrapping.
        first = *second >= size ? 0 : size - *second;
        last = end;
    }
    first = std::min(first, end);
    // An end past the file is cut back: "bytes=900-5000" on 1000 bytes gives 900 to 999.
    last = std::min(last, end);
    if (last < first) return std::nullopt;
    return ByteRange{first, last};
}

// ---- handlers ----

http::Response stream_video(http::RequestContext& ctx) {
    const std::string uuid = video_uuid_param(ctx);
    const std::string file_path = video_file_path(ctx, uuid);
    std::error_code ec;
    // The row may outlive its file, so a missing file gives 404 here instead of the 500 that a
    // failed open would give.
    if (!fs::exists(file_path, ec)) throw http::NotFound();
    auto start = query_value(ctx, "start");
    auto end = query_value(ctx, "end");
    // A clip needs both keys; a single one is ignored and the file is served as it is. The Range
    // header plays no part in a clip.
    if (start && end) return serve_clip(file_path, start, end);
    return serve_bytes(ctx, file_path);
}

http::Response face_thumbnail(http::RequestContext& ctx) {
    const auto q = http::read_query<ThumbQuery>(ctx);
    const std::string uuid = video_uuid_param(ctx);
    const std::string file_path = video_file_path(ctx, uuid);
    // The backslash keeps ffmpeg from reading the comma as the separator between two filters. n
    // counts frames from 0, so frame 120 selects the 121st.
    std::string filter = fmt::format("select=eq(n\\,{})", q.frame);
    // crop takes width and height before x and y. A box with any value missing is ignored and the
    // whole frame is returned.
    if (q.x && q.y && q.w && q.h) filter += fmt::format(",crop={}:{}:{}:{}", *q.w, *q.h, *q.x, *q.y);
    auto cmd = ffmpeg_cmd();
    // The final "-" sends the image to standard output, from where it becomes the body; -frames:v
    // 1 ends the run after one selected frame.
    for (std::string a : {std::string("-i"), core::process::path_argument(file_path), std::string("-vf"), filter,
                          std::string("-frames:v"), std::string("1"), std::string("-f"),
                          std::string("image2pipe"), std::string("-vcodec"), std::string("mjpeg"),
                          std::string("-")}) {
        cmd.argv.push_back(std::move(a));
    }
    cmd.binary_stdout = true;
    cmd.capture_stderr = false;
    core::process::Result result;
    try {
        result = core::process::run(cmd);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    if (!result.success()) throw http::InternalError();
    http::Response res;
    res.status = 200;
    res.headers.set("Content-Type", "image/jpeg");
    // The age is one day in seconds; public lets shared caches keep the image too.
    res.headers.set("Cache-Control", "public, max-age=86400");
    res.body = std::move(result.out);
    return res;
}

http::RouteSet bbox_routes() {
    return {
        // The two overlay routes go in front of these.
        http::get("/api/v1/file/:file_uuid/video", stream_video),
        http::get("/api/v1/file/:file_uuid/thumbnail", face_thumbnail),
    };
}

}  // namespace quorvane::api::media_api
