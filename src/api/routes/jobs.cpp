/*
 * Turns a page number, a page size and a comma-separated status filter into two SQL statements,
 * one counting the matching jobs and one fetching a single page of them. The route handler reads
 * the query and passes it to list_jobs, which applies the defaults, splits the filter and works
 * out limit and offset before it opens a store. Both statements share the same numbered
 * placeholders and bound status values, so the count and the page use one filter. Each fetched row
 * is then converted column by column, which lets a damaged value degrade to a default instead of
 * failing the reply.
 */
#include "api/routes/jobs.hpp"

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/processor_types.hpp"
#include "core/db/sql.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/white_space.hpp"

namespace quorvane::api::routes::jobs {

namespace {

namespace db = core::db;

// {0} the table, {1} the placeholders of the status values.
constexpr const char* kCountJobs = "SELECT COUNT(*) FROM {0} WHERE status IN ({1})";
// {0} the table, {1} the placeholders, {2} and {3} those of limit and offset.
constexpr const char* kPageJobs =
    "SELECT id, uuid, video_path, status, current_processor, progress_total, progress_current, "
    "error_count, last_error, started_at::TEXT AS started_at, updated_at::TEXT AS updated_at, "
    "created_at::TEXT AS created_at, processors, completed_processors, failed_processors, video_id "
    "FROM {0} WHERE status IN ({1}) ORDER BY created_at DESC LIMIT ${2}::BIGINT OFFSET ${3}::BIGINT";

// "$1, $2, ..." for `n` values.
std::string placeholders(std::size_t n) {
    // Numbering starts at 1, as PostgreSQL counts parameters; n = 3 gives "$1, $2, $3". Zero would
    // give an empty IN list, but job_status_list returns at least one piece.
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) out += (i > 1 ? ", $" : "$") + std::to_string(i);
    return out;
}

// Runs one column read and swaps any standard exception for the fallback. The fallback's type is
// taken from the read itself, so callers spell out the exact type, such as an empty
// std::optional<std::string>.
template <typename Read>
auto or_default(Read&& read, decltype(read()) fallback) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

std::vector<std::string> job_status_list(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        // With no comma left, find gives npos, so substr takes the whole rest and the loop ends
        // after storing it. "a,,b" gives three pieces, the middle one empty.
        std::size_t comma = text.find(',');
        out.emplace_back(core::text::trim_white_space(text.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<JobsWindow> jobs_window(std::uint64_t page, std::uint64_t page_size) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (page == 0 || page_size > kMax) return std::nullopt;
    const std::uint64_t before = page - 1;
    // Dividing the limit instead of multiplying first detects an overflow without causing one. The
    // zero test guards the division; a page size of 0 passes and yields limit 0 and offset 0.
    if (page_size != 0 && before > kMax / page_size) return std::nullopt;
    // Page 3 of size 20 gives before = 2, so limit 20 and offset 40.
    return JobsWindow{static_cast<std::int64_t>(page_size), static_cast<std::int64_t>(before * page_size)};
}

server::JobInfoResponse job_info_from_row(const pqxx::row& r) {
    server::JobInfoResponse j;
    std::string status = or_default([&] { return db::row::text(r, "status"); }, std::string());
    // The text goes through the enum and back, so the reply carries only spellings that as_str
    // produces.
    j.status = std::string(db::as_str(db::monitor_job_status_from_db_str(status).value_or(db::MonitorJobStatus::pending)));
    j.id = or_default([&] { return db::row::int32(r, "id"); }, 0);
    j.uuid = core::storage::fold_video_uuid(or_default([&] { return db::row::text(r, "uuid"); }, std::string()));
    j.current_processor =
        or_default([&] { return db::row::opt_text(r, "current_processor"); }, std::optional<std::string>());
    j.progress_current = or_default([&] { return db::row::int32(r, "progress_current"); }, 0);
    j.progress_total = or_default([&] { return db::row::int32(r, "progress_total"); }, 0);
    j.created_at = or_default([&] { return db::row::text(r, "created_at"); }, std::string());
    j.started_at = or_default([&] { return db::row::opt_text(r, "started_at"); }, std::optional<std::string>());
    return j;
}

server::JobListResponse list_jobs(const server::AppState& state, const server::JobsQuery& query) {
    // 1, 2
    server::JobListResponse reply;
    reply.page = query.page.value_or(kDefaultJobsPage);
    reply.page_size = query.page_size.value_or(kDefaultJobsPageSize);
    const std::vector<std::string> statuses = job_status_list(query.status.value_or(kDefaultJobsStatus));
    std::optional<JobsWindow> window = jobs_window(reply.page, reply.page_size);
    // Refused before a store is opened, so a bad page costs no database work.
    if (!window) throw http::InternalError();

    try {
        // 3, 4
        std::shared_ptr<db::PostgresDb> store = server::request_store(state);
        const std::string table = store->table("monitor_jobs");
        const std::string in_list = placeholders(statuses.size());
        // Values are added in list order, matching the placeholders $1 to $n.
        db::Params filter;
        for (const auto& s : statuses) filter.add(s);

        // 6
        pqxx::result counted = db::exec(store->pool(), fmt::format(kCountJobs, table, in_list), filter);
        reply.count = db::row::int64(counted.at(0), "count");

        // 7
        db::Params page = filter;
        // Limit and offset go into a copy, because the count statement has no placeholders for
        // them. They must follow the statuses: with two statuses they are bound as $3 and $4, the
        // numbers passed to the format call below.
        page.add(window->limit).add(window->offset);
        pqxx::result rows = db::exec(
            store->pool(), fmt::format(kPageJobs, table, in_list, statuses.size() + 1, statuses.size() + 2), page);
        // 8
        reply.jobs.reserve(rows.size());
        for (const auto& r : rows) reply.jobs.push_back(job_info_from_row(r));
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    return reply;
}

http::Response list_jobs_route(http::RequestContext& ctx) {
    auto query = http::read_query<server::JobsQuery>(ctx);
    return http::json_response(list_jobs(ctx.state(), query));
}

}  // namespace quorvane::api::routes::jobs
