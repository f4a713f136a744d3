#pragma once

#include <cstdint>
#include <string>

namespace quorvane::core::db {
class ConnectionPool;  // core/db/pool.hpp
class PostgresDb;      // core/db/postgres_db.hpp
}  // namespace quorvane::core::db

// TMDb face matching: binds a video's face traces to TMDb seed identities (`identities` rows
// with source 'tmdb' and a face embedding) with the identity agent's matching core
// (agents/identity/face_matching.hpp), keyed by seed id and with each trace's embeddings in
// ascending order, then checks what it bound: a trace needs kMinFaces detections in the file,
// and of two traces that carry one identity in the same frame one loses that identity.
//
// Statements run one after another on the store's pool, without transaction or lock: the
// identity agent and manual binds may write the same identity_id column at the same time, and
// the last write of a row wins. Any number of runs may go at once.
namespace quorvane::agents::tmdb {

// A matched trace with fewer detections in the file is not bound.
inline constexpr std::int64_t kMinFaces = 4;

// Binds the file's traces to seeds: seeds, detections, round 1 and the growing rounds (no line
// per round), the face-count filter (a failed count is logged at warn level and counts 0), the
// binding updates, then quality_check_temporal_collisions on what is now stored, so it also
// sees two traces this run bound to one seed in one frame, and last the video's trace bindings
// (core::db::sync_video_trace_bindings; a failure there is logged at warn level). Logs each
// step, each trace the filter drops and the outcome at info level. Returns the number of kept traces whose update changed a row
// (a trace the check unbinds afterwards still counts); 0 when there are no seeds or no
// detections with an embedding. Throws DatabaseError when a query, an update or the check fails
// (what was written stays).
std::uint64_t match_faces_against_tmdb(const core::db::PostgresDb& store, const std::string& file_uuid);

// Finds every pair of traces of the file that carry the same identity in the same frame and,
// per (identity, lower trace, higher trace), takes that identity from the trace with fewer
// detections of it (the lower trace id on a tie); the trace's bindings to other identities
// stay. A failed count is logged at warn level and counts 0. Logs one warn line per pair.
// Returns the number of pairs resolved. Throws DatabaseError when the pair query or an
// unbinding fails (earlier unbindings stay).
std::uint64_t quality_check_temporal_collisions(core::db::ConnectionPool& pool, const std::string& file_uuid);

}  // namespace quorvane::agents::tmdb
