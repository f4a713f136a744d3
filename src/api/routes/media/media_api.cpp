#include "api/routes/media/media_api.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <locale.h>
#include <spdlog/spdlog.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/routes/media/ffmpeg_gate.hpp"
#include "api/server/app_state.hpp"
#include "api/server/video_paths.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/process/scope.hpp"
#include "core/storage/stored_file.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::api::routes::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFullFfmpeg = "/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg";
constexpr const char* kFullFfmpegLib = "/opt/homebrew/opt/ffmpeg-full/lib";
constexpr const char* kVideoType = "video/mp4";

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

struct BboxParams {
    std::optional<std::int32_t> start;
    std::optional<std::int32_t> end;
    std::optional<std::string> face_uuid;
    std::optional<double> duration;
    static auto json_record() {
        namespace j = core::json;
        return j::record<BboxParams>("BboxParams", j::field("start", &BboxParams::start),
                                     j::field("end", &BboxParams::end),
                                     j::field("face_uuid", &BboxParams::face_uuid),
                                     j::field("duration", &BboxParams::duration));
    }
};

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// trunc(value) as a 64-bit integer, saturating at both ends; NaN gives 0.
std::int64_t saturating_trunc(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; every double below it and at or above -2^63 converts.
    if (value >= 9223372036854775808.0) return kInt64Max;
    if (value < -9223372036854775808.0) return kInt64Min;
    return static_cast<std::int64_t>(std::trunc(value));
}

std::int64_t saturating_ceil(double value) { return saturating_trunc(std::ceil(value)); }

std::int32_t saturate32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : kInt64Min;
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kInt64Max : kInt64Min;
    return out;
}

// The Unicode characters of UTF-8 text; a byte that starts no valid sequence is one character
// of its own (U+FFFD).
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        const std::string_view piece = text.substr(i, len == 0 ? 1 : len);
        if (len == 0 || piece.size() < len || core::json::valid_utf8(piece) != piece) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b : b & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Every character of `specials` in `text` with a backslash in front.
std::string backslash_escape(std::string_view text, std::string_view specials) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (specials.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool path_exists(const char* path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_utf8(std::string_view text) { return core::json::valid_utf8(text) == text; }

// The route's file UUID when it is a video UUID, folded to the lower case the rows are stored
// in; anything else names no video.
std::string video_uuid_param(const http::RequestContext& ctx) {
    auto uuid = http::path_param<std::string>(ctx, "file_uuid");
    if (!core::storage::is_video_uuid(uuid)) throw http::NotFound();
    return core::storage::normalize_video_uuid(uuid);
}

// The video's file at its stored path, opened as StoredFile::open does: 404 when nothing that
// may be served is there (no entry, a symbolic link anywhere on the path, no regular file), 500
// when it is there but cannot be opened. Children are handed the descriptor, never the path.
core::storage::StoredFile open_stored(const std::string& file_path) {
    try {
        return core::storage::StoredFile::open(file_path);
    } catch (const core::storage::StoredFileError& e) {
        if (e.not_found()) throw http::NotFound();
        throw http::InternalError();
    }
}

// The video's row with `columns` read by `read`: 404 when there is no row, 500 when the
// database fails or a value does not decode.
template <typename Read>
auto read_video(const http::RequestContext& ctx, const std::string& columns, const std::string& uuid, Read read) {
    const auto& db = *ctx.state().db;
    const std::string sql = "SELECT " + columns + " FROM " + db.table("videos") + " WHERE file_uuid = $1";
    pqxx::result rows;
    try {
        rows = core::db::exec_prepared(db.pool(), sql, core::db::Params().add(uuid));
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    if (rows.empty()) throw http::NotFound();
    try {
        return read(rows[0]);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
}

// The stored path of the video: the kept one while it may be used, else read (and kept). A
// missing row is never kept, so a video registered later is found at once.
std::string video_file_path(const http::RequestContext& ctx, const std::string& uuid) {
    auto read = [&] {
        return read_video(ctx, "file_path", uuid, [](const pqxx::row& r) { return core::db::row::text(r, "file_path"); });
    };
    const auto& paths = ctx.state().video_paths;
    if (!paths) return read();
    auto& cache = paths->cache();
    if (auto kept = cache.find(uuid)) return std::move(*kept);
    const auto ticket = cache.ticket();
    std::string path = read();
    cache.store(uuid, path, ticket);
    return path;
}

// Unsigned decimal within 64 bits ("+" allowed as the integer readers allow it).
std::optional<std::uint64_t> read_u64(std::string_view piece) {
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
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 8) {
        std::uint64_t r = rng();
        for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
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
        if (::mkdtemp(tmpl.data()) == nullptr) throw http::InternalError();
        path_ = tmpl;
        // Removed by the server too if the request is abandoned at shutdown.
        core::process::track_temporary(path_);
    }
    ~ClipDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ClipDir(const ClipDir&) = delete;
    ClipDir& operator=(const ClipDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What the overlay renders read of a video.
struct VideoRow {
    std::string file_path;
    double fps = 24.0;          // NULL reads as 24
    std::int32_t height = 0;    // NULL reads as 0
    double duration = 0;        // seconds; NULL reads as 0 (not known)
};

// The video's row, 404 when there is none, 500 when the database fails or the row does not
// decode.
VideoRow video_row(const http::RequestContext& ctx, const std::string& uuid) {
    return read_video(ctx,
                      "file_path, COALESCE(fps, 24.0) AS fps, COALESCE(height, 0) AS height, "
                      "COALESCE(duration, 0) AS duration",
                      uuid, [](const pqxx::row& r) {
                          return VideoRow{core::db::row::text(r, "file_path"), core::db::row::float64(r, "fps"),
                                          core::db::row::int32(r, "height"), core::db::row::float64(r, "duration")};
                      });
}

// The video's stored length in seconds, 0 when not known.
double video_length(const http::RequestContext& ctx, const std::string& uuid) {
    return read_video(ctx, "COALESCE(duration, 0) AS duration", uuid,
                      [](const pqxx::row& r) { return core::db::row::float64(r, "duration"); });
}

// Runs ffmpeg with `args` after the program, handing it `input` (named in `args` by its
// child_path); 500 when it cannot be started.
core::process::Result run_ffmpeg(std::vector<std::string> args, const core::storage::StoredFile& input,
                                 bool capture) {
    auto cmd = ffmpeg_cmd();
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.inherit_fds.push_back(input.fd());
    cmd.capture_stdout = capture;
    cmd.capture_stderr = capture;
    try {
        return shared().run(cmd);
    } catch (const http::HttpError&) {
        throw;  // the gate's 503
    } catch (const std::exception&) {
        throw http::InternalError();
    }
}

// The finished clip at `path` as the answer: 200 video/mp4 with its length. The open file
// outlives its directory entry, so the clip's directory may go once this returns.
http::Response clip_response(const fs::path& path) {
    std::shared_ptr<const http::OpenFile> file;
    try {
        file = http::OpenFile::open(path);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    return http::file_response(file, 0, file->size(), kVideoType);
}

// Writes the filter graph for ffmpeg to read; a failed write is left for ffmpeg to fail on.
void write_filter_script(const fs::path& path, const std::string& graph) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << graph;
}

// A directory of this process's user in the temporary directory that only that user can use:
// made with mode 0700 when missing; an existing one is taken only when it is a real directory
// (not a link) owned by the user, and is made private again if its mode is wider. The open
// descriptor is returned so that files are created inside exactly the directory checked;
// -1 when no such directory can be had.
int open_private_user_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Replaces the saved error output of the last failed overlay render with `text`. False when it
// could not be written.
bool save_last_ffmpeg_error(const std::string& text) {
    static std::mutex mutex;  // one writer at a time, so the file holds one whole error
    std::lock_guard lock(mutex);
    fs::path file;
    try {
        file = last_ffmpeg_error_path();
    } catch (const std::exception&) {
        return false;
    }
    const int dir = open_private_user_dir(file.parent_path());
    if (dir < 0) return false;
    const int fd = ::openat(dir, file.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    return ok;
}

http::Response serve_clip(const core::storage::StoredFile& input, double length, const std::optional<std::string>& start_text,
                          const std::optional<std::string>& end_text) {
    const double start = parse_double(*start_text).value_or(0.0);
    const double end = parse_double(*end_text).value_or(0.0);
    double duration = end - start;
    // NaN compares false with everything, so it must be refused by name; an infinite time
    // (or a span that overflows) has no text ffmpeg could take.
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(duration) || duration <= 0) {
        throw http::BadRequest();
    }
    duration = bounded_span(start, duration, length, shared().settings());
    ClipDir dir;
    const fs::path clip = dir.path() / ("chunk_" + random_uuid_v4() + ".mp4");
    auto cmd = ffmpeg_cmd();
    for (std::string a : {std::string("-ss"), fmt_plain_double(start), std::string("-i"),
                          input.child_path(), std::string("-t"),
                          fmt_plain_double(duration), std::string("-c"), std::string("copy"),
                          std::string("-movflags"), std::string("+faststart"), std::string("-y"),
                          clip.string()}) {
        cmd.argv.push_back(std::move(a));
    }
    cmd.inherit_fds.push_back(input.fd());
    cmd.capture_stdout = false;
    cmd.capture_stderr = false;
    core::process::Result result;
    try {
        result = shared().run(cmd);
    } catch (const http::HttpError&) {
        throw;  // the gate's 503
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

// ---- ffmpeg ----

std::string resolve_ffmpeg(const char* env_value) {
    if (env_value != nullptr && is_utf8(env_value)) return env_value;
    if (path_exists(kFullFfmpeg)) return kFullFfmpeg;
    return "ffmpeg";
}

const std::string& FFMPEG() {
    static const std::string kFfmpeg = resolve_ffmpeg(std::getenv("QUORVANE_FFMPEG"));
    return kFfmpeg;
}

core::process::Command ffmpeg_cmd() {
    core::process::Command cmd;
    cmd.argv = {FFMPEG()};
    cmd.stdin_mode = core::process::Stdin::Null;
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
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf.data(), ptr);
}

std::optional<double> parse_double(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string word = lower(rest);
    if (word != "inf" && word != "infinity" && word != "nan") {
        std::size_t i = 0;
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
    const std::string s(text);
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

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

// ---- handlers ----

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

http::Response face_thumbnail(http::RequestContext& ctx) {
    const auto q = http::read_query<ThumbQuery>(ctx);
    const std::string uuid = video_uuid_param(ctx);
    const auto input = open_stored(video_file_path(ctx, uuid));
    std::string filter = fmt::format("select=eq(n\\,{})", q.frame);
    if (q.x && q.y && q.w && q.h) filter += fmt::format(",crop={}:{}:{}:{}", *q.w, *q.h, *q.x, *q.y);
    auto cmd = ffmpeg_cmd();
    for (std::string a : {std::string("-i"), input.child_path(), std::string("-vf"), filter,
                          std::string("-frames:v"), std::string("1"), std::string("-f"),
                          std::string("image2pipe"), std::string("-vcodec"), std::string("mjpeg"),
                          std::string("-")}) {
        cmd.argv.push_back(std::move(a));
    }
    cmd.inherit_fds.push_back(input.fd());
    cmd.binary_stdout = true;
    cmd.capture_stderr = false;
    core::process::Result result;
    try {
        result = shared().run(cmd);
    } catch (const http::HttpError&) {
        throw;  // the gate's 503
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    if (!result.success()) throw http::InternalError();
    // No frame of that number (past the last one, or negative): nothing to picture, and nothing
    // a client should keep for a day.
    if (result.out.empty()) throw http::NotFound();
    http::Response res;
    res.status = 200;
    res.headers.set("Content-Type", "image/jpeg");
    res.headers.set("Cache-Control", "public, max-age=86400");
    res.body = std::move(result.out);
    return res;
}

// ---- trace overlay video ----

double trace_padding(const std::optional<std::string>& text) {
    constexpr double kDefault = 2.0;
    if (!text) return kDefault;
    const auto value = parse_double(*text);
    // A negative or endless padding has no clip to give; it counts as one that did not read.
    if (!value || !std::isfinite(*value) || *value < 0) return kDefault;
    return *value + 0.0;  // -0 becomes 0, so no time is written "-0"
}

TraceClip trace_clip(std::int32_t first, std::int32_t last, double fps, double padding) {
    TraceClip clip;
    const double span = static_cast<double>(static_cast<std::int64_t>(last) - first);
    clip.duration = padding + padding + span / fps;
    clip.start = std::max(first / fps - padding, 0.0);
    clip.offset = std::max<std::int64_t>(saturating_sub(first, saturating_trunc(padding * fps)), 0);
    clip.row_first = saturate32(saturating_trunc(clip.start * fps));
    clip.row_last = saturate32(saturating_trunc((clip.start + clip.duration) * fps));
    return clip;
}

std::string escape_filter_text(std::string_view text) {
    std::string plain = core::json::valid_utf8(text);
    for (char& c : plain) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // drawtext expands '%{...}' and reads '\' as "take the next character as it is".
    const std::string drawtext = backslash_escape(plain, "\\%");
    // The option parser splits at ':' and reads '\' and quotes.
    const std::string option = backslash_escape(drawtext, "\\':");
    // The graph parser sees the text inside single quotes, where only a quote is special: close
    // the quotes, give the quote escaped, open them again.
    std::string out;
    for (char c : option) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> trace_overlay_filters(const std::vector<OverlayRow>& rows, std::string_view file_uuid,
                                               std::int32_t height, std::int32_t scene_number,
                                               std::int64_t offset) {
    struct Trace {
        std::vector<std::int32_t> frames;
        std::string label;
    };
    std::map<std::int32_t, Trace> traces;  // in trace-id order
    std::map<std::pair<std::int32_t, std::int32_t>, Box> boxes;
    for (const auto& row : rows) {
        if (!row.box) continue;
        auto [it, added] = traces.try_emplace(row.trace_id);
        if (added) it->second.label = row.name ? *row.name : fmt::format("Stranger_{:03}", row.trace_id);
        it->second.frames.push_back(row.frame_number);
        boxes[{row.trace_id, row.frame_number}] = *row.box;
    }
    auto k = [offset](std::int32_t frame) { return saturating_sub(frame, offset); };
    const std::int64_t h = height;
    std::vector<std::string> f;
    f.push_back(fmt::format(
        "drawtext=text='Frame %{{n}}  %{{pts}}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}",
        h - 30));
    f.push_back(fmt::format(
        "drawtext=text='Cut\\: {}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}", scene_number,
        h - 52));
    f.push_back(fmt::format("drawtext=text='{}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}",
                            escape_filter_text(file_uuid), h - 74));
    std::map<std::int32_t, std::string> spans;
    std::int64_t i = 0;
    for (const auto& [id, trace] : traces) {
        spans[id] = fmt::format("between(n,{},{})", k(trace.frames.front()), k(trace.frames.back()));
        const std::int32_t lowest = *std::min_element(trace.frames.begin(), trace.frames.end());
        const std::string title = fmt::format("Trace {}\\: start={}  {}", id, lowest, escape_filter_text(trace.label));
        f.push_back(fmt::format(
            "drawtext=text='{}':fontsize=14:fontcolor=white:box=1:boxcolor=black@0.6:x=10:y={}:enable='{}'", title,
            h - 96 - 22 * i, spans[id]));
        ++i;
    }
    for (const auto& [id, trace] : traces) {
        const Box& span_box = boxes.at({id, trace.frames.front()});
        f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=green@0.3:thickness=1:enable='{}'", span_box.x,
                                span_box.y, span_box.width, span_box.height, spans[id]));
        for (const std::int32_t frame : trace.frames) {
            const Box& b = boxes.at({id, frame});
            const std::int64_t at = k(frame);
            f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=green@0.5:thickness=4:enable='between(n,{},{})'",
                                    b.x, b.y, b.width, b.height, at, at));
            f.push_back(fmt::format(
                "drawtext=text='{}':x={}:y={}:fontsize=16:fontcolor=green:box=1:boxcolor=black@0.5:enable='between(n,{},{})'",
                id, std::int64_t{b.x} + 2, std::int64_t{b.y} + 2, at, at));
        }
    }
    return f;
}

fs::path last_ffmpeg_error_path() {
    return fs::temp_directory_path() / fmt::format("quorvane-ffmpeg-{}", ::geteuid()) / "ffmpeg_last_error.txt";
}

namespace {

// The first and last frame of the trace's detections (ordered by frame number); 404 when it
// has none, 500 (logged) when the query fails.
std::pair<std::int32_t, std::int32_t> trace_span(const http::RequestContext& ctx, const std::string& uuid,
                                                 std::int32_t trace_id) {
    const auto& db = *ctx.state().db;
    // Only the frame numbers matter here; a detection without a box still belongs to the span.
    const std::string sql = "SELECT frame_number FROM " + db.table("face_detections") +
                            " WHERE file_uuid = $1 AND trace_id = $2 ORDER BY frame_number";
    try {
        const auto rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(trace_id));
        if (rows.empty()) throw http::NotFound();
        return {core::db::row::int32(rows.front(), "frame_number"), core::db::row::int32(rows.back(), "frame_number")};
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::error("trace query error: {}", e.what());
        throw http::InternalError();
    }
}

// The overlay's detections of every trace in the clip's frames; none when the query fails.
std::vector<OverlayRow> overlay_rows(const http::RequestContext& ctx, const std::string& uuid,
                                     const TraceClip& clip) {
    const auto& db = *ctx.state().db;
    const std::string sql =
        "SELECT fd.trace_id, fd.frame_number, fd.x, fd.y, fd.width, fd.height, i.name FROM " +
        db.table("face_detections") + " fd LEFT JOIN " + db.table("identities") +
        " i ON fd.identity_id = i.id WHERE fd.file_uuid = $1 AND fd.frame_number BETWEEN $2 AND $3"
        " AND fd.trace_id IS NOT NULL ORDER BY fd.trace_id, fd.frame_number";
    std::vector<OverlayRow> out;
    try {
        const auto rows =
            core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(clip.row_first).add(clip.row_last));
        for (const auto& r : rows) {
            namespace row = core::db::row;
            OverlayRow o;
            o.trace_id = row::int32(r, "trace_id");
            o.frame_number = row::int32(r, "frame_number");
            const auto x = row::opt_int32(r, "x");
            const auto y = row::opt_int32(r, "y");
            const auto w = row::opt_int32(r, "width");
            const auto h = row::opt_int32(r, "height");
            if (x && y && w && h) o.box = Box{*x, *y, *w, *h};
            o.name = row::opt_text(r, "name");
            out.push_back(std::move(o));
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// The number of the scene holding `frame`; 0 when none is found or the query fails.
std::int32_t scene_number(const http::RequestContext& ctx, const std::string& uuid, std::int32_t frame) {
    const auto& db = *ctx.state().db;
    const std::string sql = "SELECT scene_number FROM " + db.table("cut") +
                            " WHERE file_uuid = $1 AND start_frame <= $2 AND end_frame >= $2 LIMIT 1";
    try {
        const auto rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(frame));
        if (rows.empty()) return 0;
        return core::db::row::int32(rows[0], "scene_number");
    } catch (const std::exception&) {
        return 0;
    }
}

http::Response plain_trace_clip(const core::storage::StoredFile& input, const TraceClip& clip) {
    ClipDir dir;
    const fs::path out = dir.path() / ("trace_" + random_uuid_v4() + ".mp4");
    const auto result = run_ffmpeg({"-ss", fmt_plain_double(clip.start), "-i", input.child_path(), "-t",
                                    fmt_plain_double(clip.duration), "-c", "copy", "-an", "-y", out.string()},
                                   input, true);
    if (!result.success()) throw http::InternalError();
    return clip_response(out);
}

http::Response overlay_trace_clip(const http::RequestContext& ctx, const std::string& uuid, const VideoRow& video,
                                  const core::storage::StoredFile& input, std::int32_t first_frame,
                                  const TraceClip& clip) {
    const auto rows = overlay_rows(ctx, uuid, clip);
    const auto filters = trace_overlay_filters(rows, uuid, video.height, scene_number(ctx, uuid, first_frame),
                                               clip.offset);
    ClipDir dir;
    const fs::path script = dir.path() / ("vf_" + random_uuid_v4() + ".txt");
    write_filter_script(script, filter_graph(filters));
    const fs::path out = dir.path() / ("trace_" + random_uuid_v4() + ".mp4");
    const auto result = run_ffmpeg({"-ss", fmt_plain_double(clip.start), "-i", input.child_path(), "-t",
                                    fmt_plain_double(clip.duration), "-filter_complex_script", script.string(),
                                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-c:a", "aac",
                                    "-movflags", "+faststart", "-y", out.string()},
                                   input, true);
    if (!result.success()) {
        // The error output is decoded UTF-8 already (invalid sequences replaced).
        std::string where;
        try {
            where = last_ffmpeg_error_path().string();
        } catch (const std::exception&) {
            where = "(no temporary directory)";
        }
        if (save_last_ffmpeg_error(result.err)) {
            spdlog::error("ffmpeg failed ({} bytes), see {}", result.err.size(), where);
        } else {
            spdlog::error("ffmpeg failed ({} bytes); its error output could not be saved to {}", result.err.size(),
                          where);
        }
        throw http::InternalError();
    }
    return clip_response(out);
}

}  // namespace

http::Response trace_video(http::RequestContext& ctx) {
    const auto trace_id = http::path_param<std::int32_t>(ctx, "trace_id");
    const std::string uuid = video_uuid_param(ctx);
    const auto mode = query_value(ctx, "mode");
    const double padding = trace_padding(query_value(ctx, "padding"));
    const VideoRow video = video_row(ctx, uuid);
    const auto [first, last] = trace_span(ctx, uuid, trace_id);
    TraceClip clip = trace_clip(first, last, video.fps, padding);
    // A stored frame rate of 0, or one that is not finite, leaves no time ffmpeg could be given.
    if (!std::isfinite(clip.start) || !std::isfinite(clip.duration)) throw http::InternalError();
    const double bounded =
        bounded_span(clip.start, clip.duration, video.duration, shared().settings());
    if (bounded != clip.duration) {
        clip.duration = bounded;
        clip.row_last = saturate32(saturating_trunc((clip.start + clip.duration) * video.fps));
    }
    const auto input = open_stored(video.file_path);
    if (!mode || *mode == "normal") return plain_trace_clip(input, clip);
    return overlay_trace_clip(ctx, uuid, video, input, first, clip);
}

// ---- box overlay video ----

Glyph bitmap_char(char32_t c) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    switch (c) {
        case U'0': return {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E};
        case U'1': return {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E};
        case U'2': return {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F};
        case U'3': return {0x0E, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0E};
        case U'4': return {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02};
        case U'5': return {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E};
        case U'6': return {0x0E, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E};
        case U'7': return {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10};
        case U'8': return {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E};
        case U'9': return {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x11, 0x0E};
        case U'_': return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F};
        case U'a': return {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11};
        case U'b': return {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E};
        case U'c': return {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E};
        case U'd': return {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C};
        case U'e': return {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F};
        case U'f': return {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10};
        case U't': return {0x04, 0x04, 0x1F, 0x04, 0x04, 0x04, 0x06};
        default: return {};
    }
}

std::int32_t render_text(std::vector<std::string>& filters, std::string_view text, std::int32_t x, std::int32_t y,
                         bool with_frame, std::int32_t frame) {
    constexpr std::int64_t kSquare = 3;
    constexpr std::int64_t kAdvance = 19;  // five columns of 3 pixels and a gap of 4
    std::int64_t cursor = x;
    for (const char32_t c : code_points(text)) {
        const Glyph glyph = bitmap_char(c);
        for (std::int64_t r = 0; r < 7; ++r) {
            for (std::int64_t col = 0; col < 5; ++col) {
                if (((glyph[r] >> (4 - col)) & 1) == 0) continue;
                const std::int64_t px = cursor + kSquare * col;
                const std::int64_t py = std::int64_t{y} + kSquare * r;
                if (with_frame) {
                    filters.push_back(
                        fmt::format("drawbox=x={}:y={}:w=3:h=3:color=white@1.0:t=fill:enable='eq(n,{})'", px, py, frame));
                } else {
                    filters.push_back(fmt::format("drawbox=x={}:y={}:w=3:h=3:color=white@1.0:t=fill", px, py));
                }
            }
        }
        cursor = saturating_add(cursor, kAdvance);
    }
    return saturate32(cursor);
}

std::vector<std::string> bbox_filters(const std::vector<BboxRow>& rows, std::int32_t start) {
    std::vector<std::string> f;
    bool first = true;
    for (const auto& row : rows) {
        if (!row.box) continue;
        const Box& b = *row.box;
        const std::string label = fmt::format("t{}", row.trace_id.value_or(0));
        const std::int32_t lx = saturate32(std::int64_t{b.x} + 6);
        const std::int32_t ly = saturate32(std::int64_t{b.y} + 6);
        if (first) {
            // The range's first detection stays on every frame of the clip.
            f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=red@0.3:thickness=4", b.x, b.y, b.width,
                                    b.height));
            render_text(f, label, lx, ly, false, 0);
            first = false;
        } else {
            const std::int32_t k = saturate32(std::int64_t{row.frame_number} - start);
            f.push_back(fmt::format("drawbox=x={}:y={}:w={}:h={}:color=red@0.8:thickness=8:enable='eq(n,{})'", b.x,
                                    b.y, b.width, b.height, k));
            render_text(f, label, lx, ly, true, k);
        }
    }
    return f;
}

std::string filter_graph(const std::vector<std::string>& filters) {
    if (filters.empty()) return "null";
    std::size_t size = filters.size();
    for (const auto& f : filters) size += f.size();
    std::string graph;
    graph.reserve(size);
    for (const auto& f : filters) {
        if (!graph.empty()) graph.push_back(',');
        graph += f;
    }
    return graph;
}

FrameWindow bbox_frame_window(std::int32_t start, std::int32_t end, double duration, double fps) {
    const std::int64_t shown = saturating_add(start, saturating_ceil(duration * fps));
    return {start, saturate32(std::min<std::int64_t>(end, shown))};
}

namespace {

// The detections of `uuid` in the window, in frame order; none (logged) when the query fails.
std::vector<BboxRow> bbox_rows(const http::RequestContext& ctx, const std::string& uuid, const FrameWindow& window) {
    const auto& db = *ctx.state().db;
    const std::string sql = "SELECT frame_number, x, y, width, height, trace_id FROM " +
                            db.table("face_detections") +
                            " WHERE file_uuid = $1 AND frame_number BETWEEN $2 AND $3 ORDER BY frame_number";
    std::vector<BboxRow> out;
    try {
        const auto rows = core::db::exec(db.pool(), sql, core::db::Params().add(uuid).add(window.first).add(window.last));
        for (const auto& r : rows) {
            namespace row = core::db::row;
            BboxRow b;
            b.frame_number = row::int32(r, "frame_number");
            const auto x = row::opt_int32(r, "x");
            const auto y = row::opt_int32(r, "y");
            const auto w = row::opt_int32(r, "width");
            const auto h = row::opt_int32(r, "height");
            if (x && y && w && h) b.box = Box{*x, *y, *w, *h};
            b.trace_id = row::opt_int32(r, "trace_id");
            out.push_back(b);
        }
    } catch (const std::exception& e) {
        spdlog::error("bbox query error: {}", e.what());
        return {};
    }
    return out;
}

}  // namespace

http::Response bbox_overlay_video(http::RequestContext& ctx) {
    const auto q = http::read_query<BboxParams>(ctx);
    const std::int32_t start = q.start.value_or(0);
    const std::int32_t end = q.end.value_or(std::numeric_limits<std::int32_t>::max());
    double duration = q.duration.value_or(10.0);
    // NaN passes every comparison as false, so it is refused by name with the endless ones.
    if (!std::isfinite(duration) || duration <= 0) throw http::BadRequest();
    const std::string uuid = video_uuid_param(ctx);
    const VideoRow video = video_row(ctx, uuid);
    const double seek = start / video.fps;
    if (!std::isfinite(seek)) throw http::InternalError();
    duration = bounded_span(seek, duration, video.duration, shared().settings());
    const std::string face_uuid = q.face_uuid ? core::storage::fold_video_uuid(*q.face_uuid) : uuid;
    const auto rows = bbox_rows(ctx, face_uuid, bbox_frame_window(start, end, duration, video.fps));
    const auto input = open_stored(video.file_path);
    ClipDir dir;
    const fs::path script = dir.path() / ("vf_" + random_uuid_v4() + ".txt");
    write_filter_script(script, filter_graph(bbox_filters(rows, start)));
    const fs::path out = dir.path() / ("bbox_" + random_uuid_v4() + ".mp4");
    const auto result = run_ffmpeg({"-ss", fmt_plain_double(seek), "-i", input.child_path(), "-t",
                                    fmt_plain_double(duration), "-filter_complex_script", script.string(),
                                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-an", "-movflags",
                                    "+faststart", "-y", out.string()},
                                   input, false);
    if (!result.success()) throw http::InternalError();
    return clip_response(out);
}

http::RouteSet bbox_routes() {
    return {
        http::get("/api/v1/file/:file_uuid/video/bbox", bbox_overlay_video),
        http::get("/api/v1/file/:file_uuid/trace/:trace_id/video", trace_video),
        http::get("/api/v1/file/:file_uuid/video", stream_video, stream_video_quick),
        http::get("/api/v1/file/:file_uuid/thumbnail", face_thumbnail),
    };
}

}  // namespace quorvane::api::routes::media
