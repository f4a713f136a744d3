/*
 * Stores one result row per job and processor and follows it from pending to a final status.
 * create_processor_result makes or finds the row and returns the id that the updates take. Both
 * updates go through run_update, which assembles one statement from optional parts, and the
 * statement itself sets the start and completion times from the new status. Results are read back
 * either for one job or as the latest per processor of a video.
 */
#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/time_text.hpp"
#include "core/db/video_guard.hpp"

namespace quorvane::core::db {
namespace {

constexpr const char* kResultColumns =
    "id, job_id, processor, status, output_path, started_at, completed_at, error_message, "
    "progress_total, progress_current, last_checkpoint, created_at, updated_at, duration_secs, "
    "chunks_produced, frames_processed, output_size_bytes, retry_count";
// Qualified with pr because the query joins monitor_jobs, which has an id column too. PostgreSQL
// names a cast column after its source, so started_at::TEXT is still read as "started_at".
constexpr const char* kResultColumnsAsText =
    "pr.id, pr.job_id, pr.processor, pr.status, pr.output_path, pr.started_at::TEXT, "
    "pr.completed_at::TEXT, pr.error_message, pr.progress_total, pr.progress_current, "
    "pr.last_checkpoint, pr.created_at::TEXT, pr.updated_at::TEXT, pr.duration_secs, "
    "pr.chunks_produced, pr.frames_processed, pr.output_size_bytes, pr.retry_count";

// {0} the table, {1} the condition that holds the video row of $3.
constexpr const char* kCreateProcessorResult =
    "INSERT INTO {0} (job_id, processor, file_uuid, status) SELECT $1, $2, $3, 'pending' WHERE {1} "
    "ON CONFLICT (job_id, processor) DO UPDATE SET job_id = EXCLUDED.job_id RETURNING id";

// {0}: table; {1}: the count assignments; {2}: the duration assignment.
constexpr const char* kUpdateProcessorResult =
    "UPDATE {0} SET status = $1, error_message = $2, result = $3{1}, "
    "started_at = CASE WHEN $1 = 'running' AND started_at IS NULL THEN CURRENT_TIMESTAMP "
    "ELSE started_at END, "
    "completed_at = CASE WHEN $1 IN ('completed', 'failed', 'skipped') THEN CURRENT_TIMESTAMP "
    "ELSE completed_at END, "
    "updated_at = CURRENT_TIMESTAMP{2} WHERE id = $4";
// The numbers follow the four fixed parameters of the update, so run_update has to bind the two
// counts last, chunks before frames.
constexpr const char* kCountAssignments = ", chunks_produced = $5, frames_processed = $6";
// The right-hand side sees the row as it was before the update. A row started at 10:00:00 and
// finished at 10:01:30 gets 90 seconds; one that was never marked running is measured from
// created_at.
constexpr const char* kDurationAssignment =
    ", duration_secs = EXTRACT(EPOCH FROM (CURRENT_TIMESTAMP - COALESCE(started_at, created_at)))";

// Takes the running rows of all jobs, not of one, so a row that is still being worked on would be
// closed too.
constexpr const char* kResetStaleProcessorResults =
    "UPDATE {} SET status = $1, error_message = $2, completed_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE status = 'running'";
constexpr const char* kResultsByJob =
    "SELECT {} FROM {} WHERE job_id = $1 ORDER BY created_at ASC";
// DISTINCT ON keeps the first row of each processor in the sort order, so job_id DESC picks the
// newest job: with asr rows for jobs 7 and 9, the one of job 9 is returned. The ORDER BY has to
// begin with pr.processor for this to be valid.
constexpr const char* kLatestResultsByFileUuid =
    "SELECT DISTINCT ON (pr.processor) {} FROM {} pr JOIN {} mj ON pr.job_id = mj.id "
    "WHERE mj.uuid = $1 ORDER BY pr.processor, pr.job_id DESC";

// The same three statuses set completed_at in kUpdateProcessorResult; the two lists have to stay
// equal.
bool is_final(ProcessorJobStatus s) {
    return s == ProcessorJobStatus::completed || s == ProcessorJobStatus::failed ||
           s == ProcessorJobStatus::skipped;
}

// Reads the fields every reader shares; the four times are left to the caller.
ProcessorResult read_result_values(const pqxx::row& r) {
    ProcessorResult p;
    p.id = row::int32(r, "id");
    p.job_id = row::int32(r, "job_id");
    // A processor name that cannot be mapped reads as asr and an unmapped status as pending, so
    // one such row does not fail the whole read.
    p.processor = processor_type_from_db_str(row::text(r, "processor")).value_or(ProcessorType::asr);
    p.status = processor_job_status_from_db_str(row::text(r, "status"))
                   .value_or(ProcessorJobStatus::pending);
    p.error_message = row::opt_text(r, "error_message");
    p.duration_secs = row::opt_float64(r, "duration_secs");
    p.chunks_produced = row::int32(r, "chunks_produced");
    p.frames_processed = row::int32(r, "frames_processed");
    p.output_size_bytes = row::int64(r, "output_size_bytes");
    p.retry_count = row::int32(r, "retry_count");
    return p;
}

std::optional<std::string> opt_utc_text(const pqxx::row& r, const char* column) {
    auto t = row::opt_timestamp(r, column);
    if (!t) return std::nullopt;
    return utc_text(*t);
}

// counts and n go together: the text with $5 and $6 needs both values bound, and without it
// PostgreSQL rejects the extra parameters. error_message and result are assigned on each call, so
// values from an earlier update are replaced.
void run_update(const PostgresDb& db, ConnectionPool& pool, std::int32_t result_id,
                ProcessorJobStatus status, const std::optional<std::string>& error_message,
                const std::optional<nlohmann::json>& result, const char* counts,
                const char* duration, const std::optional<std::pair<std::int32_t, std::int32_t>>& n) {
    Params p;
    p.add(as_str(status)).add(error_message).add_json(result).add(result_id);
    if (n) p.add(n->first).add(n->second);
    exec(pool,
         fmt::format(kUpdateProcessorResult, db.table("processor_results"), counts, duration), p);
}

}  // namespace

// On a conflict the statement sets job_id to itself, a change without effect that makes RETURNING
// give the id of the existing row, where DO NOTHING would return none. A repeated call therefore
// gets the same id and leaves the status alone. No row at all means that the condition on the
// video did not hold.
std::int32_t PostgresDb::create_processor_result(std::int32_t job_id, ProcessorType processor,
                                                 const std::string& file_uuid) const {
    pqxx::result rows = exec(*pool_,
                             fmt::format(kCreateProcessorResult, table("processor_results"),
                                         video_row_held(table("videos"), 3)),
                             Params().add(job_id).add(as_str(processor)).add(file_uuid));
    if (rows.empty()) throw VideoNotRegisteredError::for_uuid(file_uuid);
    return row::int32(rows[0], "id");
}

void PostgresDb::update_processor_result(std::int32_t result_id, ProcessorJobStatus status,
                                         const std::optional<std::string>& error_message,
                                         const std::optional<nlohmann::json>& result) const {
    run_update(*this, *pool_, result_id, status, error_message, result, "", "", std::nullopt);
}

void PostgresDb::update_processor_result_with_stats(std::int32_t result_id,
                                                    ProcessorJobStatus status,
                                                    const std::optional<std::string>& error_message,
                                                    const std::optional<nlohmann::json>& result,
                                                    std::int32_t chunks_produced,
                                                    std::int32_t frames_processed) const {
    // The counts are stored for any status, the duration only with a final one.
    run_update(*this, *pool_, result_id, status, error_message, result, kCountAssignments,
               is_final(status) ? kDurationAssignment : "",
               std::make_pair(chunks_produced, frames_processed));
}

std::uint64_t PostgresDb::reset_stale_processor_results(ProcessorJobStatus status,
                                                        const std::string& message) const {
    pqxx::result r = exec(*pool_, fmt::format(kResetStaleProcessorResults, table("processor_results")),
                          Params().add(as_str(status)).add(message));
    // The number of rows that were closed.
    return static_cast<std::uint64_t>(r.affected_rows());
}

std::vector<ProcessorResult> PostgresDb::get_processor_results_by_job(std::int32_t job_id) const {
    pqxx::result rows =
        exec(*pool_, fmt::format(kResultsByJob, kResultColumns, table("processor_results")),
             Params().add(job_id));
    std::vector<ProcessorResult> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        ProcessorResult p = read_result_values(r);
        p.started_at = opt_utc_text(r, "started_at");
        p.completed_at = opt_utc_text(r, "completed_at");
        p.created_at = utc_text(row::timestamp(r, "created_at"));
        // A NULL updated_at becomes an empty string, whereas created_at is read as a required
        // value.
        p.updated_at = opt_utc_text(r, "updated_at").value_or("");
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<ProcessorResult> PostgresDb::get_latest_processor_results_by_file_uuid(
    const std::string& uuid) const {
    pqxx::result rows = exec(*pool_,
                             fmt::format(kLatestResultsByFileUuid, kResultColumnsAsText,
                                         table("processor_results"), table("monitor_jobs")),
                             Params().add(uuid));
    std::vector<ProcessorResult> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        ProcessorResult p = read_result_values(r);
        // These times are the text of PostgreSQL's own cast and do not pass through utc_text,
        // unlike those of get_processor_results_by_job.
        p.started_at = row::opt_text(r, "started_at");
        p.completed_at = row::opt_text(r, "completed_at");
        p.created_at = row::text(r, "created_at");
        p.updated_at = row::opt_text(r, "updated_at").value_or("");
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace quorvane::core::db
