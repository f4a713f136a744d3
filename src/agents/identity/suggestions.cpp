/*
 * Finds people identities that share files, and face traces without a name, through SQL that does
 * the pairing, filtering and sorting; the C++ binds parameters and copies rows into structs.
 * Absent filters go to the statements as NULL, which switches the matching condition off, so one
 * text serves both the filtered and the unfiltered call.
 */
#include "agents/identity/suggestions.hpp"

#include <fmt/format.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"

namespace quorvane::agents::identity {

namespace {

// Pairs over the distinct (identity, file) pairs: a pair's count is its number of shared files,
// whatever the number of detections in each. $1 NULL: every pair.
constexpr const char* kSelectMergePairs =
    "WITH seen AS (SELECT DISTINCT identity_id, file_uuid FROM face_detections WHERE identity_id IS NOT NULL) "
    "SELECT i1.uuid::text AS source_uuid, i2.uuid::text AS target_uuid, i1.name AS source_name, "
    "i2.name AS target_name, COUNT(*)::int8 AS shared_files "
    "FROM identities i1 JOIN identities i2 ON i1.id < i2.id "
    "JOIN seen s1 ON s1.identity_id = i1.id "
    "JOIN seen s2 ON s2.identity_id = i2.id AND s2.file_uuid = s1.file_uuid "
    "WHERE i1.identity_type = 'people' AND i2.identity_type = 'people' "
    "AND ($1::uuid IS NULL OR i1.uuid = $1::uuid OR i2.uuid = $1::uuid) "
    "GROUP BY i1.id, i2.id, i1.uuid, i2.uuid, i1.name, i2.name "
    "HAVING COUNT(*) > 0 ORDER BY shared_files DESC LIMIT 50";

// Placeholders: face_detections, identities (schema-qualified). A trace one of whose faces
// carries an identity has its name already and is no suggestion.
constexpr const char* kSelectUnnamedTraces =
    "SELECT fd.trace_id, fd.file_uuid, COUNT(*)::int8 AS face_count FROM {0} fd "
    "WHERE fd.trace_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM {1} i WHERE i.metadata->>'trace_id' = fd.trace_id::text) "
    "AND ($1::text IS NULL OR fd.file_uuid = $1::text) "
    "GROUP BY fd.trace_id, fd.file_uuid HAVING COUNT(*) >= $2::int8 AND COUNT(fd.identity_id) = 0 "
    "ORDER BY face_count DESC";
// Has no file or trace condition, so the figure covers the whole table whichever file was asked
// for.
constexpr const char* kCountUnclustered = "SELECT COUNT(*)::int8 AS count FROM face_detections WHERE identity_id IS NULL";

}  // namespace

std::vector<MergePair> load_merge_pairs(core::db::ConnectionPool& pool, const std::optional<std::string>& identity_id) {
    namespace row = core::db::row;
    const pqxx::result rows = core::db::exec(pool, kSelectMergePairs, core::db::Params().add(identity_id));
    std::vector<MergePair> pairs;
    pairs.reserve(rows.size());
    for (const auto& r : rows) {
        // Fields are filled by position and must follow MergePair's order. The join's i1.id <
        // i2.id lists a pair once and keeps an identity from pairing with itself.
        pairs.push_back({row::text(r, "source_uuid"), row::text(r, "target_uuid"), row::opt_text(r, "source_name"),
                         row::opt_text(r, "target_name"), row::int64(r, "shared_files")});
    }
    return pairs;
}

UnnamedTraces load_unnamed_traces(core::db::ConnectionPool& pool, const std::optional<std::string>& file_uuid,
                                  std::int64_t min_faces) {
    namespace row = core::db::row;
    const pqxx::result rows = core::db::exec(
        pool, fmt::format(kSelectUnnamedTraces, pool.table("face_detections"), pool.table("identities")),
        core::db::Params().add(file_uuid).add(min_faces));
    UnnamedTraces found;
    for (const auto& r : rows) {
        // Rows are grouped by trace and file, so a call without file_uuid may give the same trace
        // id once for each file that uses it.
        found.traces.push_back({row::opt_int32(r, "trace_id"), row::int64(r, "face_count")});
    }
    // A COUNT without GROUP BY yields one row even on an empty table, so at(0) finds it. It is a
    // separate statement: a write between the two may show here and not in the traces.
    found.unclustered = row::int64(core::db::exec(pool, kCountUnclustered).at(0), "count");
    return found;
}

}  // namespace quorvane::agents::identity
