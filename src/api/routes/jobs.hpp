#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/records.hpp"

namespace pqxx {
class row;
}  // namespace pqxx

// The job list, GET /api/v1/jobs: monitor jobs whose status is in a requested set, newest
// first, one page at a time, with the number of all matching jobs. Thread-safe: every request
// opens its own store.
namespace quorvane::api::routes::jobs {

inline constexpr std::uint64_t kDefaultJobsPage = 1;
inline constexpr std::uint64_t kDefaultJobsPageSize = 20;
inline constexpr const char* kDefaultJobsStatus = "pending,running";

// The status filter: `text` split at every comma, each piece trimmed of white space; every
// piece kept in order (empty ones and duplicates too), none lower-cased.
std::vector<std::string> job_status_list(std::string_view text);

// The rows to skip for `page` (from 1) of `page_size`: nullopt for page 0 and for an offset or
// page size that PostgreSQL cannot take as a row count (above the signed 64-bit range, or an
// offset that overflows).
struct JobsWindow {
    std::int64_t limit = 0;
    std::int64_t offset = 0;
};
std::optional<JobsWindow> jobs_window(std::uint64_t page, std::uint64_t page_size) noexcept;

// One JobInfoResponse from one row of the list statement, each column read on its own so an
// odd row never fails: id 0, uuid "", current_processor null, progress 0, created_at "" and
// started_at null when unreadable (NULL included); status through MonitorJobStatus, any other
// text and an unreadable value giving "pending".
server::JobInfoResponse job_info_from_row(const pqxx::row& row);

// The page: the defaults applied (page 1, page size 20, status "pending,running"); a store of
// its own (request_store); the count of the jobs whose status equals one of the list's values
// and the page of them, newest created_at first, each value bound as its own parameter.
// Throws http::InternalError (500, empty body) for page 0, a window jobs_window refuses, a
// store that cannot be opened and a failed statement. Logs nothing.
server::JobListResponse list_jobs(const server::AppState& state, const server::JobsQuery& query);

// GET /api/v1/jobs: reads the query as JobsQuery (400 as the query reader answers).
http::Response list_jobs_route(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::jobs
