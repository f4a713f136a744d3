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
// Job, video and the completed processing status are written in one transaction; the Redis
// keys are deleted only after it has committed.
//
// Follow-up tasks run as tracked tasks of the worker's registry. Each runs at most once per job
// and video: a row of job_follow_ups claims it, so two checks racing start it once. The claim
// names the checking worker's lease and records when the task ended; a claim whose task never
// ended and whose lease no session holds (its worker died while running it) is taken over by
// the next check, which runs the task again. Rule 3 runs
// after rule 1 has committed its sentence chunks (in rule 1's chain, or waiting for the rule 1
// run of this worker when that started earlier).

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
    std::chrono::milliseconds five_w1h_pause{30000};
    // Empty: PythonExecutor's default project root.
    std::filesystem::path project_root{};
    // Empty: the PROBE_ENABLED setting.
    std::function<bool()> tmdb_enabled{};
    // The scene summaries of rule 3; empty: the summary settings.
    std::optional<core::llm::SummarySettings> scene_summary{};
};

// The completion check with the follow-up tasks above; JobWorker's default.
CompletionCheck make_completion_check(FollowUpOptions options = {});

// Embeds the video's sentence chunks that have text and no embedding yet with the main
// collection's model, writes each vector to chunk.embedding, chunk_vectors and the main Qdrant
// collection. A vector of another length than kMainEmbeddingDimension ends the call with an
// error. Per-chunk embedding, store or upsert failures are logged and passed over.
void vectorize_chunks(const std::shared_ptr<core::db::PostgresDb>& db, const std::string& file_uuid);

}  // namespace quorvane::worker
