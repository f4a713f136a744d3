/*
 * Answers two status questions: how many videos and chunks of various kinds are stored, and what
 * one fixed account's directory and videos look like. Each count is a separate statement, so rows
 * written in between can make the figures disagree slightly. A database failure turns the whole
 * reply into an internal error, whereas a directory that cannot be opened merely counts as 0.
 */
#include "api/routes/stats.hpp"

#include <dirent.h>

#include <cstdint>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::api::routes::stats {

namespace {

namespace db = core::db;

// The one placeholder is the table; "{{}}" is the literal empty JSON object '{}' once formatted.
constexpr const char* kCountAll = "SELECT COUNT(*) AS count FROM {}";
// The counts by type are taken independently of the total, which also includes chunks of any other
// type.
constexpr const char* kCountSentence = "SELECT COUNT(*) AS count FROM {} WHERE chunk_type = 'sentence'";
constexpr const char* kCountCut = "SELECT COUNT(*) AS count FROM {} WHERE chunk_type = 'cut'";
constexpr const char* kCountTime = "SELECT COUNT(*) AS count FROM {} WHERE chunk_type = 'time'";
constexpr const char* kCountSearchable = "SELECT COUNT(*) AS count FROM {} WHERE vector_id IS NOT NULL";
// The cast compares JSON values, not their text, so only a truly empty object is left out along
// with null.
constexpr const char* kCountWithVisual =
    "SELECT COUNT(*) AS count FROM {} WHERE visual_stats IS NOT NULL AND visual_stats != '{{}}'::jsonb";
constexpr const char* kCountWithSummary = "SELECT COUNT(*) AS count FROM {} WHERE summary_text IS NOT NULL";
constexpr const char* kCountPending = "SELECT COUNT(*) AS count FROM {} WHERE status = 'pending'";

// The pattern matches anywhere in the path, so a file named "demo_reel.mp4" in another directory
// counts too. LIKE is case-sensitive in PostgreSQL.
constexpr const char* kAccountVideos =
    "SELECT file_uuid, file_name, status FROM {} WHERE file_path LIKE '%demo%' ORDER BY id";

// The same name is written out in the pattern above; change both together.
constexpr const char* kAccountName = "demo";

// The table name is pasted into the statement as text, so it must come from the store's table(),
// never from a request. COUNT without grouping yields one row, and at(0) throws if there is none.
std::int64_t count_rows(const server::AppState& state, const char* statement, const std::string& table) {
    return db::row::int64(db::exec(state.db->pool(), fmt::format(fmt::runtime(statement), table)).at(0), "count");
}

// Every entry the listing yields, "." and ".." aside; 0 when the directory cannot be opened.
std::int64_t entries_in(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::int64_t n = 0;
    // readdir returns null at the end and on an error alike, so a listing that breaks off gives
    // the count so far. Subdirectories and hidden files count, but nothing below them is visited.
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

server::IngestStatsResponse ingest_stats(const server::AppState& state) {
    try {
        const std::string videos = state.db->table("videos");
        const std::string chunk = state.db->table("chunk");
        server::IngestStatsResponse r;
        r.total_videos = count_rows(state, kCountAll, videos);
        r.total_chunks = count_rows(state, kCountAll, chunk);
        r.sentence_chunks = count_rows(state, kCountSentence, chunk);
        r.cut_chunks = count_rows(state, kCountCut, chunk);
        r.time_chunks = count_rows(state, kCountTime, chunk);
        r.searchable_chunks = count_rows(state, kCountSearchable, chunk);
        r.chunks_with_visual = count_rows(state, kCountWithVisual, chunk);
        r.chunks_with_summary = count_rows(state, kCountWithSummary, chunk);
        r.pending_videos = count_rows(state, kCountPending, videos);
        return r;
    } catch (const std::exception&) {
        // One failed count discards those already made, so a partly filled reply is never sent.
        throw http::InternalError();
    }
}

server::SftpgoStatusResponse sftpgo_status(const server::AppState& state, const std::filesystem::path& home_dir) {
    server::SftpgoStatusResponse r;
    r.username = kAccountName;
    r.home_dir = core::text::to_utf8_lossy(home_dir.native());
    r.files_count = entries_in(home_dir);
    try {
        auto rows = db::exec(state.db->pool(), fmt::format(kAccountVideos, state.db->table("videos")));
        for (const auto& row : rows) {
            // The values are placed by position: uuid, name and status must follow the member
            // order of the record.
            r.registered_videos.push_back({db::row::text(row, "file_uuid"), db::row::text(row, "file_name"),
                                           db::row::text(row, "status")});
        }
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    return r;
}

http::Response get_ingest_stats(http::RequestContext& ctx) { return http::json_response(ingest_stats(ctx.state())); }

http::Response get_sftpgo_status(http::RequestContext& ctx) {
    // Passes the built-in upload directory, the one the upload scan falls back to when its
    // environment variable gives no value.
    return http::json_response(sftpgo_status(ctx.state(), core::config::default_upload_root()));
}

}  // namespace quorvane::api::routes::stats
