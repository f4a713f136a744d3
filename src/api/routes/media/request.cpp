/*
 * Turns the path and query of a media request into checked values: a uuid, the video's row or
 * path, an opened file, times and boxes. The uuid comes first, from video_uuid_param, because the
 * row lookups and the path cache use the text they are given without checking it. The path read
 * from the row then goes to open_stored. Database and file failures leave as thrown http errors,
 * while an absent or unreadable query value is a nullopt for the caller to judge.
 */
#include "api/routes/media/request.hpp"

#include <stdlib.h>

#include <cctype>
#include <clocale>
#include <exception>
#include <utility>

#include <locale.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/server/app_state.hpp"
#include "api/server/video_paths.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::api::routes::media {

namespace {

// The video's row with `columns` read by `read`: 404 when there is no row, 500 when the
// database fails or a value does not decode.
template <typename Read>
auto read_video(const http::RequestContext& ctx, const std::string& columns, const std::string& uuid, Read read) {
    const auto& db = *ctx.state().db;
    // Only the uuid is bound as a parameter; `columns` is spliced into the statement, so it must
    // stay a literal written in the code and never carry request text.
    const std::string sql = "SELECT " + columns + " FROM " + db.table("videos") + " WHERE file_uuid = $1";
    pqxx::result rows;
    try {
        rows = core::db::exec_prepared(db.pool(), sql, core::db::Params().add(uuid));
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    // Stands between the two try blocks so that neither catch can turn the 404 into a 500.
    if (rows.empty()) throw http::NotFound();
    try {
        return read(rows[0]);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
}

}  // namespace

std::string video_uuid_param(const http::RequestContext& ctx) {
    auto uuid = http::path_param<std::string>(ctx, "file_uuid");
    if (!core::storage::is_video_uuid(uuid)) throw http::NotFound();
    return core::storage::normalize_video_uuid(uuid);
}

core::storage::StoredFile open_stored(const std::string& file_path) {
    try {
        return core::storage::StoredFile::open(file_path);
    } catch (const core::storage::StoredFileError& e) {
        if (e.not_found()) throw http::NotFound();
        throw http::InternalError();
    }
}

std::string video_file_path(const http::RequestContext& ctx, const std::string& uuid) {
    auto read = [&] {
        return read_video(ctx, "file_path", uuid, [](const pqxx::row& r) { return core::db::row::text(r, "file_path"); });
    };
    const auto& paths = ctx.state().video_paths;
    if (!paths) return read();
    auto& cache = paths->cache();
    // A hit skips the database entirely; the file behind the path still has to be opened by the
    // caller.
    if (auto kept = cache.find(uuid)) return std::move(*kept);
    // Taken before the query, so the ticket is never newer than the row; one taken afterwards
    // could not reveal a change made while the query ran. When read() throws, nothing is stored.
    const auto ticket = cache.ticket();
    std::string path = read();
    cache.store(uuid, path, ticket);
    return path;
}

std::optional<std::string> query_value(const http::RequestContext& ctx, const char* key) {
    std::optional<std::string> out;
    // The loop runs to the end, so the last of repeated keys wins: "start=1&start=5" gives "5".
    for (auto& [k, v] : http::detail::query_pairs(ctx.raw_query())) {
        if (k == key) out = v;
    }
    return out;
}

VideoRow video_row(const http::RequestContext& ctx, const std::string& uuid) {
    // A NULL fps reads as 24, but a stored 0 stays 0, so callers that divide by it must check the
    // result.
    return read_video(ctx,
                      "file_path, COALESCE(fps, 24.0) AS fps, COALESCE(height, 0) AS height, "
                      "COALESCE(duration, 0) AS duration",
                      uuid, [](const pqxx::row& r) {
                          return VideoRow{core::db::row::text(r, "file_path"), core::db::row::float64(r, "fps"),
                                          core::db::row::int32(r, "height"), core::db::row::float64(r, "duration")};
                      });
}

double video_length(const http::RequestContext& ctx, const std::string& uuid) {
    return read_video(ctx, "COALESCE(duration, 0) AS duration", uuid,
                      [](const pqxx::row& r) { return core::db::row::float64(r, "duration"); });
}

std::optional<Box> detection_box(const pqxx::row& r) {
    namespace row = core::db::row;
    const auto x = row::opt_int32(r, "x");
    const auto y = row::opt_int32(r, "y");
    const auto w = row::opt_int32(r, "width");
    const auto h = row::opt_int32(r, "height");
    // Tests presence, not value: a box at x = 0 counts, while a single NULL drops the whole box.
    if (x && y && w && h) return Box{*x, *y, *w, *h};
    return std::nullopt;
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
        // Counts digits on both sides of the point, so "5." and ".5" pass and "." fails.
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
        // Leftover text rejects the value: "1.5s" stops at index 3 of 4, "0x10" at index 1.
        if (i != rest.size()) return std::nullopt;
    }
    // strtod in the C locale: overflow gives infinity and underflow zero, as a float reader
    // should; the grammar above keeps out what strtod would take beyond it.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // Copies `text`, not `rest`, to keep the sign, and because strtod_l needs a terminating null
    // that a string_view does not promise.
    const std::string s(text);
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace quorvane::api::routes::media
