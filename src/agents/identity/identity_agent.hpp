#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/http/router.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::db {
class ConnectionPool;  // core/db/pool.hpp
class PostgresDb;      // core/db/postgres_db.hpp
}  // namespace quorvane::core::db
namespace quorvane::api::server {
struct AppState;  // api/server/app_state.hpp
}

// The identity agent's core: candidate identities from a video's face-clustering and
// speaker-diarisation documents, and the binding of the video's face traces to seed identities
// by face similarity.
//
// The overlap analysis and the matching steps (sort, thinning, rounds) are pure functions with no
// shared state: any number may run at once on different threads. match_faces_iterative talks to
// PostgreSQL through the pool it is given and logs its progress; it is safe to run on several
// threads at once (statements stand alone; the last write of a trace wins).
//
// The TMDb face matching reuses the matching steps: they take the sort direction of a trace's
// embeddings and the key a match records (the seed's name here, the seed's id there) as
// parameters, and log nothing, so each caller logs its own lines.
//
// On top of these: speaker binding, the agent run of a finished job and the agent's routes
// (analyze, suggestions, status). They read the video's result files under QUORVANE_OUTPUT_DIR,
// read again at every call, and write identities and bindings statement by statement, with no
// transaction or lock: runs for one video may interleave, and the last write of a row wins.
namespace quorvane::agents::identity {

// ---- person and speaker overlap ----

// One clustered person: its id exactly as found in `person_id`, and its frame numbers in
// document order (a frame given twice is listed twice).
struct PersonData {
    std::string person_id;
    std::vector<std::int32_t> frames;
};

// One speaker: its id and its (start, end) segments in seconds, in document order.
struct SpeakerData {
    std::string speaker_id;
    std::vector<std::pair<double, double>> segments;
};

struct IdentityEvidence {
    std::optional<double> face_similarity;  // never filled; written as null
    double speaker_overlap = 0.0;           // highest ratio among the selected speakers
    double time_overlap = 0.0;              // the same value
    double frame_ratio = 0.0;               // frame entries / 1000.0
};

// One analysed person.
struct IdentityResult {
    std::string identity_id;               // "identity_<1-based position>"
    std::vector<std::string> person_ids;   // exactly the person's id
    std::vector<std::string> speaker_ids;  // selected speakers, in speaker-list order
    double confidence = 0.5;
    IdentityEvidence evidence;
    std::string reasoning;
};

// JSON forms with the keys in field order, every key written (`face_similarity` as null).
void to_json(nlohmann::ordered_json& out, const IdentityEvidence& evidence);
void to_json(nlohmann::ordered_json& out, const IdentityResult& result);

// The persons of a face-clustering document ({"frames": [{"frame": 12, "person_id": "p1"}, ...]}),
// in order of first appearance. An element counts only when `frame` is a JSON integer within
// signed 64 bits (12.0, "12", null, a missing key or an unsigned value above that range skip it)
// and `person_id` is a JSON string; the frame keeps its low 32 bits. A document that is not an
// object, or whose `frames` is missing or not an array, gives no persons. Never throws.
std::vector<PersonData> extract_persons_from_face_data(const nlohmann::json& face_data);

// The speakers of an ASRX document ({"segments": [...]}), or none when `asrx_data` is null (no
// document), in order of first appearance. The speaker is `speaker_id` when that is a string,
// else `speaker` when that is a string, else the segment is skipped. The start is `start` when
// that key is present, else `start_time`; the chosen value gives its number when it is a JSON
// number and 0.0 otherwise (so a present `start` holding null is 0.0, it does not fall back).
// The end likewise from `end` and `end_time`. Never throws.
std::vector<SpeakerData> extract_speakers_from_asrx_data(const nlohmann::json* asrx_data);

// How many of the person's frame entries (duplicates included) fall inside at least one of the
// speaker's segments, taking frame f at f / 25.0 seconds and both segment ends as inside.
std::int32_t calculate_overlap(const PersonData& person, const SpeakerData& speaker);

// One result per person, in the order given. A speaker is selected when its overlap divided by
// the person's frame entries is strictly above 0.5; confidence is 0.7 + 0.2 × the highest
// selected ratio (two separately rounded operations), else exactly 0.5.
std::vector<IdentityResult> analyze_person_speaker_overlap(
    const std::vector<PersonData>& persons, const std::vector<SpeakerData>& speakers);

// ---- face matching ----

using Embedding = std::vector<float>;

// Cosine similarity accumulated in single precision in index order; 0 when the lengths differ,
// either is empty or either norm is zero. A NaN component gives NaN, which never matches.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// A seed identity: an `identities` row with source 'tmdb' and a face embedding.
struct SeedIdentity {
    std::int32_t id = 0;
    std::string name;
    Embedding embedding;
};

// Trace id to that trace's embeddings in row order; after prepare_traces, sorted and thinned,
// the first being the trace's representative. Ordered by trace id so runs are repeatable.
using TraceMap = std::map<std::int32_t, std::vector<Embedding>>;

// The file's detections as loaded: the traces, and how many rows they came from.
struct LoadedTraces {
    TraceMap traces;
    std::size_t rows = 0;
};

// Order of a trace's embeddings by their first component. The identity agent puts the largest
// first; the TMDb matching the smallest.
enum class SortDirection { Descending, Ascending };

// Sorts one trace's embeddings by first component, stably (equal components keep row order).
// An empty embedding has no first component and goes after all others. When any first
// component is NaN the embeddings that have one keep their row order: NaN is unordered, and a
// comparator that treats it as equal to everything is no ordering at all.
void sort_embeddings(std::vector<Embedding>& embeddings, SortDirection direction);

// Drops, walking in order, each embedding whose similarity with the last one kept is above 0.99
// in single precision (a similarity equal to 0.99f is kept); the first is always kept.
void thin_embeddings(std::vector<Embedding>& embeddings);

// sort_embeddings on every trace of two or more embeddings, then thin_embeddings on every trace.
void prepare_traces(TraceMap& traces, SortDirection direction);

// What a match records for a seed: its name (identity agent) or its id (TMDb matching). The
// templates below are instantiated for these two key types only (std::string, std::int32_t).
template <typename Key>
using SeedKey = Key (*)(const SeedIdentity& seed);
inline std::string seed_name(const SeedIdentity& seed) { return seed.name; }
inline std::int32_t seed_id(const SeedIdentity& seed) { return seed.id; }

// Trace id to the key of the seed it matched.
template <typename Key>
using MatchMap = std::map<std::int32_t, Key>;

// Key to the kept embeddings of every trace matched to it (pointers into the trace map, which
// must outlive the pool). Seeds that share a key share one entry.
template <typename Key>
using MatchPool = std::map<Key, std::vector<const Embedding*>>;

// Similarities at or above this match.
inline constexpr float kMatchThreshold = 0.5f;
// Rounds 2 up to this one grow the matches; a round adding fewer than kMinAddedToContinue ends it.
inline constexpr int kLastRound = 10;
inline constexpr std::size_t kMinAddedToContinue = 5;

// Round 1: every trace against every seed in list order, over all its kept embeddings; a
// strictly greater similarity replaces the best (which starts at 0), so ties go to the earlier
// seed. A best of at least 0.5 matches the trace to that seed's key. Traces must be prepared.
template <typename Key>
MatchMap<Key> match_against_seeds(const TraceMap& traces, const std::vector<SeedIdentity>& seeds,
                                  SeedKey<Key> key_of);

// The pool of the current matches: every kept embedding of each matched trace under its key.
template <typename Key>
MatchPool<Key> build_pool(const TraceMap& traces, const MatchMap<Key>& matches);

// One growing round: each unmatched trace's representative against every embedding of the
// pool; a best of at least 0.5 (strictly greater replaces, best starts at 0) is noted. Returns
// the noted pairs without applying them.
template <typename Key>
MatchMap<Key> match_against_pool(const TraceMap& traces, const MatchMap<Key>& matches,
                                 const MatchPool<Key>& pool);

struct RoundOutcome {
    int round = 0;           // 2 to kLastRound
    std::size_t added = 0;   // traces matched in this round
    std::size_t matched = 0; // traces matched after it
};

// Rounds 2 to kLastRound: each builds the pool from the matches so far, runs
// match_against_pool and only then adds what it found to `matches`; stops after a round that
// added fewer than kMinAddedToContinue. Returns one outcome per round run, in order.
template <typename Key>
std::vector<RoundOutcome> grow_matches(const TraceMap& traces, MatchMap<Key>& matches);

// part × 100 / whole, truncated; 0 when whole is 0.
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole);

// Loads the seeds: `identities` rows with source 'tmdb' and a face embedding, in the order the
// database returns them. Throws DatabaseError when the query fails or a row does not decode (a
// NULL name, a NULL element in the embedding).
std::vector<SeedIdentity> load_seeds(core::db::ConnectionPool& pool);

// Loads the file's detections that have a trace id and an embedding, ordered by trace id, into
// a trace map (row order kept within a trace; not yet sorted or thinned). Throws DatabaseError
// as load_seeds.
LoadedTraces load_traces(core::db::ConnectionPool& pool, const std::string& file_uuid);

// The write phase of the identity agent: for each match, the first 'tmdb' identity row with the
// matched name, then identity_id of every detection of the trace in the file set to it. A
// trace whose name no longer finds a row is skipped. An update that fails is logged at warn
// level with the trace id and the error, not counted, and the run goes on. Returns the number of
// updates that succeeded. Throws DatabaseError when a lookup fails (updates already made stay).
std::uint64_t write_name_bindings(core::db::ConnectionPool& pool, const std::string& file_uuid,
                                  const MatchMap<std::string>& matches);

// Binds the file's face traces to seed identities by name: seeds, detections, rounds 1 to 10,
// then write_name_bindings, logging each step's "[FaceMatch] ..." line at info level. Returns the
// number of successful binding updates; 0, with a warn line, when there are no seeds (the
// detections are then not read) or no detections with an embedding. Throws DatabaseError when a
// query or lookup fails; nothing of the failure is logged here.
std::uint64_t match_faces_iterative(core::db::ConnectionPool& pool, const std::string& file_uuid);

// ---- the video's result files ----

// True when `file_uuid` can stand as one path component: not empty, not "." or "..", and
// without '/', '\\' or a NUL byte (which would cut the path short). Every reader of the
// output directory refuses the others before it builds a path.
bool is_safe_file_uuid(std::string_view file_uuid) noexcept;

// The face-clustering document of `file_uuid` under `out`: <out>/<u>/<u>.face_clustered.json
// when any entry exists there (a directory counts), else <out>/<u>.face_clustered.json; nullopt
// when nothing exists at that one either.
std::optional<std::filesystem::path> face_clustered_path(const std::filesystem::path& out,
                                                         const std::string& file_uuid);

// The ASRX document of `file_uuid` under `out`, the same for every reader: <out>/<u>/<u>.asrx.json
// when any entry exists there, else <out>/<u>.asrx.json when one exists there, else nullopt.
std::optional<std::filesystem::path> asrx_path(const std::filesystem::path& out,
                                               const std::string& file_uuid);

// The whole file as UTF-8 text. Throws quorvane::Error with the system's message ("No such file
// or directory", "Is a directory", ...) or "stream did not contain valid UTF-8".
std::string read_text_file(const std::filesystem::path& path);

// ---- speaker binding ----

// Binds the speakers of the file's ASRX document (asrx_path under the current
// QUORVANE_OUTPUT_DIR) to the identities of the file's face traces: for each trace whose
// detections carry an identity, the speaker whose segments hold the most of its frames
// (frame f at f / 25.0 s, both segment ends inside; a later speaker needs a strictly greater
// count), bound when that covers more than 0.3 of the trace's frames and its id is not empty.
// Segments read the speaker from `speaker_id`, else `speaker` (text only), and the times from
// `start_time`/`end_time` when present, else `start`/`end` (a non-number is 0.0). One upsert
// per binding on (identity_id, 'speaker', speaker id), replacing confidence and metadata
// ({trace_id, overlap_frames, total_frames, overlap_ratio}). Logs "[SpeakerBind] ..." at info
// level. Returns the number of upserts that succeeded; a failed one is logged at warn level and
// the run goes on. Throws DatabaseError when the trace query or a trace's identity lookup fails.
std::uint64_t bind_speakers(core::db::ConnectionPool& pool, const std::string& file_uuid);

// ---- the agent run and the analyze endpoint ----

// The body of POST /api/v1/agents/identity/analyze. Only `file_uuid` is used.
struct AnalyzeIdentityRequest {
    std::string file_uuid;
    std::optional<double> auto_merge_threshold;
    std::optional<double> llm_threshold;
    std::optional<bool> use_llm;
    std::optional<std::string> model;
    static auto json_record() {
        namespace j = core::json;
        return j::record<AnalyzeIdentityRequest>(
            "AnalyzeIdentityRequest", j::field("file_uuid", &AnalyzeIdentityRequest::file_uuid),
            j::field("auto_merge_threshold", &AnalyzeIdentityRequest::auto_merge_threshold),
            j::field("llm_threshold", &AnalyzeIdentityRequest::llm_threshold),
            j::field("use_llm", &AnalyzeIdentityRequest::use_llm),
            j::field("model", &AnalyzeIdentityRequest::model));
    }
};

struct IdentityProcessingStatus {
    std::string status = "completed";
    std::int32_t persons_analyzed = 0;
    std::int32_t identities_created = 0;  // the number of results, not of rows written
    std::int32_t merges_suggested = 0;
};

struct AnalyzeIdentityResponse {
    bool success = true;
    std::string file_uuid;
    std::vector<IdentityResult> identities;
    IdentityProcessingStatus processing_status;
};

void to_json(nlohmann::ordered_json& out, const AnalyzeIdentityResponse& response);

// A handler's refusal: the status and its plain-text body.
struct HandlerFailure {
    unsigned status = 500;
    std::string message;
    bool operator==(const HandlerFailure&) const = default;
};

using AnalyzeOutcome = std::variant<AnalyzeIdentityResponse, HandlerFailure>;

// The background run of a finished job: reads the video's face-clustering and ASRX documents
// under QUORVANE_OUTPUT_DIR (read at this call), upserts one automatic "person_<id>" identity
// per analysed person, keyed on the video and the person id (a repeated run refreshes the
// row's analysis metadata and adds no row; a failed upsert is logged at warn level), then
// runs match_faces_iterative, brings the video's trace bindings in step with the identities its
// faces carry (core::db::sync_video_trace_bindings) and runs bind_speakers (a failure of any of
// the three is logged at warn level; the two counts are then 0), and logs "[IdentityAgent] Done
// for ...". An unsafe file UUID or a missing face
// document logs a warn line and returns. Throws quorvane::Error with the bare reader or parser
// message when a document cannot be read or parsed (nothing is then inserted).
void run_identity_agent(const core::db::PostgresDb& store, const std::string& file_uuid);

// The analyze endpoint's work, callable by other handlers: the same pipeline on the state's
// store, answering the results, or the refusal: 404 "Face clustered data not found for video:
// {u}" (also for an unsafe file UUID, before any path is built), 500 "Failed to read face
// data: {}", "Failed to parse face data: {}", "Failed to read asrx data: {}", "Failed to parse
// asrx data: {}". Failures of inserts, face matching and speaker binding do not change it.
AnalyzeOutcome analyze_identity(const api::server::AppState& state, const AnalyzeIdentityRequest& request);

// POST /api/v1/agents/identity/analyze: analyze_identity on the request's body.
api::http::Response analyze_identity_route(api::http::RequestContext& ctx);

// ---- suggestions and status ----

// The body of POST /api/v1/agents/suggest/merge.
struct SuggestMergeRequest {
    std::optional<std::string> identity_id;      // only pairs with this identity's UUID
    std::optional<double> similarity_threshold;  // 0.8 when absent
    static auto json_record() {
        namespace j = core::json;
        return j::record<SuggestMergeRequest>(
            "SuggestMergeRequest", j::field("identity_id", &SuggestMergeRequest::identity_id),
            j::field("similarity_threshold", &SuggestMergeRequest::similarity_threshold));
    }
};

// Two people identities seen in the same files; the source has the smaller id.
struct IdentityMergeSuggestion {
    std::string source_identity_id;
    std::string target_identity_id;
    std::string source_name;
    std::string target_name;
    double similarity_score = 0.0;  // min(shared_files / 10, 1)
    std::uint64_t shared_files = 0;
    std::string reason;             // "Share {} file(s) - similarity: {:.1}%"
    static auto json_record() {
        namespace j = core::json;
        using S = IdentityMergeSuggestion;
        return j::record<S>("IdentityMergeSuggestion", j::field("source_identity_id", &S::source_identity_id),
                            j::field("target_identity_id", &S::target_identity_id),
                            j::field("source_name", &S::source_name), j::field("target_name", &S::target_name),
                            j::field("similarity_score", &S::similarity_score),
                            j::field("shared_files", &S::shared_files), j::field("reason", &S::reason));
    }
};

struct SuggestMergeResponse {
    bool success = true;
    std::vector<IdentityMergeSuggestion> suggestions;
    static auto json_record() {
        namespace j = core::json;
        return j::record<SuggestMergeResponse>("SuggestMergeResponse",
                                               j::field("success", &SuggestMergeResponse::success),
                                               j::field("suggestions", &SuggestMergeResponse::suggestions));
    }
};

// The body of POST /api/v1/agents/identity/suggest.
struct SuggestMergesRequest {
    std::string file_uuid;
    static auto json_record() {
        namespace j = core::json;
        return j::record<SuggestMergesRequest>("SuggestMergesRequest",
                                               j::field("file_uuid", &SuggestMergesRequest::file_uuid));
    }
};

// A person-level merge made from one analysis result of more than one person id.
struct MergeSuggestion {
    std::string target_person_id;
    std::vector<std::string> source_person_ids;
    double confidence = 0.0;
    std::vector<std::string> reasons;
    std::string action;  // "auto_apply" above 0.8, else "review_needed"
    static auto json_record() {
        namespace j = core::json;
        using S = MergeSuggestion;
        return j::record<S>("MergeSuggestion", j::field("target_person_id", &S::target_person_id),
                            j::field("source_person_ids", &S::source_person_ids),
                            j::field("confidence", &S::confidence), j::field("reasons", &S::reasons),
                            j::field("action", &S::action));
    }
};

// Never filled; the element type of `naming_suggestions`.
struct NamingSuggestion {
    std::string person_id;
    std::string suggested_name;
    double confidence = 0.0;
    std::string reasoning;
    static auto json_record() {
        namespace j = core::json;
        using S = NamingSuggestion;
        return j::record<S>("NamingSuggestion", j::field("person_id", &S::person_id),
                            j::field("suggested_name", &S::suggested_name), j::field("confidence", &S::confidence),
                            j::field("reasoning", &S::reasoning));
    }
};

struct SuggestMergesResponse {
    bool success = true;
    std::string file_uuid;
    std::vector<MergeSuggestion> merge_suggestions;
    std::vector<NamingSuggestion> naming_suggestions;
    static auto json_record() {
        namespace j = core::json;
        using S = SuggestMergesResponse;
        return j::record<S>("SuggestMergesResponse", j::field("success", &S::success),
                            j::field("file_uuid", &S::file_uuid),
                            j::field("merge_suggestions", &S::merge_suggestions),
                            j::field("naming_suggestions", &S::naming_suggestions));
    }
};

// The body of POST /api/v1/agents/suggest/clustering.
struct SuggestClusteringRequest {
    std::optional<std::string> file_uuid;          // only this file's detections
    std::optional<std::uint64_t> min_cluster_size; // 3 when absent
    std::optional<double> similarity_threshold;    // accepted, not used
    static auto json_record() {
        namespace j = core::json;
        using S = SuggestClusteringRequest;
        return j::record<S>("SuggestClusteringRequest", j::field("file_uuid", &S::file_uuid),
                            j::field("min_cluster_size", &S::min_cluster_size),
                            j::field("similarity_threshold", &S::similarity_threshold));
    }
};

// One face trace of one file that no identity's metadata names and none of whose faces carries
// an identity.
struct ClusteringSuggestion {
    std::string cluster_id;  // "trace_{}"
    std::uint64_t face_count = 0;
    double avg_confidence = 0.0;
    std::optional<std::string> suggested_name;
    std::optional<std::string> representative_face;
    static auto json_record() {
        namespace j = core::json;
        using S = ClusteringSuggestion;
        return j::record<S>("ClusteringSuggestion", j::field("cluster_id", &S::cluster_id),
                            j::field("face_count", &S::face_count), j::field("avg_confidence", &S::avg_confidence),
                            j::field("suggested_name", &S::suggested_name),
                            j::field("representative_face", &S::representative_face));
    }
};

struct SuggestClusteringResponse {
    bool success = true;
    std::vector<ClusteringSuggestion> suggestions;  // largest face_count first
    std::uint64_t total_unclustered = 0;            // unassigned detections of the whole store
    static auto json_record() {
        namespace j = core::json;
        using S = SuggestClusteringResponse;
        return j::record<S>("SuggestClusteringResponse", j::field("success", &S::success),
                            j::field("suggestions", &S::suggestions),
                            j::field("total_unclustered", &S::total_unclustered));
    }
};

// `value` with `decimals` digits after the point, rounded as printf rounds (ties to even on the
// exact binary value: 0.125 with two digits is "0.12").
std::string fixed(double value, int decimals);

// The merge suggestion of one analysis result (its first person id the target, the others the
// sources), with its three reasons.
MergeSuggestion merge_suggestion_of(const IdentityResult& result);

// The identity-level suggestion of one pair row (`shared_files` above 0).
IdentityMergeSuggestion identity_merge_suggestion(std::string source_uuid, std::string target_uuid,
                                                  std::string source_name, std::string target_name,
                                                  std::int64_t shared_files);

// POST /api/v1/agents/identity/suggest: analyze_identity with the fixed request (all its writes),
// then a merge suggestion for every result of more than one person; its failure passes on.
api::http::Response suggest_merges(api::http::RequestContext& ctx);
// GET /api/v1/agents/identity/status: the agent's constant description; no store.
api::http::Response get_identity_status(api::http::RequestContext& ctx);
// POST /api/v1/agents/suggest/clustering: the traces of at least min_cluster_size faces, none
// of them bound to an identity. 500 with the database's message when a query fails.
api::http::Response suggest_clustering(api::http::RequestContext& ctx);
// POST /api/v1/agents/suggest/merge: pairs of people identities over the distinct (identity,
// file) pairs, at most 50, most shared files first, kept from the threshold up. 500 with the
// database's message when the query fails (also for an `identity_id` that is not a UUID).
api::http::Response suggest_merge(api::http::RequestContext& ctx);

// The agent's routes in registration order: analyze, suggest, status, suggest/clustering,
// suggest/merge. The server's route table puts the analyze and the suggest routes behind the
// API-key layer: they insert identities and rebind faces and speakers. The other suggestions
// and the status only read, and stay public.
api::http::RouteSet identity_agent_routes();

}  // namespace quorvane::agents::identity
