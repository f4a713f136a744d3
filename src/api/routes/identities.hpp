#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http/router.hpp"
#include "api/server/app_state.hpp"
#include "core/json/record.hpp"

// The identity list, the registration of an identity from a face file through the registration
// script, and the unassigned faces offered for binding. All three routes sit behind the API-key
// layer.
//
// Each request opens a store of its own (server::request_store) and drops it with the answer.
// Failures answer 500 with a plain-text body: a fixed prefix naming the step that failed
// (opening the store, counting, the page's query) and the store's or the database client's
// message; none is logged. Replies are JSON objects with every key
// present (null where a value is absent), keys in the order written below.
//
// Safe to call from any number of threads at once; a registration blocks its worker thread
// while the script runs, without a time-out.
namespace quorvane::api::routes::identities {

// The route set, in registration order:
//   GET  /api/v1/identities        list_identities
//   POST /api/v1/identity          create_identity
//   GET  /api/v1/faces/candidates  list_face_candidates
http::RouteSet identity_routes();

// Query ListIdentitiesQuery: a page of every identity, highest id first:
// {identities[{id, name, metadata}], count (all identities), page, page_size}. 500 with the
// step's prefix when the store cannot be opened, the count fails or the page's query fails
// (page 0 with a page size above 0 among them: the database refuses the negative offset).
http::Response list_identities(http::RequestContext& ctx);

// Body CreateIdentityRequest, with IdentitySettings::from_env() read for this request; see
// register_identity.
http::Response create_identity(http::RequestContext& ctx);

// Query FaceCandidatesQuery: a page of the detections without an identity whose confidence is
// at least min_confidence (compared in single precision, the column's own, so a stored 0.9
// passes 0.9), of one video when file_uuid is given, highest confidence first:
// {candidates[{id, face_id, file_uuid, frame_number, confidence, bbox {x, y, width, height},
// attributes (null)}], total (over all pages), page, page_size (at most 100)}. 500 with the
// step's prefix when the store cannot be opened, the count fails or the page's query fails.
http::Response list_face_candidates(http::RequestContext& ctx);

// ---- the steps, for the handlers and their tests ----

struct ListIdentitiesQuery {
    std::optional<std::uint64_t> page;       // default 1
    std::optional<std::uint64_t> page_size;  // default 20, no upper bound
    static auto json_record() {
        namespace j = core::json;
        return j::record<ListIdentitiesQuery>("ListIdentitiesQuery", j::field("page", &ListIdentitiesQuery::page),
                                              j::field("page_size", &ListIdentitiesQuery::page_size));
    }
};

struct CreateIdentityRequest {
    std::string face_json_path;
    std::string identity_name;
    std::optional<std::string> schema;  // default kDefaultRegistrationSchema
    static auto json_record() {
        namespace j = core::json;
        return j::record<CreateIdentityRequest>(
            "CreateIdentityRequest", j::field("face_json_path", &CreateIdentityRequest::face_json_path),
            j::field("identity_name", &CreateIdentityRequest::identity_name),
            j::field("schema", &CreateIdentityRequest::schema));
    }
};

inline constexpr const char* kDefaultRegistrationSchema = "dev";
inline constexpr const char* kRegistrationScript = "select_face_reference_vectors_v2.py";

struct CreateIdentityResponse {
    bool success = true;
    std::string message;
    std::optional<std::string> identity_uuid;
    std::string identity_name;
    std::optional<std::int32_t> total_vectors;
    std::optional<std::vector<std::string>> angle_coverage;
    std::optional<double> quality_avg;
    static auto json_record() {
        namespace j = core::json;
        return j::record<CreateIdentityResponse>(
            "CreateIdentityResponse", j::field("success", &CreateIdentityResponse::success),
            j::field("message", &CreateIdentityResponse::message),
            j::field("identity_uuid", &CreateIdentityResponse::identity_uuid),
            j::field("identity_name", &CreateIdentityResponse::identity_name),
            j::field("total_vectors", &CreateIdentityResponse::total_vectors),
            j::field("angle_coverage", &CreateIdentityResponse::angle_coverage),
            j::field("quality_avg", &CreateIdentityResponse::quality_avg));
    }
};

// Where registration finds its interpreter and script, and the one directory face files may
// come from.
struct IdentitySettings {
    std::filesystem::path python;       // QUORVANE_PYTHON_PATH; default venv/bin/python of the project
    std::filesystem::path scripts_dir;  // QUORVANE_SCRIPTS_DIR; default scripts/ of the project
    std::filesystem::path output_dir;   // QUORVANE_OUTPUT_DIR; default the output directory setting's
    // The three variables as they are now (unset or not UTF-8: the default); the project is the
    // root fixed at build time.
    static IdentitySettings from_env();
};

// The registration, step by step:
//   1. face_json_path must resolve (symbolic links and ".." followed) to a regular file inside
//      the output directory, else 400 saying so; the script gets the resolved path;
//   2. schema (default "dev") must be a plain SQL identifier, else 400 naming the schema;
//   3. logs the name and the face file at info level and runs
//      python script --face-json PATH --identity-name NAME --register --schema SCHEMA
//      (no shell, standard input /dev/null, both streams read, no time-out). 500 with the
//      system error when it cannot start, 500 with its whole standard error when it does not
//      exit 0;
//   4. opens a store (500 with the store's message) and reads back, from that schema's
//      identities table, the newest row of the name (500 with the query's failure, also for
//      reference values of the wrong type), answering a message that names the identity and
//      its count of reference vectors, with its UUID and reference values; or, when no row is
//      found, a message saying the details were not found, with them null.
// Neither refusal of steps 1 and 2 runs the script.
http::Response register_identity(const server::AppState& state, const CreateIdentityRequest& request,
                                 const IdentitySettings& settings);

// The resolved face file when `path` leads to a regular file inside `output_dir` (itself
// resolved), else nullopt. Never throws.
std::optional<std::filesystem::path> face_file_under(const std::filesystem::path& path,
                                                     const std::filesystem::path& output_dir);

struct FaceCandidatesQuery {
    std::optional<std::string> file_uuid;
    std::optional<double> min_confidence;     // default 0.5
    std::optional<std::uint64_t> page;        // default 1
    std::optional<std::uint64_t> page_size;   // default 15, at most kMaxCandidatePageSize
    std::optional<std::uint64_t> limit;       // accepted, without effect
    static auto json_record() {
        namespace j = core::json;
        return j::record<FaceCandidatesQuery>(
            "FaceCandidatesQuery", j::field("file_uuid", &FaceCandidatesQuery::file_uuid),
            j::field("min_confidence", &FaceCandidatesQuery::min_confidence),
            j::field("page", &FaceCandidatesQuery::page), j::field("page_size", &FaceCandidatesQuery::page_size),
            j::field("limit", &FaceCandidatesQuery::limit));
    }
};

inline constexpr std::uint64_t kMaxCandidatePageSize = 100;

}  // namespace quorvane::api::routes::identities
