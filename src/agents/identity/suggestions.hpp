#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::core::db {
class ConnectionPool;  // core/db/pool.hpp
}  // namespace quorvane::core::db

// The queries behind the identity agent's suggestions. They only read; any number may run at
// once.
namespace quorvane::agents::identity {

// Two people identities seen in the same files; the source has the smaller id.
struct MergePair {
    std::string source_uuid;
    std::string target_uuid;
    std::optional<std::string> source_name;
    std::optional<std::string> target_name;
    std::int64_t shared_files = 0;
};

// Pairs of people identities over the distinct (identity, file) pairs of the detections, at
// most 50, most shared files first; with `identity_id`, only the pairs that have that
// identity's UUID on either side. Throws DatabaseError when the query fails (also for an
// `identity_id` that is not a UUID) or a row does not decode.
std::vector<MergePair> load_merge_pairs(core::db::ConnectionPool& pool, const std::optional<std::string>& identity_id);

// One face trace of one file and its number of detections.
struct UnnamedTrace {
    std::optional<std::int32_t> trace_id;
    std::int64_t face_count = 0;
};

struct UnnamedTraces {
    std::vector<UnnamedTrace> traces;  // largest face_count first
    std::int64_t unclustered = 0;      // unassigned detections of the whole store
};

// The traces (of `file_uuid` only, when given) of at least `min_faces` detections that no
// identity's metadata names and none of whose faces carries an identity, then the count of
// unassigned detections. Throws DatabaseError when a query fails or a row does not decode.
UnnamedTraces load_unnamed_traces(core::db::ConnectionPool& pool, const std::optional<std::string>& file_uuid,
                                  std::int64_t min_faces);

}  // namespace quorvane::agents::identity
