// The processor pool's slots, the start of a run and the run's task.
#include "worker/processor.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/db/video_removal.hpp"
#include "core/platform/resources.hpp"
#include "core/error.hpp"
#include "core/storage/uuid.hpp"
#include "core/task/registry.hpp"
#include "verification/verifier.hpp"
#include "worker/processor_lease.hpp"

namespace quorvane::worker {

namespace db = core::db;
namespace fs = std::filesystem;

// The run map and the running count under one mutex. Runs are keyed by a serial of their own,
// so two runs of one result row (a restart while the old run is being killed) never share an
// entry, and the count always equals the number of entries.
struct ProcessorPool::Slots {
    mutable std::mutex mutex;
    std::map<std::uint64_t, ProcessorHandle> running;
    std::size_t running_count = 0;
    std::uint64_t next_serial = 0;
    std::function<void()> on_free;  // PoolOptions::on_slot_free, called outside the mutex
};

namespace {

// Owns one slot; gives it back on destruction, waiting for the mutex (which is never held
// across I/O, so the wait is short). Move-only.
class ProcessorCleanupGuard {
public:
    ProcessorCleanupGuard(std::shared_ptr<ProcessorPool::Slots> slots, std::uint64_t serial)
        : slots_(std::move(slots)), serial_(serial) {}
    ProcessorCleanupGuard(ProcessorCleanupGuard&& other) noexcept : slots_(std::move(other.slots_)), serial_(other.serial_) {}
    ProcessorCleanupGuard& operator=(ProcessorCleanupGuard&&) = delete;
    ProcessorCleanupGuard(const ProcessorCleanupGuard&) = delete;
    ~ProcessorCleanupGuard() { release(); }

    // Gives the slot back now rather than at destruction; later calls do nothing. Not to be
    // called from two threads at once.
    void release() {
        if (!slots_) return;
        const auto slots = std::move(slots_);
        {
            std::lock_guard lock(slots->mutex);
            if (slots->running.erase(serial_) > 0 && slots->running_count > 0) --slots->running_count;
        }
        if (slots->on_free) slots->on_free();
    }

private:
    std::shared_ptr<ProcessorPool::Slots> slots_;
    std::uint64_t serial_;
};

}  // namespace

ProcessorPool::ProcessorPool(std::shared_ptr<db::PostgresDb> store, std::shared_ptr<db::RedisClient> redis,
                             std::size_t max_concurrent, PoolOptions options)
    : store_(std::move(store)),
      redis_(std::move(redis)),
      max_concurrent_(max_concurrent),
      options_(std::move(options)),
      tasks_(options_.tasks ? options_.tasks : std::make_shared<core::task::TaskRegistry>()),
      slots_(std::make_shared<Slots>()) {
    if (options_.worker_name.empty()) options_.worker_name = default_worker_name();
    slots_->on_free = options_.on_slot_free;
}

ProcessorPool::~ProcessorPool() {
    // Runs reach back into the pool (store, Redis, lease); none may outlive it. A registry of
    // the pool's own waits here; a shared one is waited for by its owner before this.
    if (!options_.tasks) tasks_->wait_all();
}

std::size_t ProcessorPool::current_max() const {
    std::size_t limit = options_.resource_limit
                            ? options_.resource_limit(max_concurrent_)
                            : core::platform::SystemResources::check_recent().safe_max_concurrent(max_concurrent_);
    return std::max<std::size_t>(limit, 1);
}

bool ProcessorPool::can_start() const {
    std::size_t count = get_running_count();
    return count < current_max();
}

std::size_t ProcessorPool::get_running_count() const {
    std::lock_guard lock(slots_->mutex);
    return slots_->running_count;
}

std::vector<ProcessorHandle> ProcessorPool::running_handles() const {
    std::lock_guard lock(slots_->mutex);
    std::vector<ProcessorHandle> out;
    for (const auto& [serial, handle] : slots_->running) out.push_back(handle);
    return out;
}

WorkerLease& ProcessorPool::lease() const {
    std::lock_guard lock(lease_mutex_);
    if (!lease_) lease_ = std::make_unique<WorkerLease>(*store_, options_.worker_name);
    return *lease_;
}

std::string ProcessorPool::worker_id() const { return lease().worker_id(); }
std::int64_t ProcessorPool::lease_key() const { return lease().key(); }

void ProcessorPool::sweep_stale() {
    {
        std::lock_guard lock(slots_->mutex);
        const std::size_t handles = slots_->running.size();
        if (handles != slots_->running_count) {
            spdlog::warn("[ProcessorPool] Stale count detected: handles={}, count={}, fixing", handles,
                         slots_->running_count);
            slots_->running_count = handles;
        }
    }
    try {
        WorkerLease& held = lease();
        {
            std::lock_guard lock(lease_mutex_);
            held.renew();
        }
        auto tracked = [this] {
            std::lock_guard lock(slots_->mutex);
            std::vector<std::int32_t> ids;
            for (const auto& [serial, handle] : slots_->running) ids.push_back(handle.result_id);
            return ids;
        };
        std::uint64_t n = reset_orphaned_results(*store_, held, tracked);
        if (n > 0) spdlog::info("Returned {} stale processor results to pending", n);
    } catch (const std::exception& e) {
        spdlog::error("Failed to reset stale processor results: {}", e.what());
    }
}

std::size_t ProcessorPool::kill_existing_processor(std::int32_t result_id) {
    std::vector<ProcessorHandle> targets;
    {
        std::lock_guard lock(slots_->mutex);
        for (const auto& [serial, handle] : slots_->running) {
            if (handle.result_id == result_id && handle.kill_switch) targets.push_back(handle);
        }
    }
    for (const auto& handle : targets) {
        spdlog::warn("[PID] Killing existing run of {}/{} (result {})", handle.file_uuid, db::as_str(handle.processor),
                     result_id);
        handle.kill_switch->kill();
    }
    return targets.size();
}

void ProcessorPool::start_processor(ProcessorTask task) {
    const std::string name(db::as_str(task.processor));
    try {
        task.job.uuid = core::storage::normalize_video_uuid(task.job.uuid);
    } catch (const Error& e) {
        spdlog::error("Processor {} not started for job {}: {}", name, task.job.id, e.what());
        try {
            store_->update_processor_result(task.result_id, db::ProcessorJobStatus::failed, e.what(),
                                            std::nullopt);
        } catch (const std::exception& write) {
            spdlog::error("Failed to update processor result to failed: {}", write.what());
        }
        throw;
    }
    const std::string uuid = task.job.uuid;

    kill_existing_processor(task.result_id);

    const std::size_t limit = current_max();
    auto kill_switch = std::make_shared<core::process::KillSwitch>();
    std::uint64_t serial;
    {
        std::lock_guard lock(slots_->mutex);
        if (slots_->running_count >= limit) {
            throw Error(fmt::format("Max concurrent processors reached (dynamic limit: {})", limit));
        }
        serial = slots_->next_serial++;
        slots_->running.emplace(serial, ProcessorHandle{task.processor, task.result_id, uuid, kill_switch});
        ++slots_->running_count;
    }
    ProcessorCleanupGuard guard(slots_, serial);

    // The row says running before this returns, so no reader sees the run as pending.
    RunMark mark;
    try {
        mark = mark_result_running(*store_, task.result_id, lease());
        if (mark.outcome == RunMark::missing) {
            throw Error(fmt::format("no processor result with id {}", task.result_id));
        }
    } catch (const std::exception& e) {
        throw Error(e.what()).with_context(fmt::format("Failed to mark processor {} running", name));
    }
    if (mark.outcome == RunMark::in_flight) {
        throw ProcessorInFlight(fmt::format("Processor {} for {} is running for job {}", name, uuid, mark.other_job));
    }
    try {
        redis_->update_worker_processor_status(uuid, name, "running", std::nullopt, 0, 0, 0, 0, 0);
    } catch (const std::exception& e) {
        spdlog::warn("Failed to update Redis processor status: {}", e.what());
    }

    const std::string task_name = fmt::format("processor {} {}", name, uuid);
    auto body = [this, guard = std::make_shared<ProcessorCleanupGuard>(std::move(guard)), task = std::move(task), name,
                 kill_switch]() mutable { run_task(std::move(task), name, kill_switch, [&guard] { guard->release(); }); };
    if (options_.launcher) {
        options_.launcher(task_name, std::move(body));
    } else {
        tasks_->spawn(task_name, std::move(body));
    }
}

void ProcessorPool::run_task(ProcessorTask task, const std::string& name,
                             std::shared_ptr<core::process::KillSwitch> kill_switch,
                             const std::function<void()>& give_back_slot) const {
    const std::string& uuid = task.job.uuid;
    const std::int64_t lease_key = lease().key();
    spdlog::info("Starting processor {} for job {}", name, uuid);

    RunContext context;
    context.project_root = options_.project_root;
    context.output_dir = options_.output_dir;
    context.kill_switch = std::move(kill_switch);
    context.qdrant = options_.qdrant;
    context.reuse_result = task.reuse_result;
    context.env = core::process::Environment::current();
    if (task.frame_dir) {
        context.env->set("QUORVANE_FRAME_DIR", task.frame_dir->string());
    } else {
        context.env->unset("QUORVANE_FRAME_DIR");
    }
    const std::int32_t result_id = task.result_id;
    context.on_start = [this, result_id, lease_key](pid_t pid) {
        auto identity = core::process::process_identity(pid);
        if (!identity) return;
        try {
            record_result_child(*store_, result_id, lease_key, pid, *identity);
        } catch (const std::exception& e) {
            spdlog::warn("Failed to record the script of processor result {}: {}", result_id, e.what());
        }
    };

    // A run whose row went with its video (unregistered meanwhile) may have written its Redis
    // hash or vector points after the removal cleared them: they go again.
    auto clear_if_unregistered = [this](const std::string& video) {
        try {
            if (!db::exec(store_->pool(), fmt::format("SELECT 1 FROM {} WHERE file_uuid = $1", store_->table("videos")),
                          db::Params().add(video))
                     .empty()) {
                return;
            }
            db::clear_video_outside_postgres(*redis_, options_.qdrant ? options_.qdrant() : db::QdrantDb(), video);
        } catch (const std::exception& e) {
            spdlog::warn("Failed to clear what a run left of the unregistered video {}: {}", video, e.what());
        }
    };

    // The final write of both stores; the Redis hash follows the row unless another worker has
    // taken the row over.
    auto record_outcome = [&](db::ProcessorJobStatus status, const std::optional<std::string>& error,
                              const std::optional<nlohmann::json>& result, const ProcessorOutput& counts) {
        bool taken_over = false;
        try {
            taken_over = finish_result(*store_, result_id, lease_key, status, error, result,
                                       counts.chunks_produced, counts.frames_processed) == 0;
        } catch (const std::exception& e) {
            spdlog::error("Failed to update processor result to {}: {}", db::as_str(status), e.what());
        }
        if (taken_over) {
            spdlog::warn("Processor {} for job {}: result {} is no longer this worker's run; outcome {} not recorded",
                         name, uuid, result_id, db::as_str(status));
            clear_if_unregistered(uuid);
            return;
        }
        try {
            redis_->update_worker_processor_status(uuid, name, std::string(db::as_str(status)), error,
                                                   counts.frames_processed, counts.chunks_produced,
                                                   counts.total_frames, counts.retry_count, counts.pid);
        } catch (const std::exception& e) {
            spdlog::error("Failed to update Redis processor status: {}", e.what());
        }
        // Both stores hold the outcome: the slot can serve the next run while the check below
        // goes on.
        give_back_slot();
        // A completion check may have settled the job between the row write above and the hash
        // write: its keys are deleted after the settlement commits, so a hash written after
        // that deletion is removed again here.
        try {
            pqxx::result job = db::exec(store_->pool(),
                                        fmt::format("SELECT status FROM {} WHERE id = $1", store_->table("monitor_jobs")),
                                        db::Params().add(task.job.id));
            if (!job.empty() && db::row::text(job[0], "status") == "completed") {
                redis_->command({"DEL", db::redis_keys::processor_status(core::config::redis_key_prefix(), uuid, name)});
            }
        } catch (const std::exception& e) {
            spdlog::warn("Failed to check the job of processor {} for {}: {}", name, uuid, e.what());
        }
    };

    ProcessorOutput output;
    try {
        output = run_processor(*store_, task.job, task.processor, context);
    } catch (const std::exception& e) {
        // The whole chain: "Failed to run ..." alone would hide why (a full disk, say).
        const std::string message = e.what();
        if (db::is_video_not_registered(e)) {
            spdlog::info("Processor {} for job {} stopped: {}", name, uuid, e.what());
        } else {
            spdlog::error("Processor {} failed for job {}: {}", name, uuid, e.what());
        }
        record_outcome(db::ProcessorJobStatus::failed, message, std::nullopt, ProcessorOutput{});
        return;
    }

    const fs::path output_dir = options_.output_dir.value_or(fs::path(core::config::output_dir()));
    auto verification = verification::verify_output(task.processor, uuid, output_dir);
    if (!verification.passed) {
        const std::string list = verification.messages_text();
        spdlog::error("Processor {} output failed verification for job {}: {}", name, uuid, list);
        record_outcome(db::ProcessorJobStatus::failed, "verification failed: " + list, std::nullopt, ProcessorOutput{});
        return;
    }
    spdlog::info("Processor {} completed and verified for job {} ({} chunks, {} frames)", name, uuid,
                 output.chunks_produced, output.frames_processed);
    verification::cleanup_temp_files(task.processor, uuid, output_dir);
    record_outcome(db::ProcessorJobStatus::completed, std::nullopt, nlohmann::json::parse(output.result.dump()), output);
}

}  // namespace quorvane::worker
