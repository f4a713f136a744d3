#include "worker/job_completion.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "api/five_w1h_agent_api.hpp"
#include "api/identity_agent_api.hpp"
#include "core/chunk/rule1_ingest.hpp"
#include "core/chunk/rule3_ingest.hpp"
#include "core/chunk/trace_ingest.hpp"
#include "core/config.hpp"
#include "core/db/face_sync.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/embedding.hpp"
#include "core/error.hpp"
#include "core/processor/executor.hpp"
#include "core/tmdb/face_agent.hpp"
#include "core/task/registry.hpp"

namespace quorvane::worker {

namespace db = core::db;
using db::ProcessorJobStatus;
using db::ProcessorType;

namespace {

const std::vector<ProcessorType> kEssential = {ProcessorType::cut, ProcessorType::asr, ProcessorType::yolo};
constexpr std::int32_t kRedisProgressTotal = 7;

std::int32_t clamp32(std::size_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(n);
}

}  // namespace

CompletionFacts completion_verdict(const std::vector<db::ProcessorResult>& rows, std::size_t expected) {
    CompletionFacts f;
    f.row_count = rows.size();
    if (rows.size() < expected) return f;

    // The newest row of each kind decides for that kind.
    std::map<ProcessorType, const db::ProcessorResult*> by_kind;
    for (const auto& r : rows) by_kind[r.processor] = &r;

    std::set<ProcessorType> final_failed;
    for (const auto& [kind, r] : by_kind) {
        if (r->status == ProcessorJobStatus::failed && !restart_allowed(*r)) final_failed.insert(kind);
    }
    // A pending row waits for nothing when one of its dependencies has failed for good, or is
    // itself blocked so; repeated until nothing more is blocked.
    std::set<ProcessorType> blocked;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [kind, r] : by_kind) {
            if (r->status != ProcessorJobStatus::pending || blocked.contains(kind)) continue;
            for (ProcessorType dep : db::dependencies(kind)) {
                if (final_failed.contains(dep) || blocked.contains(dep)) {
                    blocked.insert(kind);
                    grew = true;
                    break;
                }
            }
        }
    }

    bool in_flight = false;
    bool all_completed = true;
    for (const auto& r : rows) {
        const std::string name(db::as_str(r.processor));
        const bool current = by_kind[r.processor] == &r;
        switch (r.status) {
            case ProcessorJobStatus::completed:
            case ProcessorJobStatus::skipped:
                ++f.done_count;
                f.completed_names.push_back(name);
                if (r.status == ProcessorJobStatus::skipped && current) in_flight = true;
                break;
            case ProcessorJobStatus::failed:
                if (current && !final_failed.contains(r.processor)) in_flight = true;
                if (final_failed.contains(r.processor) && current) f.failed_names.push_back(name);
                break;
            case ProcessorJobStatus::running: in_flight = in_flight || current; break;
            case ProcessorJobStatus::pending:
                if (current && !blocked.contains(r.processor)) in_flight = true;
                break;
        }
        if (current && r.status != ProcessorJobStatus::completed) all_completed = false;
    }
    for (const auto& [kind, r] : by_kind) {
        if (blocked.contains(kind)) f.failed_names.push_back(std::string(db::as_str(kind)));
    }
    auto completed = [&](ProcessorType kind) {
        auto it = by_kind.find(kind);
        return it != by_kind.end() && it->second->status == ProcessorJobStatus::completed;
    };
    auto done = [&](ProcessorType kind) {
        auto it = by_kind.find(kind);
        return it != by_kind.end() && (it->second->status == ProcessorJobStatus::completed ||
                                       it->second->status == ProcessorJobStatus::skipped);
    };
    f.has_asr = done(ProcessorType::asr);
    f.has_asrx = done(ProcessorType::asrx);
    f.has_cut = done(ProcessorType::cut);
    f.has_face = done(ProcessorType::face);

    bool essentials = true;
    for (ProcessorType kind : kEssential) essentials = essentials && completed(kind);

    if (in_flight) {
        f.verdict = Verdict::running;
    } else if (all_completed) {
        f.verdict = Verdict::completed;
    } else if (essentials) {
        f.verdict = Verdict::completed_with_failures;
    } else {
        f.verdict = Verdict::failed;
    }
    return f;
}

FollowUpAgents default_agents() {
    FollowUpAgents a;
    a.match_faces_against_tmdb = [](const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) -> std::size_t {
        return core::tmdb::face_agent::match_faces_against_tmdb(*store, uuid);
    };
    a.run_identity_agent = [](const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
        api::identity_agent_api::run_identity_agent(*store, uuid);
    };
    a.run_5w1h_agent = [](const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
        api::five_w1h_agent_api::run_5w1h_agent(*store, uuid);
    };
    return a;
}

// ---- sentence vectorizing -------------------------------------------------------------------

namespace {

constexpr const char* kSelectSentences =
    "SELECT id, chunk_id, text_content, start_time, end_time FROM {} "
    "WHERE file_uuid = $1 AND chunk_type = 'sentence' AND embedding IS NULL "
    "AND text_content IS NOT NULL AND text_content <> '' ORDER BY id";
constexpr const char* kWriteEmbedding = "UPDATE {} SET embedding = $1::vector WHERE id = $2";

std::string vector_text(const std::vector<float>& v) {
    return fmt::format("[{}]", fmt::join(v, ","));
}

}  // namespace

void vectorize_chunks(const std::shared_ptr<db::PostgresDb>& store, const std::string& file_uuid) {
    core::embedding::Embedder embedder(core::embedding::kMainEmbeddingModel);
    db::QdrantDb qdrant;
    const std::string chunk_table = store->table("chunk");
    pqxx::result rows = db::exec(store->pool(), fmt::format(kSelectSentences, chunk_table), db::Params().add(file_uuid));
    if (rows.empty()) {
        spdlog::info("[Vectorize] No sentence chunks to vectorize for {}", file_uuid);
        return;
    }
    const std::size_t total = rows.size();
    std::size_t stored = 0;
    spdlog::info("[Vectorize] Starting vectorize of {} chunks for {}", total, file_uuid);
    for (const auto& r : rows) {
        const std::int64_t row_id = db::row::int64(r, "id");
        const std::string chunk_id = db::row::text(r, "chunk_id");
        const std::string text = db::row::text(r, "text_content");
        db::VectorPayload payload{file_uuid, chunk_id, "sentence", text, db::row::float64(r, "start_time"),
                                  db::row::float64(r, "end_time")};
        std::vector<float> vector;
        try {
            vector = embedder.embed_document(text);
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] Embedding failed for {}: {}", chunk_id, e.what());
            continue;
        }
        // Every vector of the main collection and of chunk.embedding has one length; a model
        // that answers otherwise is misconfigured, and no chunk of this run is stored.
        if (vector.size() != core::embedding::kMainEmbeddingDimension) {
            throw Error(fmt::format("Embedding model {} returned {} values for chunk {}, expected {}",
                                    core::embedding::kMainEmbeddingModel, vector.size(), chunk_id,
                                    core::embedding::kMainEmbeddingDimension));
        }
        try {
            store->store_vector(chunk_id, vector, file_uuid);
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] PG store failed for {}: {}", chunk_id, e.what());
            continue;
        }
        try {
            qdrant.upsert_vector(chunk_id, vector, payload);
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] Qdrant upsert failed for {}: {}", chunk_id, e.what());
            continue;
        }
        // Written last: a chunk counts as embedded only once both stores hold its vector, so a
        // failed store or upsert is tried again by the next run.
        try {
            db::exec(store->pool(), fmt::format(kWriteEmbedding, chunk_table),
                     db::Params().add(vector_text(vector)).add(row_id));
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] PG store failed for {}: {}", chunk_id, e.what());
            continue;
        }
        ++stored;
        if (stored % 50 == 0) spdlog::info("[Vectorize] {}/{} vectors stored for {}", stored, total, file_uuid);
    }
    spdlog::info("[Vectorize] Completed: {}/{} vectors stored for {}", stored, total, file_uuid);
}

// ---- follow-up tasks ------------------------------------------------------------------------

namespace {

struct Shared {
    FollowUpOptions options;
    std::mutex mutex;
    // Rule 1 runs of this worker, by job: ready once their chunks are committed (or they failed).
    std::map<std::int32_t, std::shared_future<void>> rule1_done;
    // Jobs whose rule 1 this worker has claimed, until the job settles: a further claim of its
    // own could only lose, so the later checks of the job skip that round trip.
    std::set<std::int32_t> rule1_claimed;
};

core::processor::PythonExecutor make_executor(const Shared& shared) {
    if (shared.options.project_root.empty()) return core::processor::PythonExecutor();
    return core::processor::PythonExecutor(shared.options.project_root);
}

void release_pack(const Shared& shared, const std::string& uuid, int phase) {
    spdlog::info("📦 Phase {} release packaging...", phase);
    std::optional<core::processor::PythonExecutor> executor;
    try {
        executor.emplace(make_executor(shared));
    } catch (const std::exception& e) {
        spdlog::error("Failed PythonExecutor for release pack: {}", e.what());
        return;
    }
    core::processor::ScriptRun run;
    run.script = "release_pack.py";
    run.args = {"--phase", std::to_string(phase), "--file-uuid", uuid};
    run.label = fmt::format("RELEASE_P{}", phase);
    run.timeout = std::chrono::seconds(120);
    try {
        executor->run(run);
        spdlog::info("✅ Phase {} release packaged for {}", phase, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Phase {} release pack failed: {}", phase, e.what());
    }
}

void rule1_task(const Shared& shared, const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
    std::optional<db::VideoRecord> video;
    try {
        video = store->get_video_by_uuid(uuid);
    } catch (const std::exception& e) {
        spdlog::error("Failed to get video info for chunking: {}", e.what());
        return;
    }
    if (!video) {
        spdlog::error("Video not found for chunking: {}", uuid);
        return;
    }
    std::uint64_t n = 0;
    try {
        n = core::chunk::rule1_ingest::execute_rule1(store, uuid, video->fps);
    } catch (const std::exception& e) {
        spdlog::error("❌ Rule 1 Ingestion failed: {}", e.what());
        return;
    }
    spdlog::info("✅ Rule 1 Ingestion completed: {} chunks inserted.", n);
    if (n > 0) {
        spdlog::info("📝 Starting automatic vectorize for {} chunks...", n);
        try {
            vectorize_chunks(store, uuid);
        } catch (const std::exception& e) {
            spdlog::error("❌ Auto-vectorize failed for {}: {}", uuid, e.what());
        }
    }
    release_pack(shared, uuid, 1);
}

void rule3_task(const Shared& shared, const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid,
                const std::filesystem::path& output_dir) {
    try {
        core::chunk::rule3_ingest::Options options{
            output_dir.string(), shared.options.scene_summary.value_or(core::llm::SummarySettings::from_config())};
        const std::uint64_t n = core::chunk::rule3_ingest::ingest_rule3(store->pool(), uuid, options);
        spdlog::info("✅ Rule 3 Scene Ingestion completed: {} scenes processed.", n);
    } catch (const std::exception& e) {
        spdlog::error("❌ Rule 3 Scene Ingestion failed: {}", e.what());
    }
}

void face_trace_task(const Shared& shared, const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
    std::optional<core::processor::PythonExecutor> executor;
    try {
        executor.emplace(make_executor(shared));
    } catch (const std::exception& e) {
        spdlog::error("Failed to create PythonExecutor for face trace: {}", e.what());
        return;
    }
    core::processor::ScriptRun store_run;
    store_run.script = "store_traced_faces.py";
    store_run.args = {"--file-uuid", uuid};
    store_run.file_uuid = uuid;
    store_run.label = "TRACE_STORE";
    store_run.timeout = std::chrono::seconds(600);
    try {
        executor->run(store_run);
    } catch (const std::exception& e) {
        spdlog::error("❌ Face trace + DB store failed for {}: {}", uuid, e.what());
        return;
    }
    spdlog::info("✅ Face trace + DB store completed for {}", uuid);

    spdlog::info("📝 Syncing face embeddings to Qdrant...");
    try {
        // On the store's pool rather than a pool of the sync's own: a connection opened and
        // closed for every video cost more than the rest of the sync's own work.
        db::sync_face_embeddings(store->pool(), uuid);
        spdlog::info("✅ Qdrant face sync completed for {}", uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Qdrant face sync failed for {}: {}", uuid, e.what());
    }

    spdlog::info("📝 Generating trace chunks...");
    try {
        const std::uint64_t n = core::chunk::trace_ingest::ingest_traces(store, uuid);
        spdlog::info("✅ {} trace chunks created for {}", n, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Trace chunk ingestion failed: {}", e.what());
    }

    spdlog::info("📝 Building TKG graph...");
    std::optional<core::processor::PythonExecutor> graph;
    try {
        graph.emplace(make_executor(shared));
    } catch (const std::exception& e) {
        spdlog::error("Failed to create PythonExecutor for TKG: {}", e.what());
        return;
    }
    core::processor::ScriptRun graph_run;
    graph_run.script = "tkg_builder.py";
    graph_run.args = {"--file-uuid", uuid};
    graph_run.file_uuid = uuid;
    graph_run.label = "TKG_BUILDER";
    graph_run.timeout = std::chrono::seconds(300);
    try {
        graph->run(graph_run);
        spdlog::info("✅ TKG built for {}", uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ TKG build failed for {}: {}", uuid, e.what());
    }
}

void tmdb_match_task(const Shared& shared, const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
    try {
        const std::size_t n = shared.options.agents.match_faces_against_tmdb(store, uuid);
        spdlog::info("✅ TMDb face matching: {} bindings created for {}", n, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ TMDb face matching failed for {}: {}", uuid, e.what());
    }
}

void identity_agent_task(const Shared& shared, const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
    try {
        shared.options.agents.run_identity_agent(store, uuid);
        spdlog::info("✅ Identity Agent completed for {}", uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Identity Agent failed for {}: {}", uuid, e.what());
    }
}

// False when a stop ended the pause and the agent was not run.
bool five_w1h_task(const Shared& shared, const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid,
                   const std::stop_token& stop) {
    // The pause ends early at shutdown; the agent is then not run.
    {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, shared.options.five_w1h_pause, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    try {
        shared.options.agents.run_5w1h_agent(store, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ 5W1H Agent failed for {}: {}", uuid, e.what());
        return true;
    }
    spdlog::info("✅ 5W1H Agent completed for {}", uuid);
    release_pack(shared, uuid, 2);
    return true;
}

// Claims the follow-up tasks for the job and video under the worker's lease (0: none), in one
// statement; returns the tasks this check won. A claim taken before is taken over only when it
// never finished and its lease is held by no session of this database: its worker died while
// running the task.
std::set<std::string> claim_follow_ups(const db::PostgresDb& store, std::int64_t lease, std::int32_t job_id,
                                       const std::string& uuid, const std::vector<std::string>& tasks) {
    std::set<std::string> won;
    if (tasks.empty()) return won;
    pqxx::result r = db::exec(
        store.pool(),
        fmt::format("INSERT INTO {0} AS f (job_id, file_uuid, task, claim_lease) "
                    "SELECT $1, $2, t, NULLIF($4::bigint, 0) FROM unnest($3::text[]) AS t "
                    "ON CONFLICT (job_id, file_uuid, task) DO UPDATE SET claim_lease = EXCLUDED.claim_lease, "
                    "started_at = CURRENT_TIMESTAMP "
                    "WHERE f.finished_at IS NULL AND f.claim_lease IS NOT NULL AND NOT EXISTS ("
                    "SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
                    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                    "AND l.classid::bigint = (f.claim_lease >> 32) AND l.objid::bigint = (f.claim_lease & 4294967295)) "
                    "RETURNING f.task",
                    store.table("job_follow_ups")),
        db::Params().add(job_id).add(uuid).add_array(tasks).add(lease));
    for (const auto& row : r) won.insert(db::row::text(row, "task"));
    return won;
}

bool claim_follow_up(const db::PostgresDb& store, std::int64_t lease, std::int32_t job_id, const std::string& uuid,
                     const char* task) {
    return !claim_follow_ups(store, lease, job_id, uuid, {task}).empty();
}

// Records that the follow-up task has ended (whatever its outcome), so it is never taken over.
void finish_follow_up(const db::PostgresDb& store, std::int32_t job_id, const std::string& uuid, const char* task) {
    try {
        db::exec(store.pool(),
                 fmt::format("UPDATE {} SET finished_at = CURRENT_TIMESTAMP WHERE job_id = $1 AND file_uuid = $2 "
                             "AND task = $3",
                             store.table("job_follow_ups")),
                 db::Params().add(job_id).add(uuid).add(task));
    } catch (const std::exception& e) {
        spdlog::warn("Failed to record the end of follow-up {} of job {}: {}", task, job_id, e.what());
    }
}

class Checker {
public:
    explicit Checker(FollowUpOptions options) : shared_(std::make_shared<Shared>()) {
        shared_->options = std::move(options);
    }

    CompletionOutcome operator()(const CompletionContext& ctx, const CompletionRequest& req) const {
        const auto rows = ctx.db->get_processor_results_by_job(req.job_id);
        const std::string& uuid = req.file_uuid;
        spdlog::info("check_and_complete_job: {} results={}, expected={}", uuid, rows.size(), req.expected_count);
        if (rows.size() < req.expected_count) {
            spdlog::info("Job {} has {}/{} processor results, not all processors created yet. Skipping completion check.",
                         uuid, rows.size(), req.expected_count);
            return CompletionOutcome::open;
        }
        const CompletionFacts f = completion_verdict(rows, req.expected_count);
        ctx.db->update_job_processors_arrays(req.job_id, f.completed_names, f.failed_names);

        const bool full = f.verdict == Verdict::completed;
        const bool rule3 = full && f.has_cut && f.has_asr;
        std::shared_ptr<std::promise<void>> rule1_promise;
        if (f.has_asr && f.has_asrx) {
            // Held across the claim, so a racing check that finds rule 1 claimed also finds
            // the run to wait for before rule 3.
            std::lock_guard lock(shared_->mutex);
            if (!shared_->rule1_claimed.contains(req.job_id) &&
                claim_follow_up(*ctx.db, ctx.worker_lease, req.job_id, uuid, "rule1")) {
                spdlog::info("📝 Prerequisites met for Rule 1 Chunking. Starting ingestion...");
                rule1_promise = std::make_shared<std::promise<void>>();
                shared_->rule1_done[req.job_id] = rule1_promise->get_future().share();
                shared_->rule1_claimed.insert(req.job_id);
            }
        }
        if (rule1_promise) {
            spawn(ctx, "rule1 " + uuid, [shared = shared_, db = ctx.db, uuid, rule1_promise, job = req.job_id] {
                struct Done {
                    std::shared_ptr<std::promise<void>> p;
                    ~Done() { p->set_value(); }
                } done{rule1_promise};
                rule1_task(*shared, db, uuid);
                finish_follow_up(*db, job, uuid, "rule1");
            });
        }

        switch (f.verdict) {
            case Verdict::skip:
            case Verdict::running:
                ctx.redis->update_worker_job_status(uuid, req.job_id, "running", std::nullopt, clamp32(f.done_count),
                                                    kRedisProgressTotal);
                return CompletionOutcome::open;
            case Verdict::failed:
                if (!ctx.db->settle_job(req.job_id, uuid, db::MonitorJobStatus::failed, db::VideoStatus::failed,
                                        false)) {
                    return CompletionOutcome::failed;  // a racing check settled it
                }
                ctx.redis->update_worker_job_status(uuid, req.job_id, "failed", std::nullopt, clamp32(f.done_count),
                                                    kRedisProgressTotal);
                spdlog::warn("Job {} completed with failures", req.job_id);
                forget(req.job_id);
                return CompletionOutcome::failed;
            case Verdict::completed_with_failures:
                spdlog::info("Job {} completed with non-essential failures. Essential: [\"cut\", \"asr\", \"yolo\"]",
                             req.job_id);
                break;
            case Verdict::completed: start_full_follow_ups(ctx, req, f, rule3); break;
        }

        if (!ctx.db->settle_job(req.job_id, uuid, db::MonitorJobStatus::completed, db::VideoStatus::completed,
                                true)) {
            // A racing check settled the job and removed its Redis keys: writing the status
            // again would bring a key back.
            settled(req.job_id, rule3);
            return CompletionOutcome::completed;
        }
        ctx.redis->update_worker_job_status(uuid, req.job_id, "completed", std::nullopt, clamp32(f.done_count),
                                            kRedisProgressTotal);
        ctx.redis->delete_worker_job(uuid);
        if (full) {
            spdlog::info("Job {} completed successfully", req.job_id);
        } else {
            spdlog::info("Job {} completed with {} non-essential failures", req.job_id, f.failed_names.size());
        }
        settled(req.job_id, rule3);
        return CompletionOutcome::completed;
    }

private:
    template <typename Body>
    void spawn(const CompletionContext& ctx, std::string name, Body body) const {
        try {
            ctx.tasks->spawn(std::move(name), std::move(body));
        } catch (const std::exception& e) {
            spdlog::error("{}", e.what());
        }
    }

    void forget(std::int32_t job_id) const {
        std::lock_guard lock(shared_->mutex);
        shared_->rule1_done.erase(job_id);
        shared_->rule1_claimed.erase(job_id);
    }

    // The job is completed. Rule 3 (when it was to start) has taken or left rule 1's run.
    void settled(std::int32_t job_id, bool rule3) const {
        if (!rule3) return forget(job_id);
        std::lock_guard lock(shared_->mutex);
        shared_->rule1_claimed.erase(job_id);
    }

    void start_full_follow_ups(const CompletionContext& ctx, const CompletionRequest& req, const CompletionFacts& f,
                               bool rule3) const {
        const std::string& uuid = req.file_uuid;
        const bool tmdb = shared_->options.tmdb_enabled ? shared_->options.tmdb_enabled() : core::config::tmdb::probe_enabled();
        // The tasks whose conditions hold, claimed together: one round trip on the worker's loop
        // instead of one per task. They start below in this order, as before.
        std::vector<std::string> wanted;
        if (rule3) wanted.emplace_back("rule3");
        if (f.has_face) wanted.emplace_back("face_trace");
        if (f.has_face && tmdb) wanted.emplace_back("tmdb_match");
        if (f.has_face && f.has_asrx) wanted.emplace_back("identity_agent");
        if (f.has_cut && f.has_asr) wanted.emplace_back("five_w1h");
        const std::set<std::string> won = claim_follow_ups(*ctx.db, ctx.worker_lease, req.job_id, uuid, wanted);
        auto claim = [&](const char* task) { return won.contains(task); };
        const std::int32_t job = req.job_id;
        if (claim("rule3")) {
            spdlog::info("📝 Prerequisites met for Rule 3 Scene Chunking. Starting ingestion...");
            std::optional<std::shared_future<void>> rule1;
            {
                std::lock_guard lock(shared_->mutex);
                auto it = shared_->rule1_done.find(req.job_id);
                if (it != shared_->rule1_done.end()) rule1 = it->second;
                shared_->rule1_done.erase(req.job_id);
            }
            spawn(ctx, "rule3 " + uuid, [shared = shared_, db = ctx.db, uuid, rule1, out = ctx.output_dir, job] {
                if (rule1) rule1->wait();  // scenes take their child sentences from rule 1's chunks
                rule3_task(*shared, db, uuid, out);
                finish_follow_up(*db, job, uuid, "rule3");
            });
        }
        if (claim("face_trace")) {
            spdlog::info("📝 Face completed, triggering face trace + DB store...");
            spawn(ctx, "face trace " + uuid, [shared = shared_, db = ctx.db, uuid, job] {
                face_trace_task(*shared, db, uuid);
                finish_follow_up(*db, job, uuid, "face_trace");
            });
        }
        if (claim("tmdb_match")) {
            spdlog::info("📝 Face completed, triggering TMDb face matching...");
            spawn(ctx, "tmdb match " + uuid, [shared = shared_, db = ctx.db, uuid, job] {
                tmdb_match_task(*shared, db, uuid);
                finish_follow_up(*db, job, uuid, "tmdb_match");
            });
        }
        if (claim("identity_agent")) {
            spdlog::info("📝 Prerequisites met for Identity Agent. Starting analysis...");
            spawn(ctx, "identity agent " + uuid, [shared = shared_, db = ctx.db, uuid, job] {
                identity_agent_task(*shared, db, uuid);
                finish_follow_up(*db, job, uuid, "identity_agent");
            });
        }
        if (claim("five_w1h")) {
            spdlog::info("📝 Prerequisites met for 5W1H Agent. Starting...");
            try {
                ctx.tasks->spawn_stoppable("5w1h " + uuid, [shared = shared_, db = ctx.db, uuid, job](std::stop_token stop) {
                    // Stopped during its pause, the agent has not run: left unfinished.
                    if (five_w1h_task(*shared, db, uuid, stop)) finish_follow_up(*db, job, uuid, "five_w1h");
                });
            } catch (const std::exception& e) {
                spdlog::error("{}", e.what());
            }
        }
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace

CompletionCheck make_completion_check(FollowUpOptions options) {
    return Checker(std::move(options));
}

}  // namespace quorvane::worker
