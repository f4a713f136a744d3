#include "worker/processor_lease.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include <pqxx/nontransaction>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "worker/processor.hpp"

namespace quorvane::worker {

namespace db = core::db;

namespace {

constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1::bigint) AS locked";
// {0}: the lease key's expression. Its two halves are the advisory lock's class and object ids.
constexpr const char* kLeaseHeld =
    "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid::bigint = ({0} >> 32) AND l.objid::bigint = ({0} & 4294967295))";
constexpr const char* kStillLocked =
    "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND granted "
    "AND pid = pg_backend_pid() AND objsubid = 1 AND classid::bigint = ($1::bigint >> 32) "
    "AND objid::bigint = ($1::bigint & 4294967295)";

// {0}: processor_results in each.
// Reads the row's video and kind and takes the transaction lock of that pair, which serialises
// the marks of one video and kind (a lock space of two int4 keys, apart from the leases' bigint
// keys), in one round trip.
constexpr const char* kSelectRowAndLock =
    "SELECT file_uuid, processor, pg_advisory_xact_lock(hashtext('quorvane.processor_run'), "
    "hashtext(file_uuid || '/' || processor)) FROM {0} WHERE id = $1";
// Run after the lock, so its snapshot sees every mark committed before: the row is marked
// running unless another row of the pair runs. $4, $5: the pair.
constexpr const char* kMarkUnlessRunningElsewhere =
    "WITH other AS (SELECT job_id FROM {0} WHERE file_uuid = $4 AND processor = $5 AND status = 'running' "
    "AND id <> $1 ORDER BY id LIMIT 1), "
    "marked AS (UPDATE {0} SET status = 'running', error_message = NULL, result = NULL, "
    "started_at = COALESCE(started_at, CURRENT_TIMESTAMP), completed_at = NULL, "
    "updated_at = CURRENT_TIMESTAMP, worker_id = $2, worker_lease = $3, child_pid = NULL, "
    "child_identity = NULL WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM other) RETURNING id) "
    "SELECT (SELECT job_id FROM other) AS other_job, (SELECT count(*) FROM marked) AS marked";
constexpr const char* kRecordChild =
    "UPDATE {0} SET child_pid = $2, child_identity = $3 "
    "WHERE id = $1 AND worker_lease = $4 AND status = 'running'";
constexpr const char* kFinish =
    "UPDATE {0} SET status = $2, error_message = $3, result = $4, chunks_produced = $5, "
    "frames_processed = $6, completed_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, "
    "duration_secs = EXTRACT(EPOCH FROM (CURRENT_TIMESTAMP - COALESCE(started_at, created_at))), "
    "child_pid = NULL, child_identity = NULL "
    "WHERE id = $1 AND status = 'running' AND worker_lease = $7";
// The orphan test on a row `pr`: running, and of no worker, of this worker ($1), or of a worker
// whose lease no session of this database holds. {0}: the lease test of pr.worker_lease.
constexpr const char* kOrphanRow =
    "pr.status = 'running' AND (pr.worker_lease IS NULL OR pr.worker_lease = $1 OR NOT {0})";
// {1}: orphan_row().
constexpr const char* kSelectOrphans =
    "SELECT pr.id, pr.file_uuid, pr.processor, pr.worker_id, pr.worker_lease, pr.child_pid, "
    "pr.child_identity FROM {0} pr WHERE {1} "
    "ORDER BY pr.id FOR UPDATE OF pr SKIP LOCKED";
// Whether kSelectOrphans would find a row other than this worker's runs in $2, without locking
// any: nearly every sweep finds none, and this costs one round trip where the transaction costs
// three. {1}: orphan_row().
constexpr const char* kAnyOrphan =
    "SELECT EXISTS (SELECT 1 FROM {0} pr WHERE "
    "NOT (pr.worker_lease IS NOT NULL AND pr.worker_lease = $1 AND pr.id = ANY($2::int4[])) "
    "AND {1}) AS found";
constexpr const char* kResetOrphans =
    "UPDATE {0} SET status = 'pending', error_message = $2, completed_at = NULL, "
    "updated_at = CURRENT_TIMESTAMP, worker_id = NULL, worker_lease = NULL, child_pid = NULL, "
    "child_identity = NULL WHERE id = ANY($1::int4[])";

const std::string& orphan_row() {
    static const std::string sql = fmt::format(kOrphanRow, lease_held_sql("pr.worker_lease"));
    return sql;
}

std::int64_t random_key() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    // Positive, so both halves read back as the lock's class and object ids.
    return static_cast<std::int64_t>(gen() >> 1) | 1;
}

}  // namespace

std::string lease_held_sql(std::string_view lease) { return fmt::format(kLeaseHeld, lease); }

std::string default_worker_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return fmt::format("{}:{}", host[0] ? host : "localhost", ::getpid());
}

WorkerLease::WorkerLease(const db::PostgresDb& store, std::string worker_id)
    : WorkerLease(store, std::move(worker_id), take(store, std::nullopt)) {}

WorkerLease::WorkerLease(const db::PostgresDb& store, std::string worker_id, Session session)
    : store_(store), worker_id_(std::move(worker_id)), key_(session.key), conn_(std::move(session.conn)) {}

WorkerLease::~WorkerLease() {
    if (!conn_) return;
    // Unlocked at once, so the next sweep of another worker sees the lease gone; closing the
    // session would release it too, but only once the server notices.
    try {
        pqxx::nontransaction tx(*conn_);
        db::exec(tx, "SELECT pg_advisory_unlock($1::bigint)", db::Params().add(key_));
    } catch (const std::exception&) {
    }
    conn_.reset();
}

WorkerLease::Session WorkerLease::take(const db::PostgresDb& store, std::optional<std::int64_t> wanted) {
    try {
        return db::translate_db_errors([&] {
            Session session;
            auto conn = store.pool().open_dedicated();
            for (int attempt = 0; attempt < 16; ++attempt) {
                const std::int64_t key = wanted.value_or(random_key());
                bool locked = false;
                {
                    pqxx::nontransaction tx(*conn);
                    locked = db::row::boolean(db::exec(tx, kTryLock, db::Params().add(key)).at(0), "locked");
                }
                if (locked) {
                    session.key = key;
                    session.conn = std::move(conn);
                    return session;
                }
                if (wanted) throw db::DatabaseError(fmt::format("lease {} is held by another session", key));
            }
            throw db::DatabaseError("no free lease key");
        });
    } catch (const Error& e) {
        throw e.with_context("Failed to take the worker lease");
    }
}

void WorkerLease::renew() {
    bool held = false;
    if (conn_) {
        try {
            pqxx::nontransaction tx(*conn_);
            auto rows = db::exec(tx, kStillLocked, db::Params().add(key_));
            held = db::row::int64(rows.at(0), "n") > 0;
        } catch (const std::exception& e) {
            spdlog::warn("[ProcessorPool] Worker lease {} lost: {}", key_, e.what());
        }
    }
    if (!held) {
        conn_.reset();
        conn_ = take(store_, key_).conn;
        spdlog::warn("[ProcessorPool] Worker lease {} taken again", key_);
    }
}

RunMark mark_result_running(const db::PostgresDb& store, std::int32_t result_id, const WorkerLease& lease) {
    const std::string table = store.table("processor_results");
    db::Transaction tx(store.pool());
    const auto row = db::exec(*tx, fmt::format(kSelectRowAndLock, table), db::Params().add(result_id));
    if (row.empty()) return {};
    const std::string file_uuid = db::row::text(row[0], "file_uuid");
    const std::string processor = db::row::text(row[0], "processor");
    const auto r = db::exec(*tx, fmt::format(kMarkUnlessRunningElsewhere, table),
                            db::Params()
                                .add(result_id)
                                .add(lease.worker_id())
                                .add(lease.key())
                                .add(file_uuid)
                                .add(processor));
    if (const auto other = db::row::opt_int32(r.at(0), "other_job")) return {RunMark::in_flight, *other};
    const bool marked = db::row::int64(r.at(0), "marked") > 0;
    tx.commit();
    return {marked ? RunMark::marked : RunMark::missing, 0};
}

void record_result_child(const db::PostgresDb& store, std::int32_t result_id, std::int64_t lease,
                         pid_t pid, const std::string& identity) {
    db::exec(store.pool(), fmt::format(kRecordChild, store.table("processor_results")),
             db::Params().add(result_id).add(static_cast<std::int32_t>(pid)).add(identity).add(lease));
}

std::uint64_t finish_result(const db::PostgresDb& store, std::int32_t result_id, std::int64_t lease,
                            db::ProcessorJobStatus status, const std::optional<std::string>& error_message,
                            const std::optional<nlohmann::json>& result, std::int32_t chunks_produced,
                            std::int32_t frames_processed) {
    auto r = db::exec(store.pool(), fmt::format(kFinish, store.table("processor_results")),
                      db::Params()
                          .add(result_id)
                          .add(db::as_str(status))
                          .add(error_message)
                          .add_json(result)
                          .add(chunks_produced)
                          .add(frames_processed)
                          .add(lease));
    return static_cast<std::uint64_t>(r.affected_rows());
}

std::uint64_t reset_orphaned_results(const db::PostgresDb& store, const WorkerLease& lease,
                                     const std::function<std::vector<std::int32_t>()>& tracked) {
    const std::string table = store.table("processor_results");
    // A row turning orphan after this look is found by the next sweep.
    const auto found = db::exec(store.pool(), fmt::format(kAnyOrphan, table, orphan_row()),
                                db::Params().add(lease.key()).add_array(tracked()));
    const bool any = db::row::boolean(found.at(0), "found");
    if (!any) return 0;
    db::Transaction tx(store.pool());
    auto rows = db::exec(*tx, fmt::format(kSelectOrphans, table, orphan_row()), db::Params().add(lease.key()));
    if (rows.empty()) return 0;
    // Read after the rows: a run marked running before the select is tracked by then.
    const std::vector<std::int32_t> ours = tracked();
    std::vector<std::int32_t> reset;
    for (const auto& r : rows) {
        const std::int32_t id = db::row::int32(r, "id");
        const auto owner = db::row::opt_int64(r, "worker_lease");
        const bool mine = owner && *owner == lease.key();
        if (mine && std::find(ours.begin(), ours.end(), id) != ours.end()) continue;
        const auto pid = db::row::opt_int32(r, "child_pid");
        const auto identity = db::row::opt_text(r, "child_identity");
        // A script of a gone worker may still run here; it must not run on beside the
        // processor's next start. This pool's own runs have ended, and their scripts with them.
        if (!mine && pid && identity && core::process::kill_group_if_same(*pid, *identity)) {
            spdlog::warn("[PID] Stopped script {} of gone worker {} for {}/{}", *pid,
                         db::row::opt_text(r, "worker_id").value_or("(unknown)"),
                         db::row::text(r, "file_uuid"), db::row::text(r, "processor"));
        }
        reset.push_back(id);
    }
    if (reset.empty()) return 0;
    auto r = db::exec(*tx, fmt::format(kResetOrphans, table),
                      db::Params().add_array(reset).add(std::string(kWorkerRestartedMessage)));
    tx.commit();
    return static_cast<std::uint64_t>(r.affected_rows());
}

}  // namespace quorvane::worker
