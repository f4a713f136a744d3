#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.hpp"
#include "core/db/time_text.hpp"
#include "core/json/record.hpp"

// Browsing of registered video files and person identities: a page of files or one file, the
// identities seen in a file, one identity, the files in which an identity is seen, the chunks of
// those files, and the deletion of an identity; the registry of compute resources; and the two
// identity text searches.
//
// The routes are public, except DELETE /api/v1/identity/:identity_uuid and the two resource
// writes (register, heartbeat), which the server's route table puts behind the API-key layer
// (GET on the same paths stays public). Every handler
// uses only the store of AppState and logs only its failures. Replies are JSON objects whose keys keep
// the order written below, with every key present (null where a value is absent) and times as
// RFC 3339 in UTC ending in "Z". Failures answer plain text: 400 naming the fault for an
// identity path parameter that is no UUID, 404 naming the file or identity for the two detail
// routes, and 500 with the database client's own message for any
// statement failure, as server::client_error_text gives it (never a failed connection's host,
// port or user; the whole text goes to the log at error level). The deletion answers bare
// status codes only (204, 400, 404, 500).
//
// Everything here is safe to call from any number of threads at once.
namespace quorvane::api::routes::identity_api {

// The route set, in registration order:
//   GET    /api/v1/files                          list_files
//   GET    /api/v1/file/:file_uuid                 get_file_detail
//   GET    /api/v1/file/:file_uuid/identities      get_file_identities
//   GET    /api/v1/identity/:identity_uuid         get_identity_detail
//   DELETE /api/v1/identity/:identity_uuid         delete_identity
//   GET    /api/v1/identity/:identity_uuid/files   get_identity_files
//   GET    /api/v1/identity/:identity_uuid/chunks  get_identity_chunks
//   POST   /api/v1/resource/register              register_resource
//   POST   /api/v1/resource/heartbeat             heartbeat_resource
//   GET    /api/v1/resources                      list_resources
//   GET    /api/v1/search/identity_text           search_identity_text
//   GET    /api/v1/identities/search              search_identities_by_text
http::RouteSet identity_routes();

// Query {page, page_size, uuid}: with `uuid` the one file of that UUID (data [] and total 0
// when there is none; the paging values are echoed, not used), else a page of every file,
// newest created_at first, with `total` the count of the whole table.
http::Response list_files(http::RequestContext& ctx);
// 200 {success, file_uuid, file_name, file_path, metadata (probe_json), created_at}.
http::Response get_file_detail(http::RequestContext& ctx);
// A page of the identities with faces in the file, highest mean detection confidence first:
// {success, file_uuid, total (this page), page, page_size, data[{identity_id, name, metadata,
// face_count, speaker_count, first_appearance, last_appearance, confidence}]}.
http::Response get_file_identities(http::RequestContext& ctx);
// 200 {success, uuid, name, identity_type, source, status, metadata, reference_data, tmdb_id,
// tmdb_profile, created_at, updated_at (always null)}; the embeddings are left out.
http::Response get_identity_detail(http::RequestContext& ctx);
// The identity's UUID in any form canonical_uuid reads (a bare 400 otherwise), so the dashed
// form every answer carries deletes too. Unbinds the identity's faces (identity_id and
// identity_confidence cleared), deletes its row and its trace bindings in one transaction: 204,
// a bare 404 for no such identity, or a bare 500 with nothing changed.
http::Response delete_identity(http::RequestContext& ctx);
// A page of the files in which the identity has faces, the file with the latest such frame
// first: {success, identity_uuid, total (this page), page, page_size, data[{file_uuid,
// file_name, file_path, status, face_count, speaker_count, first_appearance, last_appearance,
// confidence}]}.
http::Response get_identity_files(http::RequestContext& ctx);
// A page of every chunk of those files by start_time: {success, identity_uuid, total (this
// page), page, page_size, data[{id, file_uuid, chunk_id, chunk_type, start_time, end_time,
// text_content}]}.
http::Response get_identity_chunks(http::RequestContext& ctx);

// ---- compute-resource registry ----
// Replies are {success: true, message, data}; a store failure answers 500 with its text, a body
// that does not fit answers 415, 400 or 422 before any statement runs.

// Body RegisterResourceRequest: inserts the resource, or replaces every field of the one with
// that id (documents the body leaves out become null), with status "online" and a fresh
// heartbeat; created_at keeps its first value. 200 with a message saying so, data null.
http::Response register_resource(http::RequestContext& ctx);
// Body HeartbeatRequest: sets the status ("online" when absent or null) and renews the
// heartbeat. An unknown id changes nothing and still answers 200 with a message, data null.
http::Response heartbeat_resource(http::RequestContext& ctx);
// 200 with a message and data the array of every resource, newest heartbeat first (a
// resource that never sent one first of all): [{resource_id, resource_type, category,
// capabilities, status, last_heartbeat}], [] for an empty registry.
http::Response list_resources(http::RequestContext& ctx);

// ---- identity text search ----
// Both answer 200 {success: true, total (rows answered), results[...]} in the statement's order
// (rows that tie on the order named below follow row ids, so an answer never depends on the plan),
// and a bare 500 (empty body, nothing logged) when the statement fails or a row does not decode.
// A malformed query is refused 400 before the statement runs.

// Query IdentityTextQuery: the chunks of video `uuid` whose text holds `q` (letter case
// ignored; see like_pattern), ordered by start_time, one row per identified face detection within
// the chunk's frames, or one row with the four identity members null when there is none:
// results[{file_uuid, chunk_id, start_time, end_time, text_content, identity_id, identity_name,
// identity_source, trace_id}].
http::Response search_identity_text(http::RequestContext& ctx);
// Query IdentitySearchQuery: the identities whose name holds `q` (letter case ignored), one row
// per detection of one of their bound face traces (a trace binding names its video: only that
// video's detections of that trace count) and chunk of the detection's video that spans the
// detection's time (frame / fps, 25 when the chunk has none), only in video `uuid` when it is
// given; ordered by name, then chunk start: results[{identity_id, name, source, tmdb_id,
// file_uuid, trace_id, chunk_id, start_time, text_content}].
http::Response search_identities_by_text(http::RequestContext& ctx);

// ---- the steps, for the handlers and their tests ----

// The query of the four paged routes; keys it does not declare are ignored.
struct FilesQuery {
    std::optional<std::uint64_t> page;       // default 1, counted from 1
    std::optional<std::uint64_t> page_size;  // default 20
    std::optional<std::string> uuid;         // list_files only
    static auto json_record() {
        namespace j = core::json;
        return j::record<FilesQuery>("FilesQuery", j::field("page", &FilesQuery::page),
                                     j::field("page_size", &FilesQuery::page_size),
                                     j::field("uuid", &FilesQuery::uuid));
    }
};

inline constexpr std::uint64_t kDefaultPage = 1;
inline constexpr std::uint64_t kDefaultPageSize = 20;

// A page as the statements bind it. Page 0 gives a negative offset and a page_size of 2^31 or
// more (modulo 2^32) a negative limit, which the database refuses; an offset beyond the signed
// 64-bit range saturates at its largest value (an empty page), never wrapping to an early page.
struct Paging {
    std::uint64_t page = kDefaultPage;
    std::uint64_t page_size = kDefaultPageSize;
    std::int32_t limit = 20;   // page_size modulo 2^32, read as signed
    std::int64_t offset = 0;   // (page - 1) x page_size, at most 2^63 - 1; for page 0 -page_size
                               // modulo 2^64, read as signed
};
Paging paging(const FilesQuery& query);

// The canonical form (lower case, 8-4-4-4-12) of an identity UUID written as 32 hex digits of
// either case, plain or hyphenated, the hyphenated form also in braces or after "urn:uuid:".
// nullopt for anything else, with `fault` set to what is wrong: the length, or the first
// character that does not belong and its position, counted in characters from 1.
std::optional<std::string> canonical_uuid(std::string_view text, std::string& fault);

struct RegisterResourceRequest {
    std::string resource_id;
    std::string resource_type;
    std::string category;
    std::optional<nlohmann::json> capabilities;  // stored unchanged; absent or null: SQL NULL
    std::optional<nlohmann::json> config;
    std::optional<nlohmann::json> metadata;
    static auto json_record() {
        namespace j = core::json;
        return j::record<RegisterResourceRequest>(
            "RegisterResourceRequest", j::field("resource_id", &RegisterResourceRequest::resource_id),
            j::field("resource_type", &RegisterResourceRequest::resource_type),
            j::field("category", &RegisterResourceRequest::category),
            j::field("capabilities", &RegisterResourceRequest::capabilities),
            j::field("config", &RegisterResourceRequest::config),
            j::field("metadata", &RegisterResourceRequest::metadata));
    }
};

struct HeartbeatRequest {
    std::string resource_id;
    std::optional<std::string> status;  // "online" when absent or null
    static auto json_record() {
        namespace j = core::json;
        return j::record<HeartbeatRequest>("HeartbeatRequest",
                                           j::field("resource_id", &HeartbeatRequest::resource_id),
                                           j::field("status", &HeartbeatRequest::status));
    }
};

inline constexpr const char* kDefaultResourceStatus = "online";

struct IdentityTextQuery {
    std::string uuid;  // the video's file UUID
    std::string q;
    std::optional<std::int64_t> limit;
    static auto json_record() {
        namespace j = core::json;
        return j::record<IdentityTextQuery>("IdentityTextQuery", j::field("uuid", &IdentityTextQuery::uuid),
                                            j::field("q", &IdentityTextQuery::q),
                                            j::field("limit", &IdentityTextQuery::limit));
    }
};

struct IdentitySearchQuery {
    std::string q;
    std::optional<std::string> uuid;  // only detections of this video when given
    std::optional<std::int64_t> limit;
    static auto json_record() {
        namespace j = core::json;
        return j::record<IdentitySearchQuery>("IdentitySearchQuery", j::field("q", &IdentitySearchQuery::q),
                                              j::field("uuid", &IdentitySearchQuery::uuid),
                                              j::field("limit", &IdentitySearchQuery::limit));
    }
};

inline constexpr std::int64_t kDefaultSearchLimit = 50;
inline constexpr std::int64_t kMaxSearchLimit = 100;

// The LIKE pattern of a search text: "%", the text with a backslash before every "%", "_" and
// backslash (so each matches only itself: LIKE's default escape is the backslash), "%".
std::string like_pattern(std::string_view q);

// The smaller of `limit` and kMaxSearchLimit, kDefaultSearchLimit when absent. A negative limit
// passes unchanged (the database refuses it).
std::int64_t search_limit(std::optional<std::int64_t> limit);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]Z": the fraction only when it is not zero, with as few of
// those digit counts as hold it exactly.
std::string rfc3339_utc(core::db::UtcTimestamp time);

}  // namespace quorvane::api::routes::identity_api
