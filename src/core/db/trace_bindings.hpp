#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pqxx {
class transaction_base;
}  // namespace pqxx

// The "trace" rows of `identity_bindings`: which identities a face trace of a video stands for.
//
// A trace row (identity_type 'trace', identity_value the trace id in decimal, file_uuid the
// video) exists exactly while at least one face detection of that trace in that video carries
// that identity. Every writer of face_detections.identity_id (bind, unbind, merge, identity
// deletion, the agents' face matching and collision check) calls one of the functions below
// after its writes, and they make the rows agree with the faces as they stand then: missing
// rows are added, rows no face supports any more are removed. Trace ids are per video, so a row
// names its video and readers join on both.
//
// Every call first takes one transaction-level advisory lock shared by all of them, so two
// writers that change faces of one trace at the same time cannot leave the rows of the
// earlier view: the one that takes the lock last sees the faces both wrote. Safe to call from
// any number of threads; the lock is held until the caller's transaction ends, so keep the
// call the last statement before the commit.
namespace quorvane::core::db {

class ConnectionPool;

// What one call changed.
struct TraceBindingChanges {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
};

// The rows of one video's traces, inside the caller's transaction (its tables named with
// `pool`'s schema). Throws DatabaseError when a statement fails (the caller's transaction is
// then to be rolled back).
TraceBindingChanges sync_video_trace_bindings(pqxx::transaction_base& tx, const ConnectionPool& pool,
                                              const std::string& file_uuid);

// The same in a transaction of its own on `pool`, for writers that run without one (face
// matching): call it once their writes are done.
TraceBindingChanges sync_video_trace_bindings(ConnectionPool& pool, const std::string& file_uuid);

// The rows of the given identities in every video, inside the caller's transaction: for a
// merge (source and target) and an identity deletion. Rows of these identities that name no
// video (written before rows named one) are removed too: no face can support them.
TraceBindingChanges sync_identity_trace_bindings(pqxx::transaction_base& tx, const ConnectionPool& pool,
                                                 const std::vector<std::int32_t>& identity_ids);

}  // namespace quorvane::core::db
