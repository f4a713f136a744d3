#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// The 5W1H agent's building blocks: what it reads about one scene of a video, the exchange
// with the chat model that summarises the scene, and the writes that store the summary on the
// scene's chunk row and the rewritten sentences on the sentence rows.
//
// Every function blocks the calling thread. Nothing is kept between calls, so all of them are
// safe to call from any number of threads at once; each statement borrows a connection from
// the store's pool for its own duration, and no transaction is opened (two runs for one file
// at the same time write the same rows; the last write wins).
//
// Errors: the database functions throw the store's errors unchanged (core::db::DatabaseError
// with the client's message, PoolTimeoutError), with no context added. A NULL in a column a
// row type requires fails the whole query with the client's decoding error.
namespace quorvane::agents::five_w1h {

// One cut scene of a video: a `chunk` row of type "cut".
struct CutScene {
    std::string chunk_id;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double fps = 0;
    double start_time = 0;  // seconds
    double end_time = 0;
    nlohmann::json content;
    nlohmann::json metadata;
    std::optional<std::string> summary_text;  // nullopt for a NULL column
};

// One sentence of a video: a `chunk` row of type "sentence".
struct SentenceChunk {
    std::string chunk_id;
    std::string text;  // "" for a NULL text_content
    double start_time = 0;
    double end_time = 0;
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    nlohmann::json content;
};

// ---- scene context (read-only) ----

// The file's cut scenes, ascending start_frame; empty when it has none.
std::vector<CutScene> fetch_cut_scenes(const core::db::PostgresDb& store,
                                       const std::string& file_uuid);

// The file's sentences that belong to the scene, ascending start_time: as in rule 3, each
// sentence belongs to the one cut scene of the file whose frame range (both ends inclusive) it
// shares most frames with, the earlier scene on a tie. A sentence inside the scene is its; one
// spoken over a cut belongs to the scene holding most of it, and to no other.
std::vector<SentenceChunk> fetch_sentences_in_scene(const core::db::PostgresDb& store,
                                                    const std::string& file_uuid,
                                                    const CutScene& scene);

// One entry per distinct (trace, identity name) pair of the face detections in the scene's
// frame span, ascending trace id: "trace_12 (Anna)" for a trace bound to an identity with a
// name, "trace_7" otherwise. A trace binding counts for the video it names only (trace ids
// count within one video).
std::vector<std::string> fetch_trace_info(const core::db::PostgresDb& store,
                                          const std::string& file_uuid, const CutScene& scene);

// One entry per speaker of the file's diarisation pre-chunks overlapping the scene's frame span
// (bounds inclusive), ascending speaker id: "SPEAKER_01 (Anna)" when an identity with a name is
// bound to the speaker, else the bare id. Runs one lookup per speaker; the first failing one
// ends the call with its error.
std::vector<std::string> fetch_speakers_for_scene(const core::db::PostgresDb& store,
                                                  const std::string& file_uuid,
                                                  const CutScene& scene);

// The distinct class names of the objects the processor pool stored for the file's
// object-detection frames inside the scene's frame span (bounds inclusive), sorted. Rows
// whose `objects` is not an array, and objects without a text `class_name`, add nothing.
std::vector<std::string> fetch_yolo_objects_for_scene(const core::db::PostgresDb& store,
                                                      const std::string& file_uuid,
                                                      const CutScene& scene);

// The distinct names of the identities bound to any face trace of this video detected in the
// scene's frame span (bounds inclusive), sorted.
std::vector<std::string> fetch_identity_names_for_scene(const core::db::PostgresDb& store,
                                                        const std::string& file_uuid,
                                                        const CutScene& scene);

// ---- the exchange with the chat model ----

// One rewritten sentence of a scene.
struct ChildSummary {
    std::string chunk_id;  // the sentence the item belongs to
    std::string enhanced;  // as the model gave it, not trimmed
    // {"who","what","where","when","why","how"} in that order, each a text; null for the
    // items built from the scene summary when the model gave none.
    nlohmann::ordered_json five_w1h;
};

// What one exchange yields.
struct SceneSummaryResult {
    std::string scene_summary;        // "" when the answer had none
    nlohmann::ordered_json five_w1h;  // the answer's "5w1h" value as it came; null when absent
    std::vector<ChildSummary> children;  // in answer order
};

// QUORVANE_LLM_SUMMARY_URL, read at every call: the full chat-completions URL; unset or not
// valid UTF-8 gives "http://127.0.0.1:8081/v1/chat/completions", an empty value stays empty.
std::string llm_base_url();
// QUORVANE_LLM_SUMMARY_MODEL, read at every call; default "gemma-4-31B-it-Q5_K_M.gguf".
std::string llm_model();

// Summarises one scene with the chat model. Without sentences returns the empty result at
// once (no query, no request). Otherwise fetches the four label lists (a failing one counts as
// empty) and posts one chat request to llm_base_url() with a client of its own (180 seconds
// for the whole exchange). The prompt is a fixed 41-line template filled with the scene's
// times in whole seconds, the sentences numbered from 1 (blank ones keep their number but are
// left out), the label lists and the story so far (`previous_context`, left out when empty).
// The answer is read as JSON whatever its status; a body without a text
// choices[0].message.content counts as the answer "{}". The answer text, stripped of code
// fences, is parsed as JSON (text that does not parse yields the empty result); each sentence
// item maps to its sentence by its 1-based "index" (0 counts as 1, anything but a
// non-negative integer as 0; items beyond the list or without a text "enhanced" are skipped).
// When no item was usable but a summary came, every non-blank sentence gets an item
// "{sentence} Scene: {summary}" with a null 5W1H value. Writes nothing and logs nothing.
// Throws: http::TransportError when the request cannot be sent or answered in time (an empty
// or unsupported URL included); a quorvane::Error whose outermost message names the decoding
// of the response body when the answer body is not JSON.
SceneSummaryResult summarize_one_scene(const core::db::PostgresDb& store,
                                       const std::string& file_uuid, const CutScene& scene,
                                       const std::vector<SentenceChunk>& sentences,
                                       const std::string& previous_context);

// ---- storage ----

// Writes the summary onto the scene's row (`scene_chunk_id` of `file_uuid`): summary_text,
// and metadata merged (top-level keys replaced, others kept) with {"5w1h": five_w1h,
// "sentence_ids": every sentence's chunk_id in order, "sentence_count": their number}. A
// scene without a row changes nothing and is no error.
void store_parent_summary(const core::db::PostgresDb& store, const std::string& scene_chunk_id,
                          const std::string& file_uuid, const std::string& summary,
                          const nlohmann::ordered_json& five_w1h,
                          const std::vector<SentenceChunk>& sentences);

// For each item in order: its enhanced text trimmed of white space (core::llm::
// trim_white_space) becomes the sentence row's text_content unless fewer than 10 bytes remain
// (the item is then skipped); the row's content gets its "5w1h" key replaced by the item's
// value (other keys kept) and its embedding is cleared, so the sentence is embedded again.
// A later item for the same sentence wins; an item matching no row changes nothing. The first
// failing update ends the call with its error; the items before it stay written.
void store_child_summaries(const core::db::PostgresDb& store, const std::string& file_uuid,
                           const std::vector<ChildSummary>& items);

// ---- the scene loop, the background run and the summarising requests (agent_run.cpp) ----

// What sets the background run and the two summarising requests apart in the one scene loop.
// All three skip a scene whose stored summary has 21 bytes or more (its summary still enters
// the story), pass over a scene without sentences, and do not count a failed summarising as
// processed (the scene is tried again by the next run or request).
struct SceneLoopPolicy {
    enum class Log {
        run,      // the background run: a failed summarising or storing, with the whole error
        analyze,  // the analyze request: every skipped scene and failed storing, with the
                  // error's outermost message
        none,     // the batch: silent
    };
    Log log = Log::none;
    // The run ends with the sentence query's error; the requests skip the scene uncounted.
    bool sentence_failure_ends_loop = false;
    // The run leaves a scene whose summary could not be stored for the next run; the requests
    // count it, as their callers are told.
    bool count_failed_storage = true;
};

struct SceneLoopCounts {
    std::size_t processed = 0;
    std::size_t total = 0;  // the video's cut scenes
};

// The story line of a scene: "Scene (t=76s): {summary}" for a start of 75.6 seconds.
std::string story_line(double start_time, const std::string& summary);

// Summarises, one after another, the cut scenes of `file_uuid` that have no summary of 21
// bytes or more yet, each prompt carrying the story so far (one line per scene that had or
// got a summary, joined by line feeds), and stores the results. Throws the cut-scene query's
// error, and the sentence query's when the policy says so; every other failure is handled as
// the policy says. Never re-embeds.
SceneLoopCounts run_scene_loop(const core::db::PostgresDb& store, const std::string& file_uuid,
                               const SceneLoopPolicy& policy);

// The background run for one video: the scene loop (logging its counts at info level),
// then the re-embedding of the video's sentence chunks that have text and no embedding, ordered
// by id, with the model of sentence vectorizing (core::embedding::kMainEmbeddingModel). A text
// of fewer than 5 bytes after trimming is passed over; the trimmed text is embedded, written to
// the main Qdrant collection (payload chunk_type "sentence" and the trimmed text) and then to
// chunk.embedding, so a failed Qdrant write leaves the row for the next run. A failed
// embedding, a vector of another length than kMainEmbeddingDimension, a failed Qdrant write or
// update is logged for its row and writes nothing more for it. Logs the progress every 50 rows
// stored and the rows stored of those selected at the end. Throws the scene loop's errors and
// those of QdrantDb::init_collection(768) and of the selection, unchanged.
//
// The run, and each video of the two summarising requests, records its status in the video's
// processing_status.agents.five_w1h (other members kept, updated_at set), where the status
// route reads it: {"status": "running"} when it starts; {"status": "completed",
// "scenes_processed", "scenes_total", "message" (processed of total scenes)} at its end; or
// {"status": "failed", "message": why}, with the two counts when the scene loop had ended
// (the requests' vectors that were not rebuilt). A status that cannot be written is logged at
// warn level and changes nothing else.
void run_5w1h_agent(const core::db::PostgresDb& store, const std::string& file_uuid);

// What summarising one video for a request did: the scene loop's counts, and why the sentence
// vectors were not all rebuilt (nullopt when they were).
struct VideoSummarising {
    SceneLoopCounts counts;
    std::optional<std::string> not_rebuilt;
};

// One summarising request's work on one video: records the status "running", runs the scene
// loop with `log` (the requests' policy: a failed sentence query skips the scene, a failed
// storage counts), then rebuilds, as the background run does, the vectors of the video's
// sentences that have text and no vector (those the summaries rewrote among them), so the
// search never loses them, and records "completed", or "failed" with the counts and the reason
// when a vector was not rebuilt (the embedding server or Qdrant failed; logged at error level).
// The summaries stay stored either way. Throws the cut-scene query's error after recording
// "failed" with its text.
VideoSummarising summarise_video(const core::db::PostgresDb& store, const std::string& file_uuid,
                                 SceneLoopPolicy::Log log);

// summarise_video for each video in order, silently (SceneLoopPolicy::Log::none); a video
// whose cut-scene query fails, and every video when `store` is null, reads as one without
// scenes (zero counts). Never throws for one video's failure.
std::vector<VideoSummarising> summarise_videos(const core::db::PostgresDb* store,
                                               const std::vector<std::string>& file_uuids);

// One entry of the status list: a video and its processing_status.agents.five_w1h.
struct VideoAgentStatus {
    std::string file_uuid;          // "" when unreadable
    nlohmann::ordered_json status;  // null when unreadable
};

// The 50 videos last updated that carry processing_status.agents.five_w1h (the status the runs
// above record), latest first. Throws the store's errors unchanged.
std::vector<VideoAgentStatus> latest_statuses(const core::db::PostgresDb& store);

}  // namespace quorvane::agents::five_w1h
