/*
 * Creates, lists and updates rows of the monitor_jobs table, and reports the state of a file's
 * follow-up tasks. Both create methods share one template that looks up the video's id, inserts a
 * pending job and maps the returned row; they differ only in running on the pool or in the
 * caller's transaction. The list methods differ in their WHERE clause and pass their rows through
 * the same mapper. Queries that return jobs share one column list, which has to stay in step with
 * that mapper. The update methods address a job by its id.
 */
#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::core::db {
namespace {

// Used both in the SELECT lists and in RETURNING, and read by name in read_job, so a column added
// there must be added here. PostgreSQL keeps the column's own name for a plain cast, so
// started_at::TEXT is still found as "started_at".
constexpr const char* kJobColumns =
    "id, uuid, video_path, status, current_processor, progress_total, progress_current, "
    "error_count, last_error, started_at::TEXT, updated_at::TEXT, created_at::TEXT, "
    "processors, completed_processors, failed_processors, video_id";

constexpr const char* kVideoIdByUuid = "SELECT id FROM {} WHERE file_uuid = $1";
// The first placeholder is the table and the second the column list. When the insert meets a
// conflict, DO NOTHING also suppresses RETURNING, so the result is empty instead of showing the
// existing job.
constexpr const char* kCreateMonitorJob =
    "INSERT INTO {} (uuid, video_path, status, video_id) VALUES ($1, $2, 'pending', $3) "
    "ON CONFLICT DO NOTHING RETURNING {}";
constexpr const char* kPendingJobs =
    "SELECT {} FROM {} WHERE status = 'pending' ORDER BY created_at ASC LIMIT $1";
constexpr const char* kRunningJobs =
    "SELECT {} FROM {} WHERE status = 'running' ORDER BY created_at ASC LIMIT $1";
// Picks running jobs with no processor result still pending or running. Results that are completed
// and failed let a job through, while completed and pending hold it back; a job with no result
// rows at all also passes. SKIP LOCKED leaves out jobs whose rows another transaction has locked,
// instead of waiting for them.
constexpr const char* kRunningJobsAllDone =
    "SELECT {} FROM {} mj WHERE status = 'running' AND NOT EXISTS ("
    "SELECT 1 FROM {} pr WHERE pr.job_id = mj.id AND pr.status IN ('pending', 'running')) "
    "ORDER BY updated_at ASC LIMIT $1 FOR UPDATE SKIP LOCKED";
constexpr const char* kUpdateJobStatus =
    "UPDATE {} SET status = $1, updated_at = CURRENT_TIMESTAMP WHERE id = $2";
constexpr const char* kUpdateJobProcessorsArrays =
    "UPDATE {} SET completed_processors = $1, failed_processors = $2, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = $3";

// Per task the newest job's row. A row that ended and is not failed completed (rows written
// before the status column came read 'running' there).
constexpr const char* kFollowUps =
    "SELECT job_id, task, attempts, last_error, CASE "
    "WHEN status = 'failed' AND retry_at IS NOT NULL THEN 'retrying' WHEN status = 'failed' THEN 'failed' "
    "WHEN finished_at IS NOT NULL THEN 'completed' ELSE status END AS state "
    "FROM (SELECT DISTINCT ON (task) * FROM {} WHERE file_uuid = $1 ORDER BY task, job_id DESC) f "
    "ORDER BY array_position(ARRAY['rule1', 'rule3', 'face_trace', 'tmdb_match', 'identity_agent', 'five_w1h'], "
    "task), task";

// Turns a NULL array into an empty list, so callers cannot tell a column that was never filled
// from one holding no names.
std::vector<std::string> text_list(const pqxx::row& r, const char* column) {
    if (r[column].is_null()) return {};
    return row::text_array(r, column);
}

// Maps one row that carries the columns of kJobColumns. unknown_status is used when the status
// text is not one the parser recognises, so an unexpected word does not make the read fail. The
// uuid is folded on the way out too, so the returned job has the folded form whatever form is
// stored.
MonitorJob read_job(const pqxx::row& r, MonitorJobStatus unknown_status) {
    MonitorJob j;
    j.id = row::int32(r, "id");
    j.uuid = storage::fold_video_uuid(row::text(r, "uuid"));
    j.video_path = row::opt_text(r, "video_path");
    j.status = monitor_job_status_from_db_str(row::text(r, "status")).value_or(unknown_status);
    j.current_processor = row::opt_text(r, "current_processor");
    j.progress_total = row::int32(r, "progress_total");
    j.progress_current = row::int32(r, "progress_current");
    j.error_count = row::int32(r, "error_count");
    j.last_error = row::opt_text(r, "last_error");
    j.started_at = row::opt_text(r, "started_at");
    j.updated_at = row::opt_text(r, "updated_at");
    j.created_at = row::text(r, "created_at");
    j.processors = text_list(r, "processors");
    j.completed_processors = text_list(r, "completed_processors");
    j.failed_processors = text_list(r, "failed_processors");
    j.video_id = row::opt_int64(r, "video_id");
    return j;
}

std::vector<MonitorJob> read_jobs(const pqxx::result& rows, MonitorJobStatus unknown_status) {
    std::vector<MonitorJob> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(read_job(r, unknown_status));
    return out;
}

// The two statements of a job insert, on the pool or inside a transaction (`Runner`).
template <typename Runner>
MonitorJob insert_monitor_job(const PostgresDb& db, Runner&& run, const std::string& given_uuid,
                              const std::optional<std::string>& video_path) {
    // Folded once before both statements, so the video lookup and the new job row use the same
    // form of the uuid.
    const std::string uuid = storage::fold_video_uuid(given_uuid);
    std::optional<std::int64_t> video_id;
    pqxx::result video = run(fmt::format(kVideoIdByUuid, db.table("videos")), Params().add(uuid));
    // A missing video is not an error here: video_id stays empty and the job is inserted without a
    // link to a video row.
    if (!video.empty()) video_id = static_cast<std::int64_t>(row::int32(video[0], "id"));

    pqxx::result rows = run(fmt::format(kCreateMonitorJob, db.table("monitor_jobs"), kJobColumns),
                            Params().add(uuid).add(video_path).add(video_id));
    // The insert returns no row when it hits a conflict, so an already existing job ends here as
    // an exception and its row is left as it was.
    if (rows.empty()) {
        throw DatabaseError("no rows returned by a query that expected to return at least one row");
    }
    // Reading the returned row, and not the arguments, picks up the values the database filled in,
    // such as id and created_at.
    return read_job(rows[0], MonitorJobStatus::pending);
}

}  // namespace

// The lookup and the insert go to the pool as two separate calls, so they do not form one
// transaction. Use create_monitor_job_in_tx when the job has to stand or fall with other writes.
MonitorJob PostgresDb::create_monitor_job(const std::string& given_uuid,
                                          const std::optional<std::string>& video_path) const {
    return insert_monitor_job(
        *this, [this](const std::string& sql, const Params& p) { return exec(*pool_, sql, p); },
        given_uuid, video_path);
}

// Runs both statements in the caller's transaction and does not commit, so the job becomes visible
// to other connections only once the caller commits.
MonitorJob PostgresDb::create_monitor_job_in_tx(const std::string& given_uuid,
                                                const std::optional<std::string>& video_path,
                                                Transaction& tx) const {
    return insert_monitor_job(
        *this, [&tx](const std::string& sql, const Params& p) { return exec(*tx, sql, p); },
        given_uuid, video_path);
}

// Returns at most limit jobs, ordered by created_at. It only reads: the jobs stay pending, and a
// second call can return the same ones until their status is changed.
std::vector<MonitorJob> PostgresDb::get_pending_jobs(std::int32_t limit) const {
    return read_jobs(exec(*pool_, fmt::format(kPendingJobs, kJobColumns, table("monitor_jobs")),
                          Params().add(limit)),
                     MonitorJobStatus::pending);
}

std::vector<MonitorJob> PostgresDb::get_all_running_jobs(std::int32_t limit) const {
    return read_jobs(exec(*pool_, fmt::format(kRunningJobs, kJobColumns, table("monitor_jobs")),
                          Params().add(limit)),
                     MonitorJobStatus::running);
}

// The table names fill the placeholders in order, first monitor_jobs and then processor_results
// for the subquery. Jobs come in ascending order of updated_at, so those untouched the longest are
// served first when limit cuts the list.
std::vector<MonitorJob> PostgresDb::get_running_jobs_with_all_processors_done(
    std::int32_t limit) const {
    return read_jobs(exec(*pool_,
                          fmt::format(kRunningJobsAllDone, kJobColumns, table("monitor_jobs"),
                                      table("processor_results")),
                          Params().add(limit)),
                     MonitorJobStatus::pending);
}

// Sets the status whatever the previous one was, so checking that a transition makes sense is up
// to the caller. It also renews updated_at, which moves the job back in the order used by
// get_running_jobs_with_all_processors_done.
void PostgresDb::update_job_status(std::int32_t job_id, MonitorJobStatus status) const {
    exec(*pool_, fmt::format(kUpdateJobStatus, table("monitor_jobs")),
         Params().add(as_str(status)).add(job_id));
}

// Replaces both arrays as a whole and does not append, so the caller has to pass the full lists;
// an empty vector clears its column.
void PostgresDb::update_job_processors_arrays(std::int32_t job_id,
                                              const std::vector<std::string>& completed,
                                              const std::vector<std::string>& failed) const {
    exec(*pool_, fmt::format(kUpdateJobProcessorsArrays, table("monitor_jobs")),
         Params().add_array(completed).add_array(failed).add(job_id));
}

// Returns one entry per task, taken from the row with the highest job_id, so older jobs of the
// same file do not show. The six tasks named in the query come in that order; any other gets a
// NULL position, sorts after them and then goes by name. A failed row with retry_at set reads
// 'retrying', and a row still marked 'running' but with finished_at set reads 'completed'.
std::vector<PostgresDb::FollowUpState> PostgresDb::get_follow_ups(const std::string& file_uuid) const {
    std::vector<FollowUpState> out;
    for (const auto& r : exec(*pool_, fmt::format(kFollowUps, table("job_follow_ups")), Params().add(file_uuid))) {
        FollowUpState f;
        f.job_id = row::int32(r, "job_id");
        f.task = row::text(r, "task");
        // Takes the state worked out by the CASE expression, not the raw status column, which can
        // differ from it.
        f.status = row::text(r, "state");
        f.attempts = row::int32(r, "attempts");
        f.error = row::opt_text(r, "last_error");
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace quorvane::core::db
