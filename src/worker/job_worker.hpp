#pragma once

// The job worker: the poll loop over monitor jobs, the planning of each job's processors in
// dependency order, and the hand-over of started processors to the processor pool.
//
//   JobWorker worker(db, redis, config);        // opens nothing
//   std::thread stopper([&] { wait_for_signal(); worker.request_stop(); });
//   worker.run();                                // polls until request_stop(), then shuts down
//
// One poll cycle (poll_and_process), in this order:
//   1. one machine snapshot (the resource probe) and its dynamic limit, for the health hash and
//      the machine's log line only; every slot test samples the machine afresh (the pool; the
//      CPU share over a recent window);
//   2. pool.sweep_stale();
//   3. stale-job reset: running jobs with no pending or running processor result (and no live
//      claim of another worker) go back to pending; then the follow-up sweep (FollowUpSweep);
//   4. the health hash "{prefix}health", one HMSET of the figures as they stand here (Redis
//      failures are silent), sent when the cycle's phases are over;
//   5. the machine's log line (the snapshot, the dynamic and the configured limit);
//   6. finishing phase: running jobs whose processors have all ended get their completion
//      check; one the check left open is planned again when a slot is free;
//   7. re-planning phase: running jobs with a pending or skipped result are planned, until no
//      slot is free;
//   8. intake phase: pending jobs, oldest first, are planned until no slot is free.
// A job checked or planned in one phase is not taken up again by a later phase of the same
// cycle, so no processor is started twice in one cycle. The pause after a cycle ends early when
// a run gives its slot back, so the next processor (or the job's completion check) does not
// wait out the poll interval. Such a cycle leaves out steps 2 and 3 (the sweeps) when they ran
// less than a poll interval ago: they look for what other workers, restarts and retry times
// left, which a run ending here does not change, and they would only delay the next start. So
// the sweeps still run at least once every poll interval, as in a worker that is never woken.
//
// Claims: before a job is checked or planned the worker claims it with one UPDATE ... RETURNING
// on its monitor_jobs row (claim_worker, claim_lease = the pool's worker lease). The claim
// succeeds only while the job is pending or running and no other living worker holds it, and is
// released when the job's turn ends. So two workers on one database never plan one job at
// once, a job that is completed, failed or cancelled is never reopened, and a worker that dies
// mid-planning leaves no claim that counts (its lease is gone).
//
// Planning one job (process_job): the processor list (the job's own, unknown names and
// duplicates dropped with a warning, else the default order; face moved before asr for videos
// of at most 3 cuts whose longest cut is over 600 s), the job marked running, the results map
// (this job's rows, plus processors whose newest row of the video is completed), then one walk
// over the list. Each processor, in order:
//   - its progress entry says running;
//   - running for another job of the same video: waited for (nothing written); a later pass
//     takes that run's result. The pool refuses a second run of one video and kind too
//     (ProcessorInFlight), which planning treats the same way;
//   - output present: its result file (verification::verified_file) exists and passes
//     verification::verify_output (a verdict is kept while the file stays unchanged, see
//     verification::VerdictCache), and this job's row for it is not running: recorded
//     completed, not started. When the video's newest outcome for the kind is a failed run, the
//     file is not taken as done: the processor is started to read it again
//     (ProcessorTask::reuse_result) and make its stores;
//   - running: left alone; completed: left alone (a row of an earlier job gives this job a
//     completed row); failed: started again, at most kMaxProcessorRestarts times per job (the
//     count is kept in processor_results.retry_count), after which it stays failed;
//   - a dependency that failed: recorded skipped; one that has not completed: deferred;
//   - no free slot: this processor and every later one are recorded skipped (a pending row and
//     Redis "skipped"), and the walk ends;
//   - otherwise its older result files are copied to dated backups and it is started through
//     the starter (ProcessorPool::start_processor by default), never waited for.
// The progress entries and the Redis "completed" hashes of the walk are written together before
// each start and at the walk's end. Every planning ends with the completion check.
//
// The completion check is the hook `CompletionCheck` below (JobWorkerOptions::completion_check);
// the default is make_completion_check() (worker/job_completion.hpp).
//
// Cancelled jobs and removed videos: a job that an unregistration cancelled (or whose video's row
// is gone) has its runs stopped by stop_cancelled_runs() within about a second; a planning that
// meets a video that is not registered (VideoNotRegisteredError from a store) cancels the job.
//
// Thread-safety: one thread runs run() (or drives poll_and_process() by hand); request_stop()
// may be called from any other thread. Not copyable.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/monitor_job_types.hpp"
#include "core/db/processor_types.hpp"
#include "core/platform/resources.hpp"
#include "worker/config.hpp"
#include "worker/processor.hpp"

namespace quorvane::core::db {
class PostgresDb;
class RedisClient;
struct VideoRecord;
}  // namespace quorvane::core::db

namespace quorvane::core::task {
class TaskRegistry;
}

namespace quorvane::verification {
class VerdictCache;
}

namespace quorvane::worker {

struct ProcessorPlan;  // job_worker_internal.hpp

// A failed processor is started again at most this many times within one job.
inline constexpr std::int32_t kMaxProcessorRestarts = 2;

// True when planning may start this failed row of the job again.
inline bool restart_allowed(const core::db::ProcessorResult& row) {
    return row.retry_count < kMaxProcessorRestarts;
}

// ---- the completion check hook -------------------------------------------------------------

// What a completion check decided about its job.
enum class CompletionOutcome {
    open,       // the job goes on (too few rows, or work still waiting); it may be planned again
    completed,  // the check marked the job completed
    failed,     // the check marked the job failed
};

// What the worker hands to every completion check.
struct CompletionRequest {
    std::int32_t job_id = 0;
    std::string file_uuid;  // checked and folded to lower case
    // The number of processor rows the job needs: the distinct kinds its planning walks (the
    // job's own valid names, or the ten of the default order).
    std::size_t expected_count = 0;
    // Those kinds, in planning order.
    std::vector<core::db::ProcessorType> processors;
};

// What the check may use: the worker's store and Redis client, the registry in which detached
// follow-up work is to be spawned (the worker waits for it at shutdown), and the output
// directory.
struct CompletionContext {
    std::shared_ptr<core::db::PostgresDb> db;
    std::shared_ptr<core::db::RedisClient> redis;
    std::shared_ptr<core::task::TaskRegistry> tasks;
    std::filesystem::path output_dir;
    // The checking worker's lease key (0: none). A follow-up claimed under a lease that no
    // session holds any more, and never finished, may be claimed again.
    std::int64_t worker_lease = 0;
};

// The completion check: decides from the job's processor_results rows whether the job is
// finished, writes that decision and starts the follow-up work, and says what it decided.
// Called with the job claimed by this worker, at the end of every planning and for each job of
// the finishing phase. It throws (quorvane::Error) when a store or Redis operation fails; the
// finishing phase drops that error, a planning passes it on. A failed row whose
// restart_allowed() is still true will be started again by a later planning.
using CompletionCheck = std::function<CompletionOutcome(const CompletionContext&, const CompletionRequest&)>;

// Called once per poll cycle, after the stale-job reset: claims and starts the follow-up work of
// any job that may run now (taken over from a worker that is gone, retried, or no longer
// waiting). Throws quorvane::Error when its store operation fails; the cycle logs it and goes on.
using FollowUpSweep = std::function<void(const CompletionContext&)>;

// ---- seams ---------------------------------------------------------------------------------

// The current time (UTC): the health hash's updated_at and the time stamp of backups.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// A pause of the loop; the default returns early when a stop is requested.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// The machine snapshot of one poll cycle.
using ResourceProbe = std::function<core::platform::SystemResources()>;
// Starts one processor run; throws when it cannot.
using ProcessorStarter = std::function<void(ProcessorTask)>;

// Every member has a production default.
struct JobWorkerOptions {
    // The pool's own seams (output directory, resource limit, launcher, project root, ...); the
    // worker shares its task registry with the pool (a registry is made when none is given).
    PoolOptions pool{};
    // Empty: core::platform::SystemResources::check_recent.
    ResourceProbe probe{};
    // Empty: std::chrono::system_clock::now.
    Clock clock{};
    // Empty: waits on the worker's stop request for at most the given time.
    Sleeper sleeper{};
    // Empty: ProcessorPool::start_processor of the worker's pool.
    ProcessorStarter starter{};
    // Empty check: make_completion_hooks() with its production defaults (its sweep too, unless
    // one is given). A check given without a sweep runs with no sweep.
    CompletionCheck completion_check{};
    FollowUpSweep follow_up_sweep{};
};

// Moves "face" to the place just before "asr" when the video's cut summary shows at most 3
// cuts and a longest cut over 600 seconds, and face comes after asr. Returns whether the rule
// applies to the video (the caller logs the rule and the move); `kinds` changes only when face
// stood after asr.
bool long_cut_rule_applies(const core::db::VideoRecord& video);
bool move_face_before_asr(std::vector<core::db::ProcessorType>& kinds);

// Copies the older result files of `processor` for the video in `output_dir` to dated backups
// "{uuid}.{name}.{YYYYmmdd_HHMMSS}.{rest}" (UTC `now`): every entry "{uuid}.{name}.{rest}" whose
// rest does not start with a digit. An existing backup name is left alone; failures are logged
// and passed over. Returns the backups made.
std::vector<std::filesystem::path> backup_result_files(const std::filesystem::path& output_dir,
                                                       std::string_view file_uuid,
                                                       core::db::ProcessorType processor,
                                                       std::chrono::system_clock::time_point now);

class JobWorker {
public:
    // Builds the pool for config.max_concurrent on the two shared clients. Opens no connection,
    // starts nothing, cannot fail.
    JobWorker(std::shared_ptr<core::db::PostgresDb> db, std::shared_ptr<core::db::RedisClient> redis,
              config::WorkerConfig config, JobWorkerOptions options = {});
    // Waits for the tasks still running (processor runs and follow-up work).
    ~JobWorker();
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    // The loop: logs its settings, then polls (or, disabled, sleeps 60 s at a time) with a
    // pause of poll_interval after every cycle, until request_stop().
    // Without a sleeper the pause ends as soon as a run has given its slot back since the last
    // pause began, and at once when one did so during the cycle.
    // Then shuts down (see shutdown()) and returns. Never throws.
    void run();

    // One poll cycle (see the top of this file). Throws quorvane::Error when one of the three
    // job queries fails (the rest of the cycle is then not run); every other failure is logged.
    void poll_and_process();

    // Plans one job as the intake phase does: claims it, plans it, runs the completion check,
    // releases it. A job that another worker holds, or that is no longer pending or running, is
    // passed over (debug line). Throws the error of the first operation whose failure ends the
    // planning; a job with an invalid file UUID or without any known processor is marked failed
    // and its error thrown.
    void process_job(core::db::MonitorJob job);

    // Asks the loop to end after the step it is in; the pause is cut short. Any thread.
    void request_stop();
    bool stop_requested() const noexcept { return stop_.load(); }

    // Kills the scripts (process groups) of this worker's runs whose job was cancelled or whose
    // row is gone with its unregistered video; their runs then end without recording an outcome.
    // Called at the start of every cycle and, while runs are in flight, every second of the
    // pause. Returns how many runs were told to stop; a failed look is logged and stops none.
    std::size_t stop_cancelled_runs();

    // Ends this worker's processor runs: their running rows go back to pending (with a
    // stopped-worker message), their scripts are killed with their process groups, and every
    // task of the registry (runs and follow-up work) is waited for, so all children are reaped.
    // Idempotent; run() calls it on its way out.
    void shutdown();

    ProcessorPool& pool() noexcept { return *pool_; }
    const config::WorkerConfig& config() const noexcept { return config_; }

private:
    struct Claim;   // a held claim on one job row
    struct Wakeup;  // the pause's condition: a stop, or a slot given back

    // Claims the job for this worker and refreshes it from its row; null when another living
    // worker holds it or it is no longer pending or running. Throws the store's error.
    std::unique_ptr<Claim> claim(core::db::MonitorJob& job);
    CompletionOutcome plan_claimed(core::db::MonitorJob& job, const ProcessorPlan& plan);
    // Runs the completion check for one job (the worker must hold its claim, as process_job and
    // the finishing phase do). Throws the check's error.
    CompletionOutcome check_and_complete_job(std::int32_t job_id, const std::string& file_uuid,
                                             const ProcessorPlan& plan);
    // The checked form of the job's UUID and its processor plan; a job failing either is
    // marked failed and the error thrown.
    ProcessorPlan admit(core::db::MonitorJob& job);
    void reset_stale_jobs();
    void sweep_follow_ups();
    // When `e` says the job's video is not registered (VideoNotRegisteredError): marks the job
    // cancelled, clears what its planning left outside PostgreSQL, and returns true. A job of a
    // removed video thus ends instead of failing again every cycle.
    bool end_job_of_unregistered_video(const core::db::MonitorJob& job, const std::exception& e);
    // The health hash's HMSET for this snapshot, and its write (Redis failures are silent).
    std::vector<std::string> health_fields(const core::platform::SystemResources& snapshot, std::size_t dynamic_limit) const;
    void write_health(const std::vector<std::string>& command);
    void pause(std::chrono::milliseconds duration);
    CompletionContext completion_context() const;
    std::filesystem::path output_dir() const;

    std::shared_ptr<core::db::PostgresDb> db_;
    std::shared_ptr<core::db::RedisClient> redis_;
    config::WorkerConfig config_;
    JobWorkerOptions options_;
    std::shared_ptr<core::task::TaskRegistry> tasks_;
    std::unique_ptr<ProcessorPool> pool_;
    // Verdicts of result files the walk found, kept while each file stays unchanged.
    std::unique_ptr<verification::VerdictCache> verdicts_;

    std::atomic<bool> stop_{false};
    // A run gave its slot back during the last pause (set by pause, read by the next cycle).
    bool woken_by_slot_ = false;
    // When steps 2 and 3 of a cycle last ran.
    std::optional<std::chrono::steady_clock::time_point> last_sweeps_{};
    // Shared with the pool's slot callback, which may run on a run's thread after this worker
    // is gone.
    std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace quorvane::worker
