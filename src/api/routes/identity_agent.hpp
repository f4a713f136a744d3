#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/identity/analysis.hpp"
#include "api/http/router.hpp"
#include "core/json/record.hpp"

namespace quorvane::api::server {
struct AppState;  // api/server/app_state.hpp
}

// The identity agent's routes: analyze, suggestions and status. Each reads its request, calls
// the agent (agents/identity/) and writes the answer.
namespace quorvane::api::routes::identity_agent {

using agents::identity::IdentityResult;

// ---- the analyze endpoint ----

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

// The analyze endpoint's work, callable by other handlers: agents::identity::analyze_video on
// the state's store, answering the results, or the refusal: 404 naming the video when it has
// no face document (also for an unsafe file UUID, before any path is built); 500 naming the
// document (face or asrx) and whether it could not be read or parsed, followed by the reader's
// or parser's message. Failures of inserts, face matching and speaker binding do not change it.
AnalyzeOutcome analyze_identity(const server::AppState& state, const AnalyzeIdentityRequest& request);

// POST /api/v1/agents/identity/analyze: analyze_identity on the request's body.
http::Response analyze_identity_route(http::RequestContext& ctx);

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
    std::string reason;             // the shared files and the similarity as a percentage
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
http::Response suggest_merges(http::RequestContext& ctx);
// GET /api/v1/agents/identity/status: the agent's constant description; no store.
http::Response get_identity_status(http::RequestContext& ctx);
// POST /api/v1/agents/suggest/clustering: the traces of at least min_cluster_size faces, none
// of them bound to an identity. 500 with the database's message when a query fails.
http::Response suggest_clustering(http::RequestContext& ctx);
// POST /api/v1/agents/suggest/merge: pairs of people identities over the distinct (identity,
// file) pairs, at most 50, most shared files first, kept from the threshold up. 500 with the
// database's message when the query fails (also for an `identity_id` that is not a UUID).
http::Response suggest_merge(http::RequestContext& ctx);

// The agent's routes in registration order: analyze, suggest, status, suggest/clustering,
// suggest/merge. The server's route table puts the analyze and the suggest routes behind the
// API-key layer: they insert identities and rebind faces and speakers. The other suggestions
// and the status only read, and stay public.
http::RouteSet identity_agent_routes();

}  // namespace quorvane::api::routes::identity_agent
