#pragma once

#include <string>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"

// The chunk lookup, GET /api/v1/file/:file_uuid/chunk/:chunk_id (get_chunk_by_path,
// protected): one stored chunk by its video's UUID and its own chunk id, both compared exactly
// (letter case included), answered in the chunk's JSON form. Safe to call from any number of
// threads at once.
namespace quorvane::api::routes::chunk_lookup {

// 200 with the chunk; 404 with an empty body after a warning naming both ids when there is no
// such chunk; 500 with an empty body after an error line naming both ids when the store fails
// (the store's text stays out of the line).
http::Response chunk_by_ids(const server::AppState& state, const std::string& file_uuid, const std::string& chunk_id);

// The route: the two path parameters as texts, unchecked.
http::Response get_chunk_by_path(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::chunk_lookup
