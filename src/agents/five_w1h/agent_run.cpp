// The 5W1H scene loop shared by the background run and the summarising requests, the sentence
// re-embedding, the status of a run and the status list.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/five_w1h/agent.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/vector_text.hpp"
#include "core/embedding.hpp"
#include "core/error.hpp"
#include "core/json/io.hpp"
#include "core/llm.hpp"

namespace quorvane::agents::five_w1h {

namespace db = core::db;

namespace {

// A stored summary this long is kept; a shorter one is a placeholder ("No Audio", "LLM Error").
constexpr std::size_t kKeptSummaryBytes = 21;
// Shorter sentence texts are noise, not worth a vector.
constexpr std::size_t kMinEmbeddedBytes = 5;
constexpr std::size_t kProgressEvery = 50;

std::string joined_story(const std::vector<std::string>& story) {
    std::string out;
    for (std::size_t i = 0; i < story.size(); ++i) {
        if (i) out += '\n';
        out += story[i];
    }
    return out;
}

// ---- re-embedding ----

constexpr const char* kSelectUnembedded =
    "SELECT id, chunk_id, chunk_type, text_content, start_time, end_time FROM {} "
    "WHERE file_uuid = $1 AND chunk_type = 'sentence' AND embedding IS NULL "
    "AND text_content IS NOT NULL AND text_content <> '' ORDER BY id";
constexpr const char* kWriteEmbedding =
    "UPDATE {} SET embedding = $1::real[]::vector WHERE chunk_id = $2 AND file_uuid = $3";

// The real[] literal of a vector ("{0.5,1.0}").
std::string real_array_text(const std::vector<float>& v) {
    std::string out = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += db::float32_json_text(v[i]);
    }
    return out + "}";
}

// What one re-embedding did: the rows selected, those stored, and those that failed (texts too
// short to embed are neither), with the first failure.
struct Reembedding {
    std::size_t rows = 0;
    std::size_t stored = 0;
    std::size_t failed = 0;
    std::string first_failure;  // "{chunk_id}: {error}"
};

// Where one sentence's vector goes: embedded by `embedder`, written to `qdrant`, then to the
// row by the statement `update`.
struct SentenceVectorWriter {
    const core::embedding::Embedder& embedder;
    const db::QdrantDb& qdrant;
    const db::PostgresDb& store;
    const std::string& update;
    const std::string& file_uuid;
};

// Embeds the sentence row `r` (its trimmed `text`) and writes the vector to Qdrant, then to
// the row: nullopt when both hold it, else the error of the step that failed (logged for the
// row), after which nothing more is written for it. A row whose times cannot be read throws.
std::optional<std::string> store_sentence_vector(const SentenceVectorWriter& to, const pqxx::row& r,
                                                 const std::string& chunk_id, const std::string& text) {
    std::vector<float> vector;
    try {
        vector = to.embedder.embed_document(text);
        if (vector.size() != core::embedding::kMainEmbeddingDimension) {
            throw Error(fmt::format("the embedding has {} values, expected {}", vector.size(),
                                    core::embedding::kMainEmbeddingDimension));
        }
    } catch (const std::exception& e) {
        spdlog::error("[Vectorize] Embed failed for {}: {}", chunk_id, e.what());
        return e.what();
    }
    // Qdrant first: a row counts as embedded only once both hold the vector, so a failed
    // upsert leaves the row NULL for the next run (whose point id replaces any point).
    db::VectorPayload payload{to.file_uuid, chunk_id, "sentence", text, db::row::float64(r, "start_time"),
                              db::row::float64(r, "end_time")};
    try {
        to.qdrant.upsert_vector(chunk_id, vector, payload);
    } catch (const std::exception& e) {
        spdlog::error("[Vectorize] Qdrant failed for {}: {}", chunk_id, e.what());
        return e.what();
    }
    try {
        db::exec(to.store.pool(), to.update,
                 db::Params().add(real_array_text(vector)).add(chunk_id).add(to.file_uuid));
    } catch (const std::exception& e) {
        spdlog::error("[Vectorize] PG failed for {}: {}", chunk_id, e.what());
        return e.what();
    }
    return std::nullopt;
}

// `always`: the background run makes sure of the collection even with nothing to embed; the
// endpoints go to Qdrant only when a row needs a vector.
Reembedding reembed_sentences(const db::PostgresDb& store, const std::string& file_uuid, bool always) {
    spdlog::info("[5W1H] Starting vectorize for sentence chunks...");
    // The one model of chunk.embedding and the main collection, so all their vectors compare.
    const core::embedding::Embedder embedder(core::embedding::kMainEmbeddingModel);
    const db::QdrantDb qdrant;
    if (always) qdrant.init_collection(core::embedding::kMainEmbeddingDimension);

    const std::string chunk_table = store.table("chunk");
    const pqxx::result rows =
        db::exec(store.pool(), fmt::format(kSelectUnembedded, chunk_table), db::Params().add(file_uuid));
    if (!always && !rows.empty()) qdrant.init_collection(core::embedding::kMainEmbeddingDimension);
    const std::string update = fmt::format(kWriteEmbedding, chunk_table);
    const SentenceVectorWriter writer{embedder, qdrant, store, update, file_uuid};
    Reembedding done;
    done.rows = rows.size();
    for (const auto& r : rows) {
        const std::string chunk_id = db::row::text(r, "chunk_id");
        const std::string text = core::llm::trim_white_space(db::row::text(r, "text_content"));
        if (text.size() < kMinEmbeddedBytes) continue;
        if (auto failure = store_sentence_vector(writer, r, chunk_id, text)) {
            if (done.failed++ == 0) done.first_failure = fmt::format("{}: {}", chunk_id, *failure);
            continue;
        }
        ++done.stored;
        if (done.stored % kProgressEvery == 0) spdlog::info("[Vectorize] {}/{}", done.stored, done.rows);
    }
    spdlog::info("[5W1H] Vectorize done: {}/{} stored", done.stored, done.rows);
    return done;
}

// The endpoints' rebuild of the sentence vectors their scene loop cleared (and of any other
// sentence of the video left without one): nullopt when every sentence that can have a vector
// has one again, else why not. The summaries stay stored either way.
std::optional<std::string> rebuild_sentence_vectors(const db::PostgresDb& store, const std::string& file_uuid) {
    try {
        const Reembedding done = reembed_sentences(store, file_uuid, false);
        if (done.failed == 0) return std::nullopt;
        return fmt::format("{} of {} sentence vectors were not rebuilt; the first: {}", done.failed, done.rows,
                           done.first_failure);
    } catch (const std::exception& e) {
        return fmt::format("sentence vectors were not rebuilt: {}", e.what());
    }
}

// ---- the status of a run, where GET /api/v1/agents/5w1h/status reads it ----

// {} videos. Sets processing_status.agents.five_w1h and keeps every other member (a document or
// an "agents" member that is no object is started afresh); updated_at orders the status list.
constexpr const char* kRecordStatus =
    "UPDATE {} SET processing_status = "
    "(CASE WHEN jsonb_typeof(processing_status) = 'object' THEN processing_status ELSE '{{}}'::jsonb END) "
    "|| jsonb_build_object('agents', "
    "(CASE WHEN jsonb_typeof(processing_status -> 'agents') = 'object' THEN processing_status -> 'agents' "
    "ELSE '{{}}'::jsonb END) || jsonb_build_object('five_w1h', $1::jsonb)), "
    "updated_at = CURRENT_TIMESTAMP WHERE file_uuid = $2";

// Best effort: a status that cannot be written is logged and costs the run nothing.
void record_status(const db::PostgresDb& store, const std::string& file_uuid, const nlohmann::ordered_json& status) {
    try {
        db::exec(store.pool(), fmt::format(kRecordStatus, store.table("videos")),
                 db::Params().add(core::json::compact_text(status))
                     .add(file_uuid));
        store.evict_video(file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[5W1H] Status of {} not recorded: {}", file_uuid, e.what());
    }
}

void record_running(const db::PostgresDb& store, const std::string& file_uuid) {
    nlohmann::ordered_json status;
    status["status"] = "running";
    record_status(store, file_uuid, status);
}

void record_completed(const db::PostgresDb& store, const std::string& file_uuid, const SceneLoopCounts& counts) {
    nlohmann::ordered_json status;
    status["status"] = "completed";
    status["scenes_processed"] = counts.processed;
    status["scenes_total"] = counts.total;
    status["message"] = fmt::format("{}/{} scenes processed", counts.processed, counts.total);
    record_status(store, file_uuid, status);
}

// `counts` when the scene loop came to its end and what failed was later (the vectors).
void record_failed(const db::PostgresDb& store, const std::string& file_uuid, const std::string& message,
                   const std::optional<SceneLoopCounts>& counts = std::nullopt) {
    nlohmann::ordered_json status;
    status["status"] = "failed";
    if (counts) {
        status["scenes_processed"] = counts->processed;
        status["scenes_total"] = counts->total;
    }
    status["message"] = message;
    record_status(store, file_uuid, status);
}

// Stores a scene's summary on its row and the rewritten sentences on theirs, each write tried
// whatever the other did: false when either failed (logged as `log` says).
bool store_scene_summaries(const db::PostgresDb& store, const std::string& file_uuid, const CutScene& scene,
                           const std::vector<SentenceChunk>& sentences, const SceneSummaryResult& result,
                           SceneLoopPolicy::Log log) {
    using Log = SceneLoopPolicy::Log;
    bool stored = true;
    try {
        store_parent_summary(store, scene.chunk_id, file_uuid, result.scene_summary, result.five_w1h, sentences);
    } catch (const std::exception& e) {
        stored = false;
        if (log == Log::run) spdlog::error("[5W1H] Storing scene {} failed: {}", scene.chunk_id, e.what());
        if (log == Log::analyze) spdlog::error("[5W1H] parent: {}", outermost_message(e));
    }
    try {
        store_child_summaries(store, file_uuid, result.children);
    } catch (const std::exception& e) {
        stored = false;
        if (log == Log::run) spdlog::error("[5W1H] Storing sentences of scene {} failed: {}", scene.chunk_id, e.what());
        if (log == Log::analyze) spdlog::error("[5W1H] child: {}", outermost_message(e));
    }
    return stored;
}

}  // namespace

std::string story_line(double start_time, const std::string& summary) {
    return fmt::format("Scene (t={:.0f}s): {}", start_time, summary);
}

SceneLoopCounts run_scene_loop(const db::PostgresDb& store, const std::string& file_uuid,
                               const SceneLoopPolicy& policy) {
    using Log = SceneLoopPolicy::Log;
    const std::vector<CutScene> scenes = fetch_cut_scenes(store, file_uuid);
    SceneLoopCounts counts;
    counts.total = scenes.size();
    std::vector<std::string> story;
    for (const auto& scene : scenes) {
        if (scene.summary_text && scene.summary_text->size() >= kKeptSummaryBytes) {
            ++counts.processed;
            story.push_back(story_line(scene.start_time, *scene.summary_text));
            continue;
        }
        std::vector<SentenceChunk> sentences;
        try {
            sentences = fetch_sentences_in_scene(store, file_uuid, scene);
        } catch (const std::exception& e) {
            if (policy.sentence_failure_ends_loop) throw;
            if (policy.log == Log::analyze) spdlog::error("[5W1H] fetch sentences failed: {}", outermost_message(e));
            continue;
        }
        if (sentences.empty()) continue;

        SceneSummaryResult result;
        try {
            result = summarize_one_scene(store, file_uuid, scene, sentences, joined_story(story));
        } catch (const std::exception& e) {
            // Left for a later run or request: not counted, nothing stored, no story line.
            if (policy.log == Log::run) spdlog::error("[5W1H] Scene {} failed: {}", scene.chunk_id, e.what());
            if (policy.log == Log::analyze) spdlog::error("[5W1H] scene {} failed: {}", scene.chunk_id, outermost_message(e));
            continue;
        }
        if (result.scene_summary.empty()) {
            ++counts.processed;
            continue;
        }

        const bool stored = store_scene_summaries(store, file_uuid, scene, sentences, result, policy.log);
        // The summary is part of the story whether or not it was stored.
        story.push_back(story_line(scene.start_time, result.scene_summary));
        if (stored || policy.count_failed_storage) ++counts.processed;
    }
    return counts;
}

void run_5w1h_agent(const db::PostgresDb& store, const std::string& file_uuid) {
    record_running(store, file_uuid);
    std::optional<SceneLoopCounts> counts;
    try {
        counts = run_scene_loop(store, file_uuid, {SceneLoopPolicy::Log::run, true, false});
        spdlog::info("[5W1H] Done for {}: {}/{} scenes", file_uuid, counts->processed, counts->total);
        reembed_sentences(store, file_uuid, true);
    } catch (const std::exception& e) {
        record_failed(store, file_uuid, e.what(), counts);
        throw;
    }
    record_completed(store, file_uuid, *counts);
}

VideoSummarising summarise_video(const db::PostgresDb& store, const std::string& file_uuid,
                                 SceneLoopPolicy::Log log) {
    record_running(store, file_uuid);
    VideoSummarising done;
    try {
        done.counts = run_scene_loop(store, file_uuid, {log, false, true});
    } catch (const std::exception& e) {
        record_failed(store, file_uuid, e.what());
        throw;
    }
    done.not_rebuilt = rebuild_sentence_vectors(store, file_uuid);
    if (done.not_rebuilt) {
        record_failed(store, file_uuid, *done.not_rebuilt, done.counts);
        spdlog::error("[5W1H] {}: {}", file_uuid, *done.not_rebuilt);
    } else {
        record_completed(store, file_uuid, done.counts);
    }
    return done;
}

std::vector<VideoSummarising> summarise_videos(const db::PostgresDb* store,
                                               const std::vector<std::string>& file_uuids) {
    std::vector<VideoSummarising> videos;
    videos.reserve(file_uuids.size());
    for (const auto& uuid : file_uuids) {
        VideoSummarising done;
        if (store) {
            try {
                done = summarise_video(*store, uuid, SceneLoopPolicy::Log::none);
            } catch (const std::exception&) {
                // A failing cut-scene query counts as a video without scenes; its status says why.
            }
        }
        videos.push_back(std::move(done));
    }
    return videos;
}

std::vector<VideoAgentStatus> latest_statuses(const db::PostgresDb& store) {
    static constexpr const char* kSelectStatus =
        "SELECT file_uuid, processing_status->'agents'->'five_w1h' AS s FROM {} "
        "WHERE processing_status->'agents'->'five_w1h' IS NOT NULL ORDER BY updated_at DESC LIMIT 50";
    const pqxx::result rows = db::exec(store.pool(), fmt::format(kSelectStatus, store.table("videos")));
    std::vector<VideoAgentStatus> statuses;
    statuses.reserve(rows.size());
    for (const auto& r : rows) {
        VideoAgentStatus entry;
        entry.file_uuid = db::row::lenient_text(r, "file_uuid").value_or("");
        const auto status = db::row::lenient_json(r, "s");
        if (status) entry.status = nlohmann::ordered_json(*status);
        statuses.push_back(std::move(entry));
    }
    return statuses;
}

}  // namespace quorvane::agents::five_w1h
