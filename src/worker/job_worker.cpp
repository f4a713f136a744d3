// The job worker's loop, its poll cycle, the job claims and the shutdown.
#include "worker/job_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/db/video_removal.hpp"
#include "core/error.hpp"
#include "core/storage/uuid.hpp"
#include "core/task/registry.hpp"
#include "verification/verifier.hpp"
#include "worker/job_completion.hpp"
#include "worker/job_worker_internal.hpp"
#include "worker/processor_lease.hpp"

namespace quorvane::worker {

namespace db = core::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "A claim held by another worker that still lives": its lease key differs from ours ($N) and
// some session of this database holds that advisory lock. {0}: the job row's alias; {1}: the
// parameter holding our lease key; {2}: the lease test of the row's claim_lease.
constexpr const char* kLiveForeignClaim = "({0}.claim_lease IS NOT NULL AND {0}.claim_lease <> {1} AND {2})";

// {0}: monitor_jobs; {1}: the foreign-claim test for $3.
constexpr const char* kClaimJob =
    "UPDATE {0} mj SET claim_worker = $2, claim_lease = $3 "
    "WHERE mj.id = $1 AND mj.status IN ('pending', 'running') AND NOT {1} "
    "RETURNING mj.uuid, mj.video_path, mj.status, mj.processors";
constexpr const char* kReleaseClaim =
    "UPDATE {0} SET claim_worker = NULL, claim_lease = NULL WHERE id = $1 AND claim_lease = $2";

// {0}: monitor_jobs; {1}: processor_results; {2}: the foreign-claim test for $1.
constexpr const char* kResetStaleJobs =
    "UPDATE {0} mj SET status = 'pending', updated_at = NOW() "
    "WHERE mj.status = 'running' AND mj.id NOT IN ("
    "SELECT job_id FROM {1} WHERE status IN ('pending', 'running')) AND NOT {2}";

// {0}: processor_results.
constexpr const char* kReturnRunsToPending =
    "UPDATE {0} SET status = 'pending', error_message = $2, completed_at = NULL, "
    "updated_at = CURRENT_TIMESTAMP, worker_id = NULL, worker_lease = NULL, child_pid = NULL, "
    "child_identity = NULL WHERE status = 'running' AND worker_lease = $1 "
    "RETURNING file_uuid, processor";

// {0}: processor_results. The jobs of $1 with a row waiting to be started.
constexpr const char* kJobsWithWaitingRows =
    "SELECT DISTINCT job_id FROM {0} WHERE job_id = ANY($1::int4[]) AND status IN ('pending', 'skipped')";

constexpr std::string_view kWorkerStoppedMessage = "Worker stopped";

// {0}: processor_results; {1}: monitor_jobs. Of the rows $1 of this worker's runs, those whose
// run is to stop: the row is gone (its video was unregistered) or its job was cancelled.
constexpr const char* kRunsToStop =
    "SELECT h.id FROM unnest($1::int4[]) AS h(id) LEFT JOIN {0} pr ON pr.id = h.id "
    "LEFT JOIN {1} mj ON mj.id = pr.job_id WHERE pr.id IS NULL OR mj.status = 'cancelled'";
// {0}: monitor_jobs.
constexpr const char* kCancelJob =
    "UPDATE {0} SET status = 'cancelled', last_error = $2, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = $1 AND status IN ('pending', 'running')";
constexpr std::string_view kVideoUnregisteredMessage = "Video unregistered";
// How often the pause looks for runs to stop while runs are in flight.
constexpr std::chrono::seconds kStopCheckInterval{1};

std::string live_foreign_claim(std::string_view alias, std::string_view our_lease) {
    return fmt::format(kLiveForeignClaim, alias, our_lease, lease_held_sql(fmt::format("{}.claim_lease", alias)));
}

std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

std::string gpu_text(const core::platform::SystemResources& s) {
    if (!s.gpu_available) return "No GPU";
    if (!s.gpu_utilization_pct) return "GPU available";
    if (s.gpu_memory_used_pct) {
        return fmt::format("GPU util={:.1f}% mem={:.1f}%", *s.gpu_utilization_pct, *s.gpu_memory_used_pct);
    }
    return fmt::format("GPU util={:.1f}%", *s.gpu_utilization_pct);
}

std::chrono::milliseconds seconds_to_wait(std::uint64_t seconds) {
    // Far beyond any sensible interval, and far from the limits of the duration type.
    constexpr std::uint64_t kLongest = 10ULL * 365 * 24 * 3600;
    return std::chrono::seconds(std::min(seconds, kLongest));
}

}  // namespace

// ---- runs of cancelled jobs and removed videos ---------------------------------------------

std::size_t JobWorker::stop_cancelled_runs() {
    std::vector<ProcessorHandle> runs = pool_->running_handles();
    std::erase_if(runs, [](const ProcessorHandle& run) { return !run.kill_switch || run.kill_switch->fired(); });
    if (runs.empty()) return 0;
    std::vector<std::int32_t> ids;
    for (const auto& run : runs) ids.push_back(run.result_id);
    std::set<std::int32_t> ended;
    try {
        for (const auto& r : db::exec(db_->pool(),
                                      fmt::format(kRunsToStop, db_->table("processor_results"), db_->table("monitor_jobs")),
                                      db::Params().add_array(ids))) {
            ended.insert(db::row::int32(r, "id"));
        }
    } catch (const std::exception& e) {
        spdlog::warn("Failed to look for runs of cancelled jobs: {}", e.what());
        return 0;
    }
    std::size_t stopped = 0;
    for (const auto& run : runs) {
        if (!ended.contains(run.result_id)) continue;
        spdlog::info("Stopping processor {} for {} (result {}): its job was cancelled or its video unregistered",
                     db::as_str(run.processor), run.file_uuid, run.result_id);
        run.kill_switch->kill();
        ++stopped;
    }
    return stopped;
}

bool JobWorker::end_job_of_unregistered_video(const db::MonitorJob& job, const std::exception& e) {
    if (!db::is_video_not_registered(e)) return false;
    spdlog::info("Job {} ({}) cancelled: {}", job.uuid, job.id, e.what());
    try {
        db::exec(db_->pool(), fmt::format(kCancelJob, db_->table("monitor_jobs")),
                 db::Params().add(job.id).add(kVideoUnregisteredMessage));
    } catch (const std::exception& write) {
        spdlog::error("Failed to cancel job {}: {}", job.id, write.what());
    }
    // The planning may have written the job's Redis hashes after the removal cleared them.
    try {
        const auto& qdrant = options_.pool.qdrant;
        db::clear_video_outside_postgres(*redis_, qdrant ? qdrant() : db::QdrantDb(), job.uuid);
    } catch (const std::exception& clear) {
        spdlog::warn("Failed to clear what job {} left of its video: {}", job.id, clear.what());
    }
    return true;
}

// ---- claims --------------------------------------------------------------------------------

JobWorker::Claim::~Claim() {
    try {
        db::exec(store.pool(), fmt::format(kReleaseClaim, store.table("monitor_jobs")),
                 db::Params().add(job_id).add(lease));
    } catch (const std::exception& e) {
        // A claim left behind holds the job only while this worker lives.
        spdlog::warn("Failed to release the claim on job {}: {}", job_id, e.what());
    }
}

std::unique_ptr<JobWorker::Claim> JobWorker::claim(db::MonitorJob& job) {
    const std::int64_t lease = pool_->lease_key();
    const std::string table = db_->table("monitor_jobs");
    pqxx::result rows = db::exec(db_->pool(),
                                 fmt::format(kClaimJob, table, live_foreign_claim("mj", "$3")),
                                 db::Params().add(job.id).add(pool_->worker_id()).add(lease));
    if (rows.empty()) {
        spdlog::debug("Job {} ({}) is held by another worker or no longer open; passed over", job.uuid, job.id);
        return nullptr;
    }
    // The row as it is now, not as the batch query saw it.
    const auto& r = rows[0];
    job.uuid = core::storage::fold_video_uuid(db::row::text(r, "uuid"));
    job.video_path = db::row::opt_text(r, "video_path");
    job.status = db::monitor_job_status_from_db_str(db::row::text(r, "status")).value_or(job.status);
    job.processors = r["processors"].is_null() ? std::vector<std::string>{} : db::row::text_array(r, "processors");
    return std::unique_ptr<Claim>(new Claim{*db_, job.id, lease});
}

// ---- construction and the loop -------------------------------------------------------------

struct JobWorker::Wakeup {
    std::mutex mutex;
    std::condition_variable cv;
    bool slot_freed = false;  // a run gave its slot back since the last pause began

    void notify_slot_freed() {
        {
            std::lock_guard lock(mutex);
            slot_freed = true;
        }
        cv.notify_all();
    }
};

JobWorker::JobWorker(std::shared_ptr<db::PostgresDb> db, std::shared_ptr<db::RedisClient> redis,
                     config::WorkerConfig config, JobWorkerOptions options)
    : db_(std::move(db)),
      redis_(std::move(redis)),
      config_(config),
      options_(std::move(options)),
      verdicts_(std::make_unique<verification::VerdictCache>()),
      wakeup_(std::make_shared<Wakeup>()) {
    tasks_ = options_.pool.tasks ? options_.pool.tasks : std::make_shared<core::task::TaskRegistry>();
    PoolOptions pool_options = options_.pool;
    pool_options.tasks = tasks_;
    pool_options.on_slot_free = [wakeup = wakeup_, also = options_.pool.on_slot_free] {
        wakeup->notify_slot_freed();
        if (also) also();
    };
    pool_ = std::make_unique<ProcessorPool>(db_, redis_, static_cast<std::size_t>(config_.max_concurrent),
                                            std::move(pool_options));
    if (!options_.probe) options_.probe = [] { return core::platform::SystemResources::check_recent(); };
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    if (!options_.starter) options_.starter = [this](ProcessorTask task) { pool_->start_processor(std::move(task)); };
    if (!options_.completion_check) {
        CompletionHooks hooks = make_completion_hooks();
        options_.completion_check = std::move(hooks.check);
        if (!options_.follow_up_sweep) options_.follow_up_sweep = std::move(hooks.sweep);
    }
}

JobWorker::~JobWorker() {
    // Runs reach back into the pool; none may outlive it.
    tasks_->wait_all();
}

void JobWorker::request_stop() {
    {
        std::lock_guard lock(wakeup_->mutex);
        stop_.store(true);
    }
    wakeup_->cv.notify_all();
}

void JobWorker::pause(std::chrono::milliseconds duration) {
    if (options_.sleeper) {
        options_.sleeper(duration);
        return;
    }
    // A slot given back during the cycle just run ends the pause at once: a run may be waiting
    // for it (or for the dependency that has just completed). While runs are in flight the pause
    // looks for runs to stop every kStopCheckInterval.
    const auto until = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(wakeup_->mutex);
    woken_by_slot_ = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto step = std::min<std::chrono::steady_clock::duration>(until - now, kStopCheckInterval);
        if (step <= std::chrono::steady_clock::duration::zero() ||
            wakeup_->cv.wait_for(lock, step, [this] { return stop_.load() || wakeup_->slot_freed; })) {
            woken_by_slot_ = wakeup_->slot_freed;
            break;
        }
        if (pool_->get_running_count() == 0) continue;
        lock.unlock();
        stop_cancelled_runs();
        lock.lock();
    }
    wakeup_->slot_freed = false;
}

void JobWorker::run() {
    spdlog::info("Job Worker started with config: max_concurrent={}, poll_interval={}s", config_.max_concurrent,
                 config_.poll_interval);
    while (!stop_requested()) {
        if (!config_.enabled) {
            spdlog::warn("Worker is disabled, sleeping for 60s...");
            pause(60s);
            continue;
        }
        try {
            poll_and_process();
        } catch (const std::exception& e) {
            spdlog::error("Error during poll and process: {}", e.what());
        } catch (...) {
            spdlog::error("Error during poll and process: unknown error");
        }
        if (stop_requested()) break;
        pause(seconds_to_wait(config_.poll_interval));
    }
    shutdown();
}

fs::path JobWorker::output_dir() const {
    return options_.pool.output_dir.value_or(fs::path(core::config::output_dir()));
}

CompletionContext JobWorker::completion_context() const {
    std::int64_t lease = 0;
    try {
        lease = pool_->lease_key();
    } catch (const std::exception& e) {
        spdlog::warn("No worker lease for the completion check: {}", e.what());
    }
    return CompletionContext{db_, redis_, tasks_, output_dir(), lease};
}

// ---- one poll cycle ------------------------------------------------------------------------

void JobWorker::reset_stale_jobs() {
    try {
        const std::int64_t lease = pool_->lease_key();
        db::exec(db_->pool(),
                 fmt::format(kResetStaleJobs, db_->table("monitor_jobs"), db_->table("processor_results"),
                             live_foreign_claim("mj", "$1")),
                 db::Params().add(lease));
    } catch (const std::exception& e) {
        spdlog::error("Failed to reset stale running jobs: {}", e.what());
    }
}

void JobWorker::sweep_follow_ups() {
    if (!options_.follow_up_sweep || stop_requested()) return;
    try {
        options_.follow_up_sweep(completion_context());
    } catch (const std::exception& e) {
        spdlog::error("Failed to sweep follow-up work: {}", e.what());
    }
}

std::vector<std::string> JobWorker::health_fields(const core::platform::SystemResources& s, std::size_t dynamic_limit) const {
    const std::string key = core::config::redis_key_prefix() + "health";
    const std::string updated_at = db::format_rfc3339_utc(options_.clock());
    const std::size_t running = pool_->get_running_count();
    return {"HMSET", key,
            "status", "healthy",
            "cpu_idle_pct", one_decimal(s.cpu_idle_pct),
            "memory_available_mb", std::to_string(s.memory_available_mb),
            "memory_total_mb", std::to_string(s.memory_total_mb),
            "memory_used_pct", one_decimal(s.memory_used_pct),
            "gpu_available", s.gpu_available ? "true" : "false",
            "gpu_utilization_pct", s.gpu_utilization_pct ? one_decimal(*s.gpu_utilization_pct) : "",
            "gpu_memory_used_pct", s.gpu_memory_used_pct ? one_decimal(*s.gpu_memory_used_pct) : "",
            "dynamic_concurrency", std::to_string(dynamic_limit),
            "config_concurrency", std::to_string(config_.max_concurrent),
            "running_processors", std::to_string(running),
            "updated_at", updated_at};
}

void JobWorker::write_health(const std::vector<std::string>& command) {
    try {
        redis_->command(command);
    } catch (const std::exception&) {
        // Redis unreachable, or the write refused: the hash keeps the last cycle's values, and
        // readers see their time stamp.
    }
}

void JobWorker::poll_and_process() {
    // 1. One snapshot for the health hash and the log line.
    const core::platform::SystemResources snapshot = options_.probe();
    const std::size_t dynamic_limit =
        std::max<std::size_t>(snapshot.safe_max_concurrent(static_cast<std::size_t>(config_.max_concurrent)), 1);
    // 2, 3, 4, 5. A cycle that a run's end started goes straight to the phases when the sweeps
    // ran within the poll interval.
    const auto now = std::chrono::steady_clock::now();
    const bool sweeps_due = !woken_by_slot_ || !last_sweeps_ ||
                            now - *last_sweeps_ >= seconds_to_wait(config_.poll_interval);
    woken_by_slot_ = false;
    if (sweeps_due) {
        last_sweeps_ = now;
        pool_->sweep_stale();
        stop_cancelled_runs();
        reset_stale_jobs();
        sweep_follow_ups();
    }
    // The health hash holds what the cycle saw at this point (running count and time included),
    // but is sent once the phases below are done, however they end: no ready run waits for it.
    struct HealthWrite {
        JobWorker& worker;
        std::vector<std::string> command;
        ~HealthWrite() { worker.write_health(command); }
    } health{*this, health_fields(snapshot, dynamic_limit)};
    spdlog::info("System: CPU idle={:.1f}%, Memory={}MB/{}MB ({:.1f}%), {}. Dynamic concurrency: {} (config: {})",
                 snapshot.cpu_idle_pct, snapshot.memory_available_mb, snapshot.memory_total_mb,
                 snapshot.memory_used_pct, gpu_text(snapshot), dynamic_limit, config_.max_concurrent);

    const auto limit = static_cast<std::int32_t>(std::min<std::uint32_t>(config_.batch_size, INT32_MAX));
    // Jobs checked or planned in this cycle: a later phase leaves them to the next cycle.
    std::set<std::int32_t> handled;

    // 6. Finishing phase: every job gets its check, a full pool notwithstanding.
    for (db::MonitorJob job : db_->get_running_jobs_with_all_processors_done(limit)) {
        if (stop_requested()) return;
        if (!handled.insert(job.id).second) continue;
        std::unique_ptr<Claim> held;
        ProcessorPlan plan;
        CompletionOutcome outcome;
        try {
            held = claim(job);
            if (!held) continue;
            plan = admit(job);
            outcome = check_and_complete_job(job.id, job.uuid, plan);
        } catch (const std::exception& e) {
            // The next cycles see the job again.
            spdlog::debug("Completion check of job {} failed: {}", job.id, e.what());
            continue;
        }
        if (outcome != CompletionOutcome::open) continue;  // settled: never reopened
        if (!pool_->can_start()) continue;
        try {
            plan_claimed(job, plan);
        } catch (const std::exception& e) {
            if (!end_job_of_unregistered_video(job, e)) spdlog::error("Failed to reprocess job {}: {}", job.uuid, e.what());
        }
    }

    // 7. Re-planning phase. Which jobs have a waiting row is read for all of them at once: only
    // a job's own planning adds rows to it, and its runs never turn a row back to waiting.
    const std::vector<db::MonitorJob> running = db_->get_all_running_jobs(limit);
    std::set<std::int32_t> waiting;
    if (!running.empty() && pool_->can_start()) {
        std::vector<std::int32_t> ids;
        for (const auto& job : running) ids.push_back(job.id);
        try {
            for (const auto& r : db::exec(db_->pool(), fmt::format(kJobsWithWaitingRows, db_->table("processor_results")),
                                          db::Params().add_array(ids))) {
                waiting.insert(db::row::int32(r, "job_id"));
            }
        } catch (const std::exception&) {
            waiting.clear();  // as if no job had a waiting row
        }
    }
    for (db::MonitorJob job : running) {
        if (stop_requested()) return;
        if (handled.contains(job.id)) continue;
        if (!pool_->can_start()) break;
        if (!waiting.contains(job.id)) continue;
        handled.insert(job.id);
        try {
            process_job(job);
        } catch (const std::exception& e) {
            if (!end_job_of_unregistered_video(job, e)) spdlog::error("Failed to reprocess job {}: {}", job.uuid, e.what());
        }
    }

    // 8. Intake phase.
    const auto pending = db_->get_pending_jobs(limit);
    if (pending.empty()) return;
    spdlog::info("Found {} pending jobs", pending.size());
    for (const db::MonitorJob& job : pending) {
        if (stop_requested()) return;
        if (handled.contains(job.id)) continue;
        if (!pool_->can_start()) {
            spdlog::info("Max concurrent processors reached, waiting...");
            return;
        }
        handled.insert(job.id);
        try {
            process_job(job);
        } catch (const std::exception& e) {
            if (!end_job_of_unregistered_video(job, e)) spdlog::error("Failed to process job: {}", e.what());
        }
    }
}

// ---- shutdown ------------------------------------------------------------------------------

void JobWorker::shutdown() {
    const auto runs = pool_->running_handles();
    if (!runs.empty()) {
        spdlog::info("Job Worker stopping: {} processors running are stopped and return to pending", runs.size());
        // Rows first: the runs' own final writes then find their rows no longer theirs, so a
        // stopped run is not recorded as a failure and counts no restart.
        try {
            pqxx::result rows = db::exec(db_->pool(), fmt::format(kReturnRunsToPending, db_->table("processor_results")),
                                         db::Params().add(pool_->lease_key()).add(kWorkerStoppedMessage));
            for (const auto& r : rows) {
                try {
                    redis_->update_worker_processor_status(core::storage::fold_video_uuid(db::row::text(r, "file_uuid")),
                                                           db::row::text(r, "processor"), "pending",
                                                           std::string(kWorkerStoppedMessage), 0, 0, 0, 0, 0);
                } catch (const std::exception& e) {
                    spdlog::warn("Failed to update Redis processor status: {}", e.what());
                }
            }
        } catch (const std::exception& e) {
            spdlog::error("Failed to return stopped processor results to pending: {}", e.what());
        }
        for (const auto& run : runs) {
            if (run.kill_switch) run.kill_switch->kill();
        }
    }
    tasks_->request_stop();
    tasks_->wait_all();
    if (!runs.empty()) spdlog::info("Job Worker stopped");
}

}  // namespace quorvane::worker
