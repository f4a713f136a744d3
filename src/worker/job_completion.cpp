#include "worker/job_completion.hpp"

#include <algorithm>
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

#include "agents/five_w1h/agent.hpp"
#include "agents/identity/agent_run.hpp"
#include "agents/tmdb/face_agent.hpp"
#include "core/chunk/rule1_ingest.hpp"
#include "core/chunk/rule3_ingest.hpp"
#include "core/chunk/trace_ingest.hpp"
#include "core/config.hpp"
#include "core/db/face_sync.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/embedding.hpp"
#include "core/error.hpp"
#include "core/processor/executor.hpp"
#include "core/task/registry.hpp"
#include "worker/job_worker_internal.hpp"
#include "worker/processor_lease.hpp"

namespace quorvane::worker {

namespace db = core::db;
using db::ProcessorJobStatus;
using db::ProcessorType;

namespace {

const std::vector<ProcessorType> kEssential = {ProcessorType::cut, ProcessorType::asr, ProcessorType::yolo};
constexpr std::int32_t kRedisProgressTotal = 7;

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
        return agents::tmdb::match_faces_against_tmdb(*store, uuid);
    };
    a.run_identity_agent = [](const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
        agents::identity::run_identity_agent(*store, uuid);
    };
    a.run_5w1h_agent = [](const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid) {
        agents::five_w1h::run_5w1h_agent(*store, uuid);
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
// The batch forms of the two writes: the same rows as the single ones, in one statement each.
// {0}: chunk_vectors; {1}: the condition that holds the video row of $1.
constexpr const char* kStoreVectors =
    "INSERT INTO {0} (chunk_id, uuid, chunk_type, embedding) "
    "SELECT v.chunk_id, $1, 'sentence', v.embedding FROM unnest($2::text[], $3::jsonb[]) "
    "AS v(chunk_id, embedding) WHERE {1} "
    "ON CONFLICT (chunk_id, uuid) DO UPDATE SET embedding = EXCLUDED.embedding";
constexpr const char* kWriteEmbeddings =
    "UPDATE {} c SET embedding = v.embedding::vector FROM unnest($1::bigint[], $2::text[]) AS v(id, embedding) "
    "WHERE c.id = v.id";

std::string vector_text(const std::vector<float>& v) {
    return fmt::format("[{}]", fmt::join(v, ","));
}

// The chunk_vectors form of a vector, as PostgresDb::store_vector writes it: each component
// widened to double.
std::string vector_json_text(const std::vector<float>& v) {
    auto array = nlohmann::json::array();
    for (float component : v) array.push_back(static_cast<double>(component));
    return array.dump();
}

struct Embedded {
    std::int64_t row_id = 0;
    std::string chunk_id;
    db::VectorPayload payload;
    std::vector<float> vector;
};

// Keeps the chunks that `written` marks, in order.
void keep_if(std::vector<Embedded>& chunks, const std::vector<bool>& written) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!written[i]) continue;
        if (out != i) chunks[out] = std::move(chunks[i]);  // never onto itself: that empties it
        ++out;
    }
    chunks.resize(out);
}

// chunk_vectors rows of every chunk, in one statement; when that fails, one at a time, each
// failure logged with its chunk. Returns which were written.
std::vector<bool> store_vectors(const db::PostgresDb& store, const std::string& file_uuid,
                                const std::vector<Embedded>& chunks) {
    std::vector<bool> written(chunks.size(), false);
    if (chunks.empty()) return written;
    std::vector<std::string> ids, vectors;
    for (const auto& c : chunks) {
        ids.push_back(c.chunk_id);
        vectors.push_back(vector_json_text(c.vector));
    }
    try {
        const pqxx::result r = db::exec(
            store.pool(),
            fmt::format(kStoreVectors, store.table("chunk_vectors"), db::video_row_held(store.table("videos"), 1)),
            db::Params().add(file_uuid).add_array(ids).add_array(vectors));
        if (r.affected_rows() == chunks.size()) {
            for (const auto& c : chunks) spdlog::info("Stored vector for chunk: {}", c.chunk_id);
            written.assign(chunks.size(), true);
            return written;
        }
    } catch (const std::exception&) {
        // Told apart chunk by chunk below.
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        try {
            store.store_vector(chunks[i].chunk_id, chunks[i].vector, file_uuid);
            written[i] = true;
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] PG store failed for {}: {}", chunks[i].chunk_id, e.what());
        }
    }
    return written;
}

// The main collection's points of every chunk, in batches; a failing batch point by point.
std::vector<bool> upsert_vectors(const db::QdrantDb& qdrant, const std::vector<Embedded>& chunks) {
    std::vector<db::QdrantPoint> points;
    points.reserve(chunks.size());
    for (const auto& c : chunks) {
        points.push_back({db::QdrantDb::chunk_point_id(c.payload.uuid, c.chunk_id), c.vector,
                          db::QdrantDb::chunk_payload(c.payload)});
    }
    const auto errors = qdrant.upsert_points_each(qdrant.collection_name(), points);
    std::vector<bool> written(chunks.size(), false);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (errors[i]) {
            spdlog::error("[Vectorize] Qdrant upsert failed for {}: {}", chunks[i].chunk_id, *errors[i]);
        } else {
            spdlog::info("Successfully upserted vector for chunk: {}", chunks[i].chunk_id);
            written[i] = true;
        }
    }
    return written;
}

// chunk.embedding of every chunk, in one statement; when that fails, one at a time.
std::vector<bool> write_embeddings(const db::PostgresDb& store, const std::vector<Embedded>& chunks) {
    std::vector<bool> written(chunks.size(), false);
    if (chunks.empty()) return written;
    const std::string table = store.table("chunk");
    std::vector<std::string> ids, vectors;
    for (const auto& c : chunks) {
        ids.push_back(std::to_string(c.row_id));
        vectors.push_back(vector_text(c.vector));
    }
    try {
        const pqxx::result r = db::exec(store.pool(), fmt::format(kWriteEmbeddings, table),
                                        db::Params().add_array(ids).add_array(vectors));
        if (r.affected_rows() == chunks.size()) {
            written.assign(chunks.size(), true);
            return written;
        }
    } catch (const std::exception&) {
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        try {
            db::exec(store.pool(), fmt::format(kWriteEmbedding, table),
                     db::Params().add(vector_text(chunks[i].vector)).add(chunks[i].row_id));
            written[i] = true;
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] PG store failed for {}: {}", chunks[i].chunk_id, e.what());
        }
    }
    return written;
}

}  // namespace

VectorizeCounts vectorize_chunks(const std::shared_ptr<db::PostgresDb>& store, const std::string& file_uuid) {
    const core::embedding::Embedder embedder(core::embedding::kMainEmbeddingModel);
    const db::QdrantDb qdrant;
    return vectorize_chunks(store, file_uuid, embedder, qdrant);
}

VectorizeCounts vectorize_chunks(const std::shared_ptr<db::PostgresDb>& store, const std::string& file_uuid,
                                 const core::embedding::Embedder& embedder, const db::QdrantDb& qdrant) {
    const std::string chunk_table = store->table("chunk");
    pqxx::result rows = db::exec(store->pool(), fmt::format(kSelectSentences, chunk_table), db::Params().add(file_uuid));
    if (rows.empty()) {
        spdlog::info("[Vectorize] No sentence chunks to vectorize for {}", file_uuid);
        return {};
    }
    const std::size_t total = rows.size();
    spdlog::info("[Vectorize] Starting vectorize of {} chunks for {}", total, file_uuid);
    // Each chunk is embedded on its own, in order; the stores then take all of them at once, in
    // the order a chunk goes through them: chunk_vectors, the main collection, chunk.embedding.
    std::vector<Embedded> chunks;
    chunks.reserve(total);
    for (const auto& r : rows) {
        Embedded c;
        c.row_id = db::row::int64(r, "id");
        c.chunk_id = db::row::text(r, "chunk_id");
        const std::string text = db::row::text(r, "text_content");
        c.payload = db::VectorPayload{file_uuid, c.chunk_id, "sentence", text, db::row::float64(r, "start_time"),
                                      db::row::float64(r, "end_time")};
        try {
            c.vector = embedder.embed_document(text);
        } catch (const std::exception& e) {
            spdlog::error("[Vectorize] Embedding failed for {}: {}", c.chunk_id, e.what());
            continue;
        }
        // Every vector of the main collection and of chunk.embedding has one length; a model
        // that answers otherwise is misconfigured, and no chunk of this run is stored.
        if (c.vector.size() != core::embedding::kMainEmbeddingDimension) {
            throw Error(fmt::format("Embedding model {} returned {} values for chunk {}, expected {}",
                                    core::embedding::kMainEmbeddingModel, c.vector.size(), c.chunk_id,
                                    core::embedding::kMainEmbeddingDimension));
        }
        chunks.push_back(std::move(c));
    }
    keep_if(chunks, store_vectors(*store, file_uuid, chunks));
    keep_if(chunks, upsert_vectors(qdrant, chunks));
    // Written last: a chunk counts as embedded only once both stores hold its vector, so a
    // failed store or upsert is tried again by the next run.
    keep_if(chunks, write_embeddings(*store, chunks));
    const std::size_t stored = chunks.size();
    for (std::size_t n = 50; n <= stored; n += 50) {
        spdlog::info("[Vectorize] {}/{} vectors stored for {}", n, total, file_uuid);
    }
    spdlog::info("[Vectorize] Completed: {}/{} vectors stored for {}", stored, total, file_uuid);
    return {total, stored};
}


// ---- follow-up tasks ------------------------------------------------------------------------

namespace {

// The outcome of one follow-up run: nullopt when every step succeeded, else what failed.
using Outcome = std::optional<std::string>;

core::processor::PythonExecutor make_executor(const FollowUpOptions& options) {
    if (options.project_root.empty()) return core::processor::PythonExecutor();
    return core::processor::PythonExecutor(options.project_root);
}

Outcome release_pack(const FollowUpOptions& options, const std::string& uuid, int phase) {
    spdlog::info("📦 Phase {} release packaging...", phase);
    std::optional<core::processor::PythonExecutor> executor;
    try {
        executor.emplace(make_executor(options));
    } catch (const std::exception& e) {
        spdlog::error("Failed PythonExecutor for release pack: {}", e.what());
        return fmt::format("Failed PythonExecutor for release pack: {}", e.what());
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
        return fmt::format("Phase {} release pack failed: {}", phase, e.what());
    }
    return std::nullopt;
}

// The messages of the steps that failed, joined; nullopt when none did.
Outcome joined(const std::vector<std::string>& failures) {
    if (failures.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(failures, "; "));
}

// The embedding and vector store clients of the sentence vectorizing, made once for the
// worker's follow-ups (their settings come from the environment, which a worker never changes),
// so the connections they keep serve every video.
struct VectorClients {
    core::embedding::Embedder embedder{core::embedding::kMainEmbeddingModel};
    db::QdrantDb qdrant;
};

Outcome rule1_task(const FollowUpOptions& options, const std::shared_ptr<db::PostgresDb>& store,
                   const std::string& uuid, const VectorClients& clients) {
    std::optional<db::VideoRecord> video;
    try {
        video = store->get_video_by_uuid(uuid);
    } catch (const std::exception& e) {
        spdlog::error("Failed to get video info for chunking: {}", e.what());
        return fmt::format("Failed to get video info for chunking: {}", e.what());
    }
    if (!video) {
        spdlog::error("Video not found for chunking: {}", uuid);
        return fmt::format("Video not found for chunking: {}", uuid);
    }
    std::uint64_t n = 0;
    try {
        n = core::chunk::rule1_ingest::execute_rule1(store, uuid, video->fps);
    } catch (const std::exception& e) {
        spdlog::error("❌ Rule 1 Ingestion failed: {}", e.what());
        return fmt::format("Rule 1 Ingestion failed: {}", e.what());
    }
    spdlog::info("✅ Rule 1 Ingestion completed: {} chunks inserted.", n);
    std::vector<std::string> failures;
    if (n > 0) {
        spdlog::info("📝 Starting automatic vectorize for {} chunks...", n);
        try {
            const VectorizeCounts counts = vectorize_chunks(store, uuid, clients.embedder, clients.qdrant);
            // A chunk left without its vector is not found by search: the run failed, and its
            // retry embeds what is still missing.
            if (counts.stored < counts.total) {
                failures.push_back(fmt::format("{} of {} sentence chunks were not vectorized",
                                               counts.total - counts.stored, counts.total));
            }
        } catch (const std::exception& e) {
            spdlog::error("❌ Auto-vectorize failed for {}: {}", uuid, e.what());
            failures.push_back(fmt::format("Auto-vectorize failed: {}", e.what()));
        }
    }
    if (auto failed = release_pack(options, uuid, 1)) failures.push_back(*failed);
    return joined(failures);
}

Outcome rule3_task(const FollowUpOptions& options, const std::shared_ptr<db::PostgresDb>& store,
                   const std::string& uuid, const std::filesystem::path& output_dir) {
    try {
        core::chunk::rule3_ingest::Options rule3{
            output_dir.string(), options.scene_summary.value_or(core::llm::SummarySettings::from_config())};
        const std::uint64_t n = core::chunk::rule3_ingest::ingest_rule3(store->pool(), uuid, rule3);
        spdlog::info("✅ Rule 3 Scene Ingestion completed: {} scenes processed.", n);
    } catch (const std::exception& e) {
        spdlog::error("❌ Rule 3 Scene Ingestion failed: {}", e.what());
        return fmt::format("Rule 3 Scene Ingestion failed: {}", e.what());
    }
    return std::nullopt;
}

Outcome face_trace_task(const FollowUpOptions& options, const std::shared_ptr<db::PostgresDb>& store,
                        const std::string& uuid) {
    std::optional<core::processor::PythonExecutor> executor;
    try {
        executor.emplace(make_executor(options));
    } catch (const std::exception& e) {
        spdlog::error("Failed to create PythonExecutor for face trace: {}", e.what());
        return fmt::format("Failed to create PythonExecutor for face trace: {}", e.what());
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
        return fmt::format("Face trace + DB store failed: {}", e.what());
    }
    spdlog::info("✅ Face trace + DB store completed for {}", uuid);

    std::vector<std::string> failures;
    spdlog::info("📝 Syncing face embeddings to Qdrant...");
    try {
        // On the store's pool rather than a pool of the sync's own: a connection opened and
        // closed for every video cost more than the rest of the sync's own work.
        db::sync_face_embeddings(store->pool(), uuid);
        spdlog::info("✅ Qdrant face sync completed for {}", uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Qdrant face sync failed for {}: {}", uuid, e.what());
        failures.push_back(fmt::format("Qdrant face sync failed: {}", e.what()));
    }

    spdlog::info("📝 Generating trace chunks...");
    try {
        const std::uint64_t n = core::chunk::trace_ingest::ingest_traces(store, uuid);
        spdlog::info("✅ {} trace chunks created for {}", n, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Trace chunk ingestion failed: {}", e.what());
        failures.push_back(fmt::format("Trace chunk ingestion failed: {}", e.what()));
    }

    spdlog::info("📝 Building TKG graph...");
    std::optional<core::processor::PythonExecutor> graph;
    try {
        graph.emplace(make_executor(options));
    } catch (const std::exception& e) {
        spdlog::error("Failed to create PythonExecutor for TKG: {}", e.what());
        failures.push_back(fmt::format("Failed to create PythonExecutor for TKG: {}", e.what()));
        return joined(failures);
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
        failures.push_back(fmt::format("TKG build failed: {}", e.what()));
    }
    return joined(failures);
}

Outcome tmdb_match_task(const FollowUpOptions& options, const std::shared_ptr<db::PostgresDb>& store,
                        const std::string& uuid) {
    try {
        const std::size_t n = options.agents.match_faces_against_tmdb(store, uuid);
        spdlog::info("✅ TMDb face matching: {} bindings created for {}", n, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ TMDb face matching failed for {}: {}", uuid, e.what());
        return fmt::format("TMDb face matching failed: {}", e.what());
    }
    return std::nullopt;
}

Outcome identity_agent_task(const FollowUpOptions& options, const std::shared_ptr<db::PostgresDb>& store,
                            const std::string& uuid) {
    try {
        options.agents.run_identity_agent(store, uuid);
        spdlog::info("✅ Identity Agent completed for {}", uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ Identity Agent failed for {}: {}", uuid, e.what());
        return fmt::format("Identity Agent failed: {}", e.what());
    }
    return std::nullopt;
}

// nullopt in the outer optional: a stop ended the pause and the agent was not run.
std::optional<Outcome> five_w1h_task(const FollowUpOptions& options, std::chrono::milliseconds pause,
                                     const std::shared_ptr<db::PostgresDb>& store, const std::string& uuid,
                                     const std::stop_token& stop) {
    // The pause ends early at shutdown; the agent is then not run.
    {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, pause, [] { return false; });
    }
    if (stop.stop_requested()) return std::nullopt;
    try {
        options.agents.run_5w1h_agent(store, uuid);
    } catch (const std::exception& e) {
        spdlog::error("❌ 5W1H Agent failed for {}: {}", uuid, e.what());
        return Outcome(fmt::format("5W1H Agent failed: {}", e.what()));
    }
    spdlog::info("✅ 5W1H Agent completed for {}", uuid);
    return Outcome(release_pack(options, uuid, 2));
}

// ---- follow-up claims -----------------------------------------------------------------------
//
// One job_follow_ups row per (job, video, task). A check inserts the rows of the tasks its
// verdict calls for as 'waiting'; a claim turns a row 'running' under the claiming worker's
// lease (NULL without one) and counts the attempt. A row may be claimed when it is
//   - waiting;
//   - running, never ended, under a lease that no session of this database holds (its worker
//     died or stopped while running it) and that is not the claimer's own (a worker whose
//     lease lapsed still runs its tasks); a row claimed without a lease is never taken over;
//   - failed with a retry due (retry_at passed);
// and the task it follows (kAfter) has no row of the job, or that row has ended for good:
// completed, or failed with no retry left. A cancelled or deleted job's rows are not claimed.

// What each task waits for: rule 3 takes its child sentences from rule 1's chunks, and the
// identity agent and TMDb matching read the traced faces that the face-trace chain stores.
constexpr const char* kAfter =
    "(VALUES ('rule3', 'rule1'), ('identity_agent', 'face_trace'), ('tmdb_match', 'face_trace')) AS d(task, follows)";

// {0}: job_follow_ups; {1}: monitor_jobs; {2}: kAfter; {3}: the test that the row's claim lease
// is dead; {4}: the scope. $1: the lease.
constexpr const char* kClaim =
    "UPDATE {0} f SET status = 'running', claim_lease = NULLIF($1::bigint, 0), started_at = CURRENT_TIMESTAMP, "
    "finished_at = NULL, retry_at = NULL, attempts = f.attempts + 1 "
    "WHERE (f.finished_at IS NULL OR f.status = 'failed') AND {4} AND ("
    "f.status = 'waiting' "
    "OR (f.status = 'running' AND f.finished_at IS NULL AND f.claim_lease IS NOT NULL "
    "AND f.claim_lease IS DISTINCT FROM NULLIF($1::bigint, 0) AND {3}) "
    "OR (f.status = 'failed' AND f.retry_at IS NOT NULL AND f.retry_at <= CURRENT_TIMESTAMP)) "
    "AND NOT EXISTS (SELECT 1 FROM {2} JOIN {0} p ON p.job_id = f.job_id AND p.file_uuid = f.file_uuid "
    "AND p.task = d.follows WHERE d.task = f.task AND NOT ((p.finished_at IS NOT NULL AND p.status <> 'failed') "
    "OR (p.status = 'failed' AND p.retry_at IS NULL))) "
    "AND EXISTS (SELECT 1 FROM {1} mj WHERE mj.id = f.job_id AND mj.status <> 'cancelled') "
    "RETURNING f.job_id, f.file_uuid, f.task, f.attempts";
constexpr const char* kJobScope = "f.job_id = $2 AND f.file_uuid = $3";
constexpr const char* kAnyScope = "true";

// {0}: job_follow_ups; {1}: the condition that holds the video's row (video_row_held): a
// video unregistered meanwhile gets no rows, and its removal waits for rows written before it.
constexpr const char* kInsertWanted =
    "INSERT INTO {0} (job_id, file_uuid, task, status, attempts, claim_lease) "
    "SELECT $1, $2, t, 'waiting', 0, NULL FROM unnest($3::text[]) AS t WHERE {1} "
    "ON CONFLICT (job_id, file_uuid, task) DO NOTHING";

// $4: the lease the run was claimed under (0: none); only that claim's row is written.
constexpr const char* kFinishCompleted =
    "UPDATE {} SET status = 'completed', finished_at = CURRENT_TIMESTAMP, last_error = NULL, retry_at = NULL "
    "WHERE job_id = $1 AND file_uuid = $2 AND task = $3 AND status = 'running' AND finished_at IS NULL "
    "AND claim_lease IS NOT DISTINCT FROM NULLIF($4::bigint, 0)";
// $5: the message; $6: seconds until the retry, NULL for none.
constexpr const char* kFinishFailed =
    "UPDATE {} SET status = 'failed', finished_at = CURRENT_TIMESTAMP, last_error = $5, "
    "retry_at = CURRENT_TIMESTAMP + $6::bigint * interval '1 second' "
    "WHERE job_id = $1 AND file_uuid = $2 AND task = $3 AND status = 'running' AND finished_at IS NULL "
    "AND claim_lease IS NOT DISTINCT FROM NULLIF($4::bigint, 0) RETURNING task";
constexpr const char* kJobFollowUpFailed =
    "UPDATE {} SET last_error = $2, error_count = error_count + 1 WHERE id = $1";

struct Claimed {
    std::int32_t job_id = 0;
    std::string file_uuid;
    std::string task;
    std::int32_t attempt = 0;
};

std::vector<Claimed> read_claims(const pqxx::result& rows) {
    std::vector<Claimed> out;
    for (const auto& r : rows) {
        out.push_back({db::row::int32(r, "job_id"), db::row::text(r, "file_uuid"), db::row::text(r, "task"),
                       db::row::int32(r, "attempts")});
    }
    return out;
}

// The tasks in the order a full completion starts them.
const std::vector<std::string> kTaskOrder = {"rule1", "rule3", "face_trace", "tmdb_match", "identity_agent",
                                             "five_w1h"};

std::size_t task_rank(const std::string& task) {
    return static_cast<std::size_t>(std::find(kTaskOrder.begin(), kTaskOrder.end(), task) - kTaskOrder.begin());
}

const char* start_message(const std::string& task) {
    if (task == "rule1") return "📝 Prerequisites met for Rule 1 Chunking. Starting ingestion...";
    if (task == "rule3") return "📝 Prerequisites met for Rule 3 Scene Chunking. Starting ingestion...";
    if (task == "face_trace") return "📝 Face completed, triggering face trace + DB store...";
    if (task == "tmdb_match") return "📝 Face completed, triggering TMDb face matching...";
    if (task == "identity_agent") return "📝 Prerequisites met for Identity Agent. Starting analysis...";
    return "📝 Prerequisites met for 5W1H Agent. Starting...";
}

// The follow-up work of one worker: the claims of its checks and sweeps, and the runs they
// start. Shared by the check, the sweep and every run (which claims the tasks that follow it).
class FollowUps : public std::enable_shared_from_this<FollowUps> {
public:
    explicit FollowUps(FollowUpOptions options) : options_(std::move(options)) {
        pause_ = options_.five_w1h_pause.value_or(
            std::chrono::seconds(core::config::follow_up::five_w1h_pause_secs()));
        max_attempts_ = std::max<std::uint32_t>(1, options_.max_attempts.value_or(core::config::follow_up::max_attempts()));
        retry_delay_ = options_.retry_delay.value_or(std::chrono::seconds(core::config::follow_up::retry_secs()));
    }

    bool tmdb_enabled() const {
        return options_.tmdb_enabled ? options_.tmdb_enabled() : core::config::tmdb::probe_enabled();
    }

    // Records the tasks the job's check calls for and starts those that may run now. A task
    // this worker has recorded for the job before costs no round trip.
    void want(const CompletionContext& ctx, std::int32_t job_id, const std::string& uuid,
              const std::vector<std::string>& tasks) {
        std::vector<std::string> fresh;
        {
            std::lock_guard lock(mutex_);
            auto& known = recorded_[job_id];
            for (const auto& t : tasks) {
                if (!known.contains(t)) fresh.push_back(t);
            }
        }
        if (fresh.empty()) return;
        db::exec(ctx.db->pool(),
                 fmt::format(kInsertWanted, ctx.db->table("job_follow_ups"),
                             db::video_row_held(ctx.db->table("videos"), 2)),
                 db::Params().add(job_id).add(uuid).add_array(fresh));
        {
            std::lock_guard lock(mutex_);
            // Jobs that never settle in this worker would keep their entries: a bound on the
            // memory, at the price of a round trip for the jobs after it.
            if (recorded_.size() > 10000) recorded_.clear();
            recorded_[job_id].insert(fresh.begin(), fresh.end());
        }
        start(ctx, claim(ctx, job_id, uuid));
    }

    // The job has settled: none of its checks records more.
    void forget(std::int32_t job_id) {
        std::lock_guard lock(mutex_);
        recorded_.erase(job_id);
    }

    // Claims and starts every follow-up of any job that may run now. Throws the store's error.
    void sweep(const CompletionContext& ctx) {
        if (ctx.tasks->stop_requested()) return;
        start(ctx, read_claims(db::exec(ctx.db->pool(), claim_sql(*ctx.db, kAnyScope), db::Params().add(ctx.worker_lease))));
    }

private:
    static std::string claim_sql(const db::PostgresDb& store, const char* scope) {
        return fmt::format(kClaim, store.table("job_follow_ups"), store.table("monitor_jobs"), kAfter,
                           "NOT " + lease_held_sql("f.claim_lease"), scope);
    }

    std::vector<Claimed> claim(const CompletionContext& ctx, std::int32_t job_id, const std::string& uuid) const {
        return read_claims(db::exec(ctx.db->pool(), claim_sql(*ctx.db, kJobScope),
                                    db::Params().add(ctx.worker_lease).add(job_id).add(uuid)));
    }

    void start(const CompletionContext& ctx, std::vector<Claimed> claimed) {
        std::stable_sort(claimed.begin(), claimed.end(), [](const Claimed& a, const Claimed& b) {
            return a.job_id != b.job_id ? a.job_id < b.job_id : task_rank(a.task) < task_rank(b.task);
        });
        for (auto& c : claimed) {
            spdlog::info("{}", start_message(c.task));
            if (c.attempt > 1) {
                spdlog::info("Follow-up {} of job {} for {}: attempt {}", c.task, c.job_id, c.file_uuid, c.attempt);
            }
            std::string name = fmt::format("{} {}", c.task, c.file_uuid);
            try {
                ctx.tasks->spawn_stoppable(std::move(name), [self = shared_from_this(), ctx, c](std::stop_token stop) {
                    self->run(ctx, c, stop);
                });
            } catch (const std::exception& e) {
                // Left running under this worker's lease: the next worker takes it over.
                spdlog::error("{}", e.what());
            }
        }
    }

    void run(const CompletionContext& ctx, const Claimed& c, const std::stop_token& stop) {
        Outcome outcome;
        const auto& store = ctx.db;
        const std::string& uuid = c.file_uuid;
        if (c.task == "rule1") {
            outcome = rule1_task(options_, store, uuid, vector_clients());
        } else if (c.task == "rule3") {
            outcome = rule3_task(options_, store, uuid, ctx.output_dir);
        } else if (c.task == "face_trace") {
            outcome = face_trace_task(options_, store, uuid);
        } else if (c.task == "tmdb_match") {
            outcome = tmdb_match_task(options_, store, uuid);
        } else if (c.task == "identity_agent") {
            outcome = identity_agent_task(options_, store, uuid);
        } else if (c.task == "five_w1h") {
            auto ran = five_w1h_task(options_, pause_, store, uuid, stop);
            // Stopped during its pause, the agent has not run: left unfinished, the next
            // worker takes it over once this one's lease has gone.
            if (!ran) return;
            outcome = *ran;
        } else {
            outcome = fmt::format("Unknown follow-up task {}", c.task);
        }
        // A row left running under this worker's living lease would be neither retried nor
        // taken over: the end is written again for a while when the store is unreachable.
        auto pause = std::chrono::seconds(1);
        for (int tries = 1;; ++tries) {
            try {
                record(ctx, c, outcome);
                break;
            } catch (const std::exception& e) {
                if (tries == kRecordTries || stop.stop_requested()) {
                    // Left running: taken over once this worker's lease has gone.
                    spdlog::warn("Failed to record the end of follow-up {} of job {}: {}", c.task, c.job_id, e.what());
                    return;
                }
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait_for(lock, stop, pause, [] { return false; });
                pause *= 2;
            }
        }
        // Whatever follows this task (or waited for this worker to end it) may start now.
        if (ctx.tasks->stop_requested()) return;
        try {
            start(ctx, claim(ctx, c.job_id, uuid));
        } catch (const std::exception& e) {
            // Claimed by the next sweep.
            spdlog::warn("Failed to start the follow-ups after {} of job {}: {}", c.task, c.job_id, e.what());
        }
    }

    const VectorClients& vector_clients() {
        std::lock_guard lock(mutex_);
        if (!vector_clients_) vector_clients_ = std::make_unique<VectorClients>();
        return *vector_clients_;
    }

    // Writes of a run's end: one, then retries after 1, 2, 4, 8 and 16 seconds.
    static constexpr int kRecordTries = 6;

    void record(const CompletionContext& ctx, const Claimed& c, const Outcome& outcome) const {
        const std::string table = ctx.db->table("job_follow_ups");
        auto key = db::Params().add(c.job_id).add(c.file_uuid).add(c.task).add(ctx.worker_lease);
        if (!outcome) {
            db::exec(ctx.db->pool(), fmt::format(kFinishCompleted, table), key);
            return;
        }
        std::optional<std::int64_t> retry_in;
        if (static_cast<std::uint32_t>(std::max(c.attempt, 1)) < max_attempts_) {
            // Twice as long after each failure, up to an hour.
            auto delay = std::chrono::duration_cast<std::chrono::seconds>(retry_delay_);
            for (std::int32_t i = 1; i < c.attempt && delay < std::chrono::hours(1); ++i) delay *= 2;
            retry_in = std::min<std::int64_t>(delay.count(), 3600);
        }
        pqxx::result written =
            db::exec(ctx.db->pool(), fmt::format(kFinishFailed, table), key.add(*outcome).add(retry_in));
        if (written.empty()) return;  // no longer this run's claim
        if (retry_in) {
            spdlog::warn("Follow-up {} of job {} for {} failed (attempt {} of {}), retried in {} s: {}", c.task,
                         c.job_id, c.file_uuid, c.attempt, max_attempts_, *retry_in, *outcome);
            return;
        }
        spdlog::error("❌ Follow-up {} of job {} for {} failed for good after {} attempts: {}", c.task, c.job_id,
                      c.file_uuid, c.attempt, *outcome);
        db::exec(ctx.db->pool(), fmt::format(kJobFollowUpFailed, ctx.db->table("monitor_jobs")),
                 db::Params().add(c.job_id).add(fmt::format("Follow-up {} failed: {}", c.task, *outcome)));
    }

    const FollowUpOptions options_;
    std::chrono::milliseconds pause_{};
    std::uint32_t max_attempts_ = 1;
    std::chrono::milliseconds retry_delay_{};
    std::mutex mutex_;
    // The tasks this worker has recorded for each open job.
    std::map<std::int32_t, std::set<std::string>> recorded_;
    std::unique_ptr<VectorClients> vector_clients_;
};

class Checker {
public:
    explicit Checker(std::shared_ptr<FollowUps> follow_ups) : follow_ups_(std::move(follow_ups)) {}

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

        // The follow-ups the verdict calls for, recorded (and started when they may run) before
        // the job settles, in the order they start in.
        std::vector<std::string> wanted;
        if (f.has_asr && f.has_asrx) wanted.emplace_back("rule1");
        if (f.verdict == Verdict::completed) {
            if (f.has_cut && f.has_asr) wanted.emplace_back("rule3");
            if (f.has_face) wanted.emplace_back("face_trace");
            if (f.has_face && follow_ups_->tmdb_enabled()) wanted.emplace_back("tmdb_match");
            if (f.has_face && f.has_asrx) wanted.emplace_back("identity_agent");
            if (f.has_cut && f.has_asr) wanted.emplace_back("five_w1h");
        }
        if (!wanted.empty()) follow_ups_->want(ctx, req.job_id, uuid, wanted);

        db::MonitorJobStatus status = db::MonitorJobStatus::completed;
        switch (f.verdict) {
            case Verdict::skip:
            case Verdict::running:
                ctx.redis->update_worker_job_status(uuid, req.job_id, "running", std::nullopt, clamp32(f.done_count),
                                                    kRedisProgressTotal);
                return CompletionOutcome::open;
            case Verdict::failed: status = db::MonitorJobStatus::failed; break;
            case Verdict::completed_with_failures:
                spdlog::info("Job {} completed with non-essential failures. Essential: [\"cut\", \"asr\", \"yolo\"]",
                             req.job_id);
                break;
            case Verdict::completed: break;
        }
        const CompletionOutcome outcome =
            status == db::MonitorJobStatus::failed ? CompletionOutcome::failed : CompletionOutcome::completed;

        const db::PostgresDb::JobSettlement s = ctx.db->settle_job(req.job_id, uuid, status);
        follow_ups_->forget(req.job_id);
        // Not settled: a racing check settled the job (and removed its Redis keys: writing the
        // status again would bring a key back).
        if (!s.settled) return outcome;
        // The video's Redis hashes are its last open job's: one that settles while another job
        // of the video is open leaves them to that job.
        if (s.video_settled) {
            if (s.video_status == db::VideoStatus::completed) {
                ctx.redis->update_worker_job_status(uuid, req.job_id, "completed", std::nullopt, clamp32(f.done_count),
                                                    kRedisProgressTotal);
                ctx.redis->delete_worker_job(uuid);
            } else {
                ctx.redis->update_worker_job_status(uuid, req.job_id, "failed", std::nullopt, clamp32(f.done_count),
                                                    kRedisProgressTotal);
            }
        } else {
            spdlog::info("Job {} settled; video {} stays processing while another of its jobs is open", req.job_id,
                         uuid);
        }
        if (status == db::MonitorJobStatus::failed) {
            spdlog::warn("Job {} completed with failures", req.job_id);
        } else if (f.verdict == Verdict::completed) {
            spdlog::info("Job {} completed successfully", req.job_id);
        } else {
            spdlog::info("Job {} completed with {} non-essential failures", req.job_id, f.failed_names.size());
        }
        return outcome;
    }

private:
    std::shared_ptr<FollowUps> follow_ups_;
};

}  // namespace

CompletionHooks make_completion_hooks(FollowUpOptions options) {
    auto follow_ups = std::make_shared<FollowUps>(std::move(options));
    CompletionHooks hooks;
    hooks.check = Checker(follow_ups);
    hooks.sweep = [follow_ups](const CompletionContext& ctx) { follow_ups->sweep(ctx); };
    return hooks;
}

CompletionCheck make_completion_check(FollowUpOptions options) {
    return make_completion_hooks(std::move(options)).check;
}

}  // namespace quorvane::worker
