#pragma once

#include <cstdint>
#include <string>

namespace quorvane::core::db {
class ConnectionPool;  // core/db/pool.hpp
}  // namespace quorvane::core::db

// The identity agent's speaker binding: the speakers of a video's ASRX document bound to the
// identities its face traces carry. It reads the result file under QUORVANE_OUTPUT_DIR, read
// again at every call, and writes bindings statement by statement, with no transaction or
// lock: runs for one video may interleave, and the last write of a row wins.
namespace quorvane::agents::identity {

// Binds the speakers of the file's ASRX document (asrx_path under the current
// QUORVANE_OUTPUT_DIR) to the identities of the file's face traces: for each trace whose
// detections carry an identity, the speaker whose segments hold the most of its frames
// (frame f at f / 25.0 s, both segment ends inside; a later speaker needs a strictly greater
// count), bound when that covers more than 0.3 of the trace's frames and its id is not empty.
// Segments read the speaker from `speaker_id`, else `speaker` (text only), and the times from
// `start_time`/`end_time` when present, else `start`/`end` (a non-number is 0.0). One upsert
// per binding on (identity_id, 'speaker', speaker id), replacing confidence and metadata
// ({trace_id, overlap_frames, total_frames, overlap_ratio}). Logs why it stopped early, or how
// many bindings it made, at info level. Returns the number of upserts that succeeded; a failed one is logged at warn level and
// the run goes on. Throws DatabaseError when the trace query or a trace's identity lookup fails.
std::uint64_t bind_speakers(core::db::ConnectionPool& pool, const std::string& file_uuid);

}  // namespace quorvane::agents::identity
