#pragma once

#include "api/http/router.hpp"

// The 5W1H agent over HTTP (agents::five_w1h): summarising one video or a batch of them on
// request, and the list of the agent's run statuses.
namespace quorvane::api::routes::five_w1h_agent {

// POST /api/v1/agents/5w1h/analyze {"file_uuid"} -> {"success","file_uuid","scenes_processed",
// "scenes_total"}; 500 with the failure's outermost message as plain text (the cut-scene query
// failed, or the server holds no store).
// POST /api/v1/agents/5w1h/batch {"file_uuids": [...]} -> {"success","jobs":[{"file_uuid",
// "status" ("completed" or "no_cut_scenes"),"message" (processed and total scenes)}]}, one entry
// per entry in order; always 200.
// Both summarise with agents::five_w1h::summarise_video, which rebuilds the sentence vectors
// before they answer. When a vector is not rebuilt, the analyze answer is 502 {"success": false,
// ..., "error": why}; in the batch that video's entry gets "error": why and the answer's
// "success" is false.
// GET /api/v1/agents/5w1h/status -> {"success","videos":[{"uuid","five_w1h_status"}]}
// (agents::five_w1h::latest_statuses); 500 with the client's text as server::client_error_text
// gives it (the whole text logged).
// The summarising two run on a second store over the shared pool and sit behind the API-key
// layer (the route table puts them there); the status is public.
http::RouteSet five_w1h_agent_routes();

}  // namespace quorvane::api::routes::five_w1h_agent
