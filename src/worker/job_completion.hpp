#pragma once

// The completion check of a job and the follow-up work it starts on the video.
//
// Verdict (completion_verdict), from the job's processor_results rows:
//   - fewer rows than expected: skip, nothing written;
//   - a row still in flight: the job goes on (Redis "running" only). In flight are running
//     rows, pending rows that may still run, and failed rows that planning will start again
//     (restart_allowed). A pending row whose dependency (in this job) has failed for good, or
//     is itself blocked so, is not in flight: it will never run;
//   - nothing in flight, every row completed: full completion, with every follow-up task;
//   - nothing in flight, cut, asr and yolo completed: completion with the other rows (failed
//     or blocked) listed as non-essential failures; only rule 1 follows;
//   - otherwise: failure (job and video failed; the Redis job hash stays).
// The job and the video are settled in one transaction (PostgresDb::settle_job): while another
// job of the video is still open the video stays 'processing' and its Redis hashes are left to
// that job; the last of them gives the video the status of them all and, when that is
// completed, the completed processing status, and deletes the Redis keys after the commit.
//
// Follow-up tasks run as tracked tasks of the worker's registry, each recorded in a row of
// job_follow_ups per job, video and task. A check records the tasks its verdict calls for
// ('waiting') and claims those that may run now; a claim names the claiming worker's lease and
// counts the attempt, so two checks racing start a task once. What a task follows it waits for
// until that has ended for good (completed, or failed with no retry left): rule 3 for rule 1's
// sentence chunks, the identity agent and TMDb matching for the traced faces of the face-trace
// chain; the run that ends a task claims and starts what follows it. A run fails when any of its
// steps fails (for rule 1 also when a sentence chunk was left without its vector); the task is
// then recorded failed with the steps' messages and run again whole after a back-off (doubled
// each time, up to an hour) until it has had max_attempts runs; then it has failed for good, and
// the job's last_error names it. The sweep of every poll cycle (CompletionHooks::sweep) claims
// whatever may run, whatever its job's status: a task whose run was cut off by its worker's
// death or stop (never ended, its lease held by no session) is run again by another worker, a
// due retry is run, a waiting task whose predecessor has ended for good is started.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/monitor_job_types.hpp"
#include "core/llm.hpp"
#include "worker/job_worker.hpp"

namespace quorvane::core::db {
class PostgresDb;
class QdrantDb;
}  // namespace quorvane::core::db
namespace quorvane::core::embedding {
class Embedder;
}

namespace quorvane::worker {

enum class Verdict { skip, running, completed, completed_with_failures, failed };

struct CompletionFacts {
    std::size_t row_count = 0;
    std::size_t done_count = 0;                // completed or skipped rows
    std::vector<std::string> completed_names;  // completed rows, in row order
    std::vector<std::string> failed_names;     // failed for good, then blocked pending rows
    bool has_asr = false, has_asrx = false, has_cut = false, has_face = false;
    Verdict verdict = Verdict::skip;
};

// Pure: the facts and the verdict of the rows for `expected` processors.
CompletionFacts completion_verdict(const std::vector<core::db::ProcessorResult>& rows, std::size_t expected);

// The analysis agents and TMDb matching, as the follow-up tasks call them. Each throws on
// failure. The default (default_agents) runs the real agents; tests put their own in.
struct FollowUpAgents {
    std::function<std::size_t(const std::shared_ptr<core::db::PostgresDb>&, const std::string&)> match_faces_against_tmdb;
    std::function<void(const std::shared_ptr<core::db::PostgresDb>&, const std::string&)> run_identity_agent;
    std::function<void(const std::shared_ptr<core::db::PostgresDb>&, const std::string&)> run_5w1h_agent;
};
FollowUpAgents default_agents();

struct FollowUpOptions {
    FollowUpAgents agents = default_agents();
    // Empty: the QUORVANE_FIVE_W1H_PAUSE_SECS setting.
    std::optional<std::chrono::milliseconds> five_w1h_pause{};
    // The runs a failing task gets in all; empty: the QUORVANE_FOLLOW_UP_ATTEMPTS setting.
    std::optional<std::uint32_t> max_attempts{};
    // The pause before the first retry; empty: the QUORVANE_FOLLOW_UP_RETRY_SECS setting.
    std::optional<std::chrono::milliseconds> retry_delay{};
    // Empty: PythonExecutor's default project root.
    std::filesystem::path project_root{};
    // Empty: the PROBE_ENABLED setting.
    std::function<bool()> tmdb_enabled{};
    // The scene summaries of rule 3; empty: the summary settings.
    std::optional<core::llm::SummarySettings> scene_summary{};
};

// The completion check with the follow-up tasks above, and the sweep that takes over and retries
// them; JobWorker's defaults. Both share one record of this worker's follow-up work. The check
// and the sweep throw (quorvane::Error) when a store or Redis operation of their own fails; a
// task's failure stays inside its task and its row.
struct CompletionHooks {
    CompletionCheck check;
    FollowUpSweep sweep;
};
CompletionHooks make_completion_hooks(FollowUpOptions options = {});
// The check alone (its follow-ups are still recorded, but nothing of this worker sweeps them).
CompletionCheck make_completion_check(FollowUpOptions options = {});

// Embeds the video's sentence chunks that have text and no embedding yet with the main
// collection's model, writes each vector to chunk.embedding, chunk_vectors and the main Qdrant
// collection. A vector of another length than kMainEmbeddingDimension ends the call with an
// error. Per-chunk embedding, store or upsert failures are logged and passed over; the counts
// say how many chunks were selected and how many got their vector in every store.
struct VectorizeCounts {
    std::size_t total = 0;
    std::size_t stored = 0;
};
// Each chunk is embedded with a request of its own; the three stores take the chunks together
// (a store that fails for the batch is tried chunk by chunk, so each failure is logged and
// passed over as before). The first form makes its own clients; the second uses the caller's.
VectorizeCounts vectorize_chunks(const std::shared_ptr<core::db::PostgresDb>& db, const std::string& file_uuid);
VectorizeCounts vectorize_chunks(const std::shared_ptr<core::db::PostgresDb>& db, const std::string& file_uuid,
                                 const core::embedding::Embedder& embedder, const core::db::QdrantDb& qdrant);

}  // namespace quorvane::worker
