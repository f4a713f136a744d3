#pragma once

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/records.hpp"

// The run-time cache switch, POST /api/v1/config/cache (cache_toggle, protected): sets the
// process-wide switch of the settings (core::config::set_cache_enabled), which the MongoDB
// result cache consults, and confirms the value. The switch lives in memory only. Safe to call
// from any number of threads at once; concurrent requests are applied one at a time, the last
// write wins, and each reply reports the value its own request set.
namespace quorvane::api::server {

// Sets the switch to `request.enabled`, logging at info the value before and the success
// after. Never fails.
CacheToggleResponse toggle_cache(const CacheToggleRequest& request);

// POST /api/v1/config/cache: the body read as CacheToggleRequest (415, 400 or 422 before
// anything is set or logged when it does not fit), then 200 with toggle_cache's reply.
http::Response cache_toggle(http::RequestContext& ctx);

}  // namespace quorvane::api::server
