#pragma once

// The processor pool: the job worker's bookkeeping of the analysis processors that run in its
// process, the run of one processor (module, stores, verification, status), and the stores of
// module results.
//
// How the job worker uses it, from its one loop:
//
//   ProcessorPool pool(store, redis, config.max_concurrent);
//   for (;;) {
//       pool.sweep_stale();                    // first thing of every poll pass
//       ... health: pool.get_running_count(), pool.current_max() ...
//       if (pool.can_start()) {
//           pool.start_processor({.job = job, .result_id = row_id, .processor = type});
//           // returns once the row and the Redis hash say "running"; the run goes on as a
//           // tracked task of pool.tasks()
//       }
//   }
//   // shutdown: pool.tasks().wait_all();   (a run ends when its script does)
//
// Slots: one mutex guards the run map and the running count together, and is never held
// across the machine probe or any I/O. A slot is taken by start_processor and given back by a
// guard that the run's task owns, whatever way the task ends (also when it is dropped without
// running), so the count cannot leak.
//
// Leases: every pool holds a worker lease, a PostgreSQL session advisory lock on a connection
// of its own, taken before the first row is marked running. Each running row names its worker
// (worker_id, worker_lease) and the script it started (child_pid, child_identity). The sweep
// returns to pending only rows whose worker is gone (its lease held by no session) and this
// pool's own rows that no run tracks any more; before it does, it stops a dead worker's script
// that is still running on this machine (its process group, after /proc confirms it is that
// very script). Two workers on one database thus never reset each other's work, and a worker
// started after a crash takes over its predecessor's rows.
//
// Thread-safety: every member function may be called from any thread. Runs execute on the
// pool's task registry (or the launcher given in PoolOptions); the pool must outlive the runs
// it started (call tasks().wait_all() before destroying a pool given a shared registry).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/monitor_job_types.hpp"
#include "core/error.hpp"
#include "core/db/processor_types.hpp"
#include "core/process/child.hpp"

namespace quorvane::core::db {
class PostgresDb;
class RedisClient;
class QdrantDb;
}  // namespace quorvane::core::db

namespace quorvane::core::task {
class TaskRegistry;
}

namespace quorvane::core::processor {
struct AsrResult;
struct AsrxResult;
struct CutResult;
struct FaceResult;
struct OcrResult;
struct PoseResult;
struct SceneClassificationResult;
struct VisualChunkResult;
struct YoloResult;
}  // namespace quorvane::core::processor

namespace quorvane::worker {

// What the job worker hands to start_processor for one processor run.
struct ProcessorTask {
    core::db::MonitorJob job;
    // Published to the run's scripts as QUORVANE_FRAME_DIR; none removes that variable from
    // their environment.
    std::optional<std::filesystem::path> frame_dir{};
    std::int32_t result_id = 0;  // the run's processor_results row
    core::db::ProcessorType processor = core::db::ProcessorType::asr;
    // The module's result file is read again instead of running its script, when it still
    // passes verification (a retry of a run whose stores failed); its stores are made again.
    bool reuse_result = false;
};

// The outcome of one module run. `result` is the module record as JSON (null for story and a
// skipped scene run); retry_count and pid stay 0.
struct ProcessorOutput {
    nlohmann::ordered_json result;
    std::int32_t chunks_produced = 0;
    std::int32_t frames_processed = 0;
    std::int32_t total_frames = 0;
    std::int32_t retry_count = 0;
    std::int32_t pid = 0;
};

// One run in flight, as the pool tracks it.
struct ProcessorHandle {
    core::db::ProcessorType processor = core::db::ProcessorType::asr;
    std::int32_t result_id = 0;
    std::string file_uuid;
    // Fired by kill_existing_processor: kills the run's script and its process group.
    std::shared_ptr<core::process::KillSwitch> kill_switch;
};

// Starts a run's body as a detached, tracked task. The body owns the run's slot: destroying it
// without running it gives the slot back too.
using TaskLauncher = std::function<void(std::string name, std::function<void()> body)>;
// The cap on concurrent runs for the configured maximum (the machine probe by default).
using ResourceLimit = std::function<std::size_t(std::size_t configured)>;
// A Qdrant client for the face and voice stores.
using QdrantFactory = std::function<core::db::QdrantDb()>;

// The pool's seams; every member has a production default.
struct PoolOptions {
    // Holds venv/ and scripts/; nullopt: the root fixed at build time.
    std::optional<std::filesystem::path> project_root{};
    // Where result files lie; nullopt: the OUTPUT_DIR setting.
    std::optional<std::filesystem::path> output_dir{};
    // Empty: core::platform::SystemResources::check_recent() and its safe_max_concurrent on
    // every call.
    ResourceLimit resource_limit{};
    // The registry the runs are tracked in; empty: a registry of the pool's own.
    std::shared_ptr<core::task::TaskRegistry> tasks{};
    // Empty: tasks->spawn.
    TaskLauncher launcher{};
    // Empty: QdrantDb() from the environment.
    QdrantFactory qdrant{};
    // The worker's name in processor_results.worker_id; empty: "{host name}:{pid}".
    std::string worker_name{};
    // Called on the run's thread each time a run gives its slot back (after its final row
    // and Redis hash writes), with no lock of the pool held; empty: nothing. Must not throw.
    std::function<void()> on_slot_free{};
};

// What one run_processor call may be given beyond the store, the job and the kind.
struct RunContext {
    std::optional<std::filesystem::path> project_root{};
    std::optional<std::filesystem::path> output_dir{};
    std::optional<core::process::Environment> env{};       // the scripts' environment
    std::function<void(pid_t)> on_start{};                  // each script's pid once started
    std::shared_ptr<core::process::KillSwitch> kill_switch{};
    QdrantFactory qdrant{};
    bool reuse_result = false;  // see ProcessorTask::reuse_result
    // The bound over every script's time-out; nullopt: script_time_limit() for the video.
    std::optional<std::chrono::seconds> script_timeout{};
};

// The time-out of every script of one processor run: QUORVANE_SCRIPT_TIMEOUT_SECS when it is set
// to a positive number of seconds (read once per process), else 30 minutes plus ten times the
// video's duration. A module's own shorter time-out still holds. A run past it has its script's
// process group killed and fails.
std::chrono::seconds script_time_limit(double video_duration_secs);

// Thrown by start_processor when another processor_results row of the same video and kind is
// running (another job's run of the same module): the row stays as it was, nothing is started.
class ProcessorInFlight : public TypedError<ProcessorInFlight> {
public:
    using TypedError::TypedError;
};

class WorkerLease;  // processor_lease.cpp

class ProcessorPool {
public:
    // A pool with no run. Opens no connection and starts nothing; the worker lease is taken on
    // the first sweep or start.
    ProcessorPool(std::shared_ptr<core::db::PostgresDb> store,
                  std::shared_ptr<core::db::RedisClient> redis, std::size_t max_concurrent,
                  PoolOptions options = {});
    ~ProcessorPool();
    ProcessorPool(const ProcessorPool&) = delete;
    ProcessorPool& operator=(const ProcessorPool&) = delete;

    // The cap for now, at least 1: the resource limit for max_concurrent, sampled afresh (the
    // CPU share over a recent window, see core::platform::RecentCpuIdle).
    std::size_t current_max() const;
    // True when the running count is below current_max().
    bool can_start() const;
    std::size_t get_running_count() const;
    // The runs in flight (a copy).
    std::vector<ProcessorHandle> running_handles() const;

    // Once per poll pass. Repairs the running count from the run map (logging the mismatch),
    // renews the worker lease, then returns stale running rows to pending with the message
    // kWorkerRestartedMessage, no completion time and no worker (see Leases above). Never
    // throws: failures are logged at error.
    void sweep_stale();

    // Starts one run:
    //  1. checks the job's file UUID (32 hex characters; folded to lower case). A bad one marks
    //     the row failed with the message and throws it;
    //  2. kill_existing_processor for the row (a leftover of its own earlier start);
    //  3. takes a slot under current_max(), or throws quorvane::Error naming the dynamic limit,
    //     with nothing written;
    //  4. marks the row running under this worker's lease, and then the Redis hash (a Redis
    //     failure is logged and passed over). The mark is refused while another row of the same
    //     video and kind is running (decided under a transaction lock of that pair, so two
    //     workers never both win): the slot is given back and ProcessorInFlight thrown. A failed
    //     row write gives the slot back and throws its error, in the context of the processor's
    //     name;
    //  5. launches the run as a task named after the processor and the video, and returns. A
    //     launch failure is thrown; the slot is given back and the next sweep returns the row to
    //     pending.
    // The task runs run_processor, verifies the result file, cleans the module's temporary files
    // after a verified run, and writes completed (with the counts and result) or failed (with the
    // error's whole message, or the verifier's messages) to the row and the hash. Its
    // final row write applies only while the row is still running under this worker's lease, so
    // a run taken over by another worker is never overwritten.
    void start_processor(ProcessorTask task);

    // Kills the runs of this pool of the processor_results row `result_id` (their scripts'
    // process groups, through their kill switches): a leftover of an earlier start of the same
    // row. Runs of other rows, also of the same video and kind, and anything else are never
    // signalled (a run of a worker that is gone is stopped by the sweep). Returns how many runs
    // were told to stop.
    std::size_t kill_existing_processor(std::int32_t result_id);

    // The registry the runs are tracked in.
    core::task::TaskRegistry& tasks() const noexcept { return *tasks_; }
    // This worker's name and lease key (the lease is taken when missing; throws its error).
    std::string worker_id() const;
    std::int64_t lease_key() const;

    // ---- one run (processor_dispatch.cpp) ----

    // Runs the module of `processor` for the job's video (or reuses a cut result file), stores
    // its results and returns the output; writes no status. Throws quorvane::Error: for a job
    // without a video path or with an invalid video UUID; the video lookup's, the adapter's or
    // the narrative runner's error unchanged; a cut result file that cannot be read or parsed,
    // over the cause; a failed store of the result, in the context of the kind and the video,
    // over the store's error (the result file stays; a retry with reuse_result reads it again); or
    // VideoNotRegisteredError unchanged when the video was unregistered meanwhile (which ends
    // the run). Failed face and voice vector upserts are logged and passed over.
    static ProcessorOutput run_processor(const core::db::PostgresDb& store, const core::db::MonitorJob& job,
                                         core::db::ProcessorType processor, const RunContext& context = {});

    // ---- stores of module results (processor_store.cpp) ----
    //
    // Each replaces the video's earlier pre-chunks of its processor type in one transaction.
    // The time-row stores (asr, cut, scene) and the asrx store look the video up and throw
    // quorvane::Error when it has no row; frames are seconds × fps rounded
    // half away from zero, fps the video's when positive and finite, else 30. Each writes only
    // while the video's row exists: a video unregistered meanwhile throws
    // VideoNotRegisteredError and nothing is written.

    static void store_asr_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                 const core::processor::AsrResult& result);
    static void store_cut_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                 const core::processor::CutResult& result);
    // Also labels the video's scene chunks (chunk_type 'cut', chunk_id "scene_N"): each gets the
    // labels of the classified segment that overlaps it most in time (the earlier one on a
    // tie); a chunk that no segment overlaps is left unchanged. Label failures are logged only.
    static void store_scene_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                   const core::processor::SceneClassificationResult& result);
    static void store_ocr_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                 const core::processor::OcrResult& result);
    static void store_face_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                  const core::processor::FaceResult& result);
    static void store_pose_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                  const core::processor::PoseResult& result);
    static void store_yolo_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                  const core::processor::YoloResult& result);
    // Frame rows with coordinate_index = the segment's position, start_frame/end_frame from the
    // segment's times at the video's frame rate, start_time/end_time the segment's times, data
    // {"text", "speaker_id", "timestamp"}.
    static void store_asrx_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                  const core::processor::AsrxResult& result);
    // Stores every chunk under `file_uuid` and the video's row id `file_id`, whatever the result
    // file says (an upsert by chunk id). The first chunk that fails is logged and its error
    // thrown in the context of the chunk's index; VideoNotRegisteredError
    // (core/db/video_guard.hpp), when the video's row is gone, is thrown unchanged.
    static void store_visual_chunk_chunks(const core::db::PostgresDb& store, const std::string& file_uuid,
                                          std::int32_t file_id,
                                          const core::processor::VisualChunkResult& result);

    // ---- face and voice vectors (processor_store.cpp) ----
    //
    // Points of the face (512, cosine) and voice (192, cosine) collections, ids from
    // core/db/point_ids.hpp. Vectors of another length are skipped. Never throw: a collection
    // that cannot be ensured and a failed upsert are logged.
    static void store_face_embeddings_to_qdrant(const core::db::QdrantDb& qdrant, const std::string& file_uuid,
                                                const core::processor::FaceResult& result);
    static void store_voice_embeddings_to_qdrant(const core::db::QdrantDb& qdrant, const std::string& file_uuid,
                                                 const core::processor::AsrxResult& result);

    struct Slots;  // the run map and count behind their mutex, shared with every slot guard

private:
    // `give_back_slot` returns the run's slot early, once its outcome is in both stores.
    void run_task(ProcessorTask task, const std::string& name,
                  std::shared_ptr<core::process::KillSwitch> kill_switch,
                  const std::function<void()>& give_back_slot) const;
    WorkerLease& lease() const;

    std::shared_ptr<core::db::PostgresDb> store_;
    std::shared_ptr<core::db::RedisClient> redis_;
    std::size_t max_concurrent_;
    PoolOptions options_;
    std::shared_ptr<core::task::TaskRegistry> tasks_;
    std::shared_ptr<Slots> slots_;
    mutable std::mutex lease_mutex_;
    mutable std::unique_ptr<WorkerLease> lease_;
};

// The message of rows returned to pending by the sweep.
inline constexpr std::string_view kWorkerRestartedMessage = "Worker restarted";

}  // namespace quorvane::worker
