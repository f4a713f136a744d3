#pragma once

#include "api/http/router.hpp"

// The face-trace lists over HTTP (agents::traces): the traces of a video, and the detections
// of one trace.
//
// Both routes are public and read PostgreSQL through the store of AppState. A list whose
// statement fails answers 500 with the database client's message as plain text, as
// server::client_error_text gives it (never a failed connection's host, port or user), and
// logs the whole text at error level.
namespace quorvane::api::routes::trace_agent {

// The routes, in registration order: POST /api/v1/file/:file_uuid/face_trace/sortby
// (list_traces_sorted) and GET /api/v1/file/:file_uuid/trace/:trace_id/faces (list_trace_faces).
http::RouteSet trace_agent_routes();

// The path's video, the JSON body as agents::traces::TracesRequest -> TracesResponse.
http::Response list_traces_sorted(http::RequestContext& ctx);
// The path's video and trace, the query as agents::traces::TraceFacesQuery -> TraceFacesResponse.
http::Response list_trace_faces(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::trace_agent
