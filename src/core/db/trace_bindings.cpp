#include "core/db/trace_bindings.hpp"

#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"

namespace quorvane::core::db {

namespace {

// The two-key form of the advisory lock: its keys never meet the single 64-bit keys of the
// worker's leases (PostgreSQL tells the two forms apart).
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(1364546626, 1)";

// {0} identity_bindings, {1} face_detections. The trace id is compared as text, so a row of an
// outside writer whose value is no number is simply unsupported rather than a failed cast.
constexpr const char* kRemoveUnsupported =
    "DELETE FROM {0} ib WHERE ib.identity_type = 'trace' AND {2} "
    "AND NOT EXISTS (SELECT 1 FROM {1} fd WHERE fd.file_uuid = ib.file_uuid "
    "AND fd.trace_id::text = ib.identity_value AND fd.identity_id = ib.identity_id)";
constexpr const char* kAddSupported =
    "INSERT INTO {0} (identity_id, identity_type, identity_value, file_uuid) "
    "SELECT DISTINCT fd.identity_id, 'trace', fd.trace_id::text, fd.file_uuid FROM {1} fd "
    "WHERE {2} AND fd.identity_id IS NOT NULL AND fd.trace_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM {0} ib WHERE ib.identity_type = 'trace' AND ib.identity_id = fd.identity_id "
    "AND ib.file_uuid = fd.file_uuid AND ib.identity_value = fd.trace_id::text) "
    "ON CONFLICT DO NOTHING";

// The scope of one call: which binding rows ({0}) and which faces ({1}) it looks at.
struct Scope {
    const char* bindings;
    const char* faces;
};
constexpr Scope kVideo{"ib.file_uuid = $1", "fd.file_uuid = $1"};
constexpr Scope kIdentities{"ib.identity_id = ANY($1::int4[])", "fd.identity_id = ANY($1::int4[])"};

TraceBindingChanges sync(pqxx::transaction_base& tx, const ConnectionPool& pool, const Scope& scope,
                         const Params& params) {
    return translate_db_errors([&] {
        const std::string bindings = pool.table("identity_bindings");
        const std::string faces = pool.table("face_detections");
        exec(tx, kLock);
        TraceBindingChanges changes;
        changes.removed =
            exec(tx, fmt::format(kRemoveUnsupported, bindings, faces, scope.bindings), params).affected_rows();
        changes.added = exec(tx, fmt::format(kAddSupported, bindings, faces, scope.faces), params).affected_rows();
        return changes;
    });
}

}  // namespace

TraceBindingChanges sync_video_trace_bindings(pqxx::transaction_base& tx, const ConnectionPool& pool,
                                              const std::string& file_uuid) {
    return sync(tx, pool, kVideo, Params().add(file_uuid));
}

TraceBindingChanges sync_video_trace_bindings(ConnectionPool& pool, const std::string& file_uuid) {
    return translate_db_errors([&] {
        Transaction tx(pool);
        const TraceBindingChanges changes = sync_video_trace_bindings(tx.work(), pool, file_uuid);
        tx.commit();
        return changes;
    });
}

TraceBindingChanges sync_identity_trace_bindings(pqxx::transaction_base& tx, const ConnectionPool& pool,
                                                 const std::vector<std::int32_t>& identity_ids) {
    if (identity_ids.empty()) return {};
    return sync(tx, pool, kIdentities, Params().add_array(identity_ids));
}

}  // namespace quorvane::core::db
