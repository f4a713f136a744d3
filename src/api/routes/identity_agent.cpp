/*
 * Answers five HTTP routes by turning request bodies into calls on the identity agent and the
 * agent's results into JSON. The analysis route and the person-level merge route share
 * analyze_identity, which folds the agent's three possible outcomes into either a response or a
 * status with plain text. The clustering and identity-level merge routes instead load rows through
 * the agent, shape each into a suggestion, and hand exceptions to fail_with, which makes them a
 * 500. The status route touches no store, and no function here keeps state between requests.
 */
#include "api/routes/identity_agent.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/identity/agent_run.hpp"
#include "agents/identity/suggestions.hpp"
#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "core/db/postgres_db.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::api::routes::identity_agent {

namespace {

namespace agent = agents::identity;
using nlohmann::ordered_json;

// Clamps before narrowing, so a size above 2147483647 answers 2147483647; the bare cast would
// wrap, possibly to a negative count.
std::int32_t as_count(std::size_t n) {
    return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- the analyze endpoint ----

void to_json(ordered_json& out, const AnalyzeIdentityResponse& response) {
    // Starting from a fresh object discards whatever the caller passed in. ordered_json keeps
    // insertion order, so the assignments below fix the order of keys in the reply.
    out = ordered_json::object();
    out["success"] = response.success;
    out["file_uuid"] = response.file_uuid;
    ordered_json identities = ordered_json::array();
    for (const IdentityResult& result : response.identities) {
        ordered_json one;
        to_json(one, result);
        identities.push_back(std::move(one));
    }
    out["identities"] = std::move(identities);
    ordered_json status = ordered_json::object();
    status["status"] = response.processing_status.status;
    status["persons_analyzed"] = response.processing_status.persons_analyzed;
    status["identities_created"] = response.processing_status.identities_created;
    status["merges_suggested"] = response.processing_status.merges_suggested;
    out["processing_status"] = std::move(status);
}

AnalyzeOutcome analyze_identity(const server::AppState& state, const AnalyzeIdentityRequest& request) {
    const std::string& u = request.file_uuid;
    const HandlerFailure not_found{404, "Face clustered data not found for video: " + u};
    agent::VideoAnalysis analysis = agent::analyze_video(state.db->pool(), u);
    if (std::holds_alternative<agent::NothingToAnalyze>(analysis)) return not_found;
    if (const auto* e = std::get_if<agent::DocumentError>(&analysis)) {
        // Indexed by the numeric value of the stage, so these strings must stay in the order of
        // its enumerators: 0 is reading the face document, 3 is parsing the asrx one. A stage
        // added there needs its prefix here, or the index runs past the array.
        static constexpr const char* kPrefixes[] = {"Failed to read face data: ", "Failed to parse face data: ",
                                                    "Failed to read asrx data: ", "Failed to parse asrx data: "};
        return HandlerFailure{500, kPrefixes[static_cast<int>(e->stage)] + e->message};
    }
    agent::PipelineOutcome& outcome = std::get<agent::PipelineOutcome>(analysis);
    AnalyzeIdentityResponse response;
    response.file_uuid = u;
    response.processing_status.persons_analyzed = as_count(outcome.persons);
    // Counted before the results are moved out on the next line; afterwards the vector's size
    // would no longer tell.
    response.processing_status.identities_created = as_count(outcome.results.size());
    response.identities = std::move(outcome.results);
    return response;
}

http::Response analyze_identity_route(http::RequestContext& ctx) {
    const auto request = http::read_body<AnalyzeIdentityRequest>(ctx);
    AnalyzeOutcome outcome = analyze_identity(ctx.state(), request);
    if (auto* failure = std::get_if<HandlerFailure>(&outcome)) {
        return http::text_response(failure->status, std::move(failure->message));
    }
    ordered_json body;
    to_json(body, std::get<AnalyzeIdentityResponse>(outcome));
    return http::json_response(body);
}

// ---- suggestions and status ----

std::string fixed(double value, int decimals) {
    // printf rounds the exact binary value, ties to even; the text of the reasons follows it.
    char buffer[512];
    // snprintf returns the length the full text needs, without its terminator, even when it had to
    // cut. A result of exactly 512 therefore does not fit, hence the strict comparison below. With
    // the two decimals or fewer used in this file, even the largest double needs only about 313
    // characters and stays in the buffer.
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
    // One extra character leaves room for the terminator that snprintf writes; the resize then
    // drops it, so the string's size matches its text.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

MergeSuggestion merge_suggestion_of(const IdentityResult& result) {
    MergeSuggestion s;
    // front() and begin() + 1 are undefined on an empty vector, so without persons the target and
    // sources stay empty. Persons [a, b, c] give target a and sources [b, c].
    if (!result.person_ids.empty()) {
        s.target_person_id = result.person_ids.front();
        s.source_person_ids.assign(result.person_ids.begin() + 1, result.person_ids.end());
    }
    s.confidence = result.confidence;
    // An overlap of 0.75 reads "75%". An absent face similarity reads "0.00", the same as a
    // measured zero.
    s.reasons = {
        "Shared speaker overlap: " + fixed(result.evidence.speaker_overlap * 100.0, 0) + "%",
        "Face similarity: " + fixed(result.evidence.face_similarity.value_or(0.0), 2),
        "Confidence: " + fixed(result.confidence, 2),
    };
    // Compares the unrounded confidence, strictly: 0.8 itself needs review, while 0.801 is applied
    // automatically although its reason also prints 0.80.
    s.action = result.confidence > 0.8 ? "auto_apply" : "review_needed";
    return s;
}

IdentityMergeSuggestion identity_merge_suggestion(std::string source_uuid, std::string target_uuid,
                                                  std::string source_name, std::string target_name,
                                                  std::int64_t shared_files) {
    IdentityMergeSuggestion s;
    s.source_identity_id = std::move(source_uuid);
    s.target_identity_id = std::move(target_uuid);
    s.source_name = std::move(source_name);
    s.target_name = std::move(target_name);
    // Four shared files score 0.4 and read "similarity: 40.0%"; ten or more all score 1.0.
    s.similarity_score = std::min(static_cast<double>(shared_files) / 10.0, 1.0);
    // A negative count would wrap to a huge unsigned one, so callers must filter those out first,
    // as suggest_merge does.
    s.shared_files = static_cast<std::uint64_t>(shared_files);
    s.reason = fmt::format("Share {} file(s) - similarity: {}%", shared_files, fixed(s.similarity_score * 100.0, 1));
    return s;
}

namespace {

// Equals eight shared files under the scoring of identity_merge_suggestion.
constexpr double kDefaultMergeThreshold = 0.8;
constexpr std::uint64_t kDefaultMinClusterSize = 3;

// The database's message as a 500, as a client may see it; the log keeps it whole.
[[noreturn]] void fail_with(const std::exception& e) {
    const std::string text = server::logged_client_error_text("[IdentityAgent] suggestion failed", e);
    throw http::InternalError(std::string(core::text::trim_end(text.c_str())));
}

}  // namespace

http::Response suggest_merges(http::RequestContext& ctx) {
    const auto request = http::read_body<SuggestMergesRequest>(ctx);
    AnalyzeIdentityRequest analyze;
    analyze.file_uuid = request.file_uuid;
    // analyze_identity reads only file_uuid, so these settings do not alter the outcome.
    analyze.auto_merge_threshold = 0.8;
    analyze.llm_threshold = 0.5;
    analyze.use_llm = true;
    analyze.model = "gemma4";
    AnalyzeOutcome outcome = analyze_identity(ctx.state(), analyze);
    if (auto* failure = std::get_if<HandlerFailure>(&outcome)) {
        return http::text_response(failure->status, std::move(failure->message));
    }
    SuggestMergesResponse response;
    response.file_uuid = request.file_uuid;
    for (const IdentityResult& result : std::get<AnalyzeIdentityResponse>(outcome).identities) {
        // A result with a single person has no source to merge into its target.
        if (result.person_ids.size() > 1) response.merge_suggestions.push_back(merge_suggestion_of(result));
    }
    return http::json_response(response);
}

http::Response get_identity_status(http::RequestContext&) {
    ordered_json thresholds = ordered_json::object();
    // The first two values repeat literals set in suggest_merges; nothing links them, so a change
    // there must be made here too.
    thresholds["auto_merge_threshold"] = 0.8;
    thresholds["llm_threshold"] = 0.5;
    thresholds["face_similarity_threshold"] = 0.3;
    ordered_json body = ordered_json::object();
    body["success"] = true;
    body["agent_name"] = "Identity Agent";
    body["version"] = "1.0.0";
    body["supported_models"] = ordered_json::array({"gemma4", "qwen3"});
    body["default_thresholds"] = std::move(thresholds);
    return http::json_response(body);
}

http::Response suggest_clustering(http::RequestContext& ctx) {
    const auto request = http::read_body<SuggestClusteringRequest>(ctx);
    // Only an absent value takes the default; an explicit 0 is passed on as 0.
    const std::uint64_t min_size = request.min_cluster_size.value_or(kDefaultMinClusterSize);
    // Bound as a signed 64-bit value; anything beyond that range asks for more than any trace has.
    const auto bound_min = static_cast<std::int64_t>(
        std::min<std::uint64_t>(min_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    SuggestClusteringResponse response;
    try {
        const agent::UnnamedTraces found =
            agent::load_unnamed_traces(ctx.state().db->pool(), request.file_uuid, bound_min);
        for (const agent::UnnamedTrace& trace : found.traces) {
            ClusteringSuggestion s;
            // A trace with a null id is labelled trace_0.
            s.cluster_id = fmt::format("trace_{}", trace.trace_id.value_or(0));
            s.face_count = static_cast<std::uint64_t>(trace.face_count);
            response.suggestions.push_back(std::move(s));
        }
        response.total_unclustered = static_cast<std::uint64_t>(found.unclustered);
    } catch (const http::HttpError&) {
        // Caught ahead of the general handler so that an error carrying its own HTTP status keeps
        // it instead of being logged and turned into a 500.
        throw;
    } catch (const std::exception& e) {
        fail_with(e);
    }
    return http::json_response(response);
}

http::Response suggest_merge(http::RequestContext& ctx) {
    const auto request = http::read_body<SuggestMergeRequest>(ctx);
    const double threshold = request.similarity_threshold.value_or(kDefaultMergeThreshold);
    SuggestMergeResponse response;
    try {
        // Pairs are taken by mutable reference so their UUIDs can be moved into the suggestion;
        // the shared count is copied out beforehand.
        for (agent::MergePair& pair : agent::load_merge_pairs(ctx.state().db->pool(), request.identity_id)) {
            const std::int64_t shared = pair.shared_files;
            if (shared <= 0) continue;
            IdentityMergeSuggestion s =
                identity_merge_suggestion(std::move(pair.source_uuid), std::move(pair.target_uuid),
                                          pair.source_name.value_or(""), pair.target_name.value_or(""), shared);
            // Equality passes: at the default threshold eight shared files stay and seven (0.7)
            // are dropped. Scores stop at 1.0, so a threshold above that returns an empty list.
            if (s.similarity_score < threshold) continue;
            response.suggestions.push_back(std::move(s));
        }
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        fail_with(e);
    }
    return http::json_response(response);
}

// Two paths look alike but differ in scope: identity/suggest merges persons within one file's
// analysis, while suggest/merge pairs stored identities by the files they share.
http::RouteSet identity_agent_routes() {
    return {
        http::post("/api/v1/agents/identity/analyze", analyze_identity_route),
        http::post("/api/v1/agents/identity/suggest", suggest_merges),
        http::get("/api/v1/agents/identity/status", get_identity_status),
        http::post("/api/v1/agents/suggest/clustering", suggest_clustering),
        http::post("/api/v1/agents/suggest/merge", suggest_merge),
    };
}

}  // namespace quorvane::api::routes::identity_agent
