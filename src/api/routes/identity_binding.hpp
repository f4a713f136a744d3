#pragma once

#include <optional>
#include <string>

#include "api/http/router.hpp"
#include "core/json/record.hpp"

// Changing which identity a face detection belongs to: bind one face to an identity, unbind one
// face, merge one identity into another. All three routes sit behind the API-key layer.
//
// Each request opens a store of its own (server::request_store) and drops it with the answer;
// every statement names its table with the store's schema. Each operation runs in one
// transaction, so a failure changes nothing; its last step brings the trace bindings of the
// faces it moved in step with them (core::db::trace_bindings: bind and unbind the video's,
// merge the two identities'). An identity UUID is read in every form the browsing routes read
// (plain or dashed, either case, in braces, as a URN). Successes answer 200 {success: true, message,
// data}; failures answer the status with {"error": text}: 404 for an identity that no row has,
// 400 for a merge of an identity into itself, 500 with the database client's text for any
// store or statement failure (an identity UUID the database cannot read as a UUID included).
// Body refusals (415, 400, 422) are the readers' plain text. Nothing is logged.
//
// Safe to call from any number of threads at once; concurrent writers of the same faces are
// not ordered (the last update of a row wins).
namespace quorvane::api::routes::identity_binding {

// The route set, in registration order:
//   POST /api/v1/identity/:identity_uuid/bind    bind_identity
//   POST /api/v1/identity/:identity_uuid/unbind  unbind_identity
//   POST /api/v1/identity/:from_uuid/mergeinto   merge_identities
http::RouteSet identity_binding_routes();

// Body BindIdentityRequest: sets the identity of every detection with that (file_uuid, face_id)
// to the path's identity, whatever identity it had (identity_confidence is left alone).
// 200 with a message naming the face, its video and the identity, data {rows_affected}; 404
// naming the path's identity text when no identity has it.
http::Response bind_identity(http::RequestContext& ctx);

// Body UnbindIdentityRequest: clears the identity of every detection with that pair, whichever
// identity it had (the path's identity is not read). 200 with a message naming the face and
// its video, data {rows_affected}.
http::Response unbind_identity(http::RequestContext& ctx);

// Body MergeIdentitiesRequest: moves every face of the path's identity to `into_uuid`'s, then
// marks the source (status "merged", metadata merged_into: into_uuid as sent; keep_history
// absent, null or true) or deletes it (false). 200 with a message naming both identities, the
// count of faces moved and whether the source was kept or deleted, data {faces_transferred};
// 404 saying which of the two identities is missing; 400 when both name one row, before any
// write.
http::Response merge_identities(http::RequestContext& ctx);

struct BindIdentityRequest {
    std::string file_uuid;
    std::string face_id;
    static auto json_record() {
        namespace j = core::json;
        return j::record<BindIdentityRequest>("BindIdentityRequest",
                                              j::field("file_uuid", &BindIdentityRequest::file_uuid),
                                              j::field("face_id", &BindIdentityRequest::face_id));
    }
};

struct UnbindIdentityRequest {
    std::string file_uuid;
    std::string face_id;
    static auto json_record() {
        namespace j = core::json;
        return j::record<UnbindIdentityRequest>("UnbindIdentityRequest",
                                                j::field("file_uuid", &UnbindIdentityRequest::file_uuid),
                                                j::field("face_id", &UnbindIdentityRequest::face_id));
    }
};

struct MergeIdentitiesRequest {
    std::string into_uuid;
    std::optional<bool> keep_history;  // absent or null: true
    static auto json_record() {
        namespace j = core::json;
        return j::record<MergeIdentitiesRequest>("MergeIdentitiesRequest",
                                                 j::field("into_uuid", &MergeIdentitiesRequest::into_uuid),
                                                 j::field("keep_history", &MergeIdentitiesRequest::keep_history));
    }
};

}  // namespace quorvane::api::routes::identity_binding
