#pragma once

// Internal to the job worker: the worker lease, the SQL test that a lease is held, and the
// statements on processor_results that carry the worker's name. See the Leases paragraph of
// worker/processor.hpp.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/pool.hpp"
#include "core/db/processor_types.hpp"

namespace quorvane::core::db {
class PostgresDb;
}

namespace quorvane::worker {

// A PostgreSQL session advisory lock held on a connection of its own for as long as the lease
// lives; its key names the worker in processor_results.worker_lease. The key is random, taken
// with pg_try_advisory_lock (so no two live workers share one) and fixed for the lease's life:
// key() and worker_id() may be read from any thread without a lock. renew() is not thread-safe
// (the pool calls it under a mutex of its own).
class WorkerLease {
public:
    // Takes a fresh key. Throws quorvane::Error (the lease not taken, over the cause).
    WorkerLease(const core::db::PostgresDb& store, std::string worker_id);
    // Ends the lease: the connection is closed, which releases the lock.
    ~WorkerLease();
    WorkerLease(const WorkerLease&) = delete;
    WorkerLease& operator=(const WorkerLease&) = delete;

    std::int64_t key() const noexcept { return key_; }
    const std::string& worker_id() const noexcept { return worker_id_; }

    // Checks that the session still holds the lock; when the connection was lost, takes the same
    // key again on a new one. Throws as the constructor when that fails.
    void renew();

private:
    struct Session {
        std::int64_t key = 0;
        std::unique_ptr<pqxx::connection> conn;
    };
    // A connection holding the lock of `key`, or of a fresh random key when none is given.
    static Session take(const core::db::PostgresDb& store, std::optional<std::int64_t> key);
    WorkerLease(const core::db::PostgresDb& store, std::string worker_id, Session session);

    const core::db::PostgresDb& store_;
    const std::string worker_id_;
    const std::int64_t key_;
    std::unique_ptr<pqxx::connection> conn_;
};

// "{host name}:{pid}".
std::string default_worker_name();

// The SQL condition that the lease key `lease` (an expression of the statement, such as a row's
// worker_lease column) is held by some session of this database: that worker still lives.
std::string lease_held_sql(std::string_view lease);

// What mark_result_running did.
struct RunMark {
    enum Outcome { marked, missing, in_flight } outcome = missing;
    std::int32_t other_job = 0;  // in_flight: the job of the row that is running
};
// Sets the row's status to running under this worker, with no script yet, unless another row of
// the same video and kind is running (in_flight) or the row does not exist (missing). The test
// and the write hold a transaction lock of the video and kind, so of two marks of one pair at
// once only one succeeds. Throws the database error.
RunMark mark_result_running(const core::db::PostgresDb& store, std::int32_t result_id, const WorkerLease& lease);
// Records the run's script, while the row is still this worker's running row.
void record_result_child(const core::db::PostgresDb& store, std::int32_t result_id, std::int64_t lease,
                         pid_t pid, const std::string& identity);
// The final write of a run (completed or failed, with counts, duration and completion time),
// only while the row is running under `lease`. Returns the rows changed (0: taken over).
std::uint64_t finish_result(const core::db::PostgresDb& store, std::int32_t result_id, std::int64_t lease,
                            core::db::ProcessorJobStatus status,
                            const std::optional<std::string>& error_message,
                            const std::optional<nlohmann::json>& result, std::int32_t chunks_produced,
                            std::int32_t frames_processed);

// Returns to pending the running rows whose worker is gone, and this worker's running rows
// whose ids `tracked` (called for a first look without locks, and again after the rows are
// read) does not list; stops a gone worker's script first. Returns the rows changed. Throws the
// database error.
std::uint64_t reset_orphaned_results(const core::db::PostgresDb& store, const WorkerLease& lease,
                                     const std::function<std::vector<std::int32_t>()>& tracked);

}  // namespace quorvane::worker
