/*
 * Switches caching on or off for the whole process from a JSON request and confirms the value in
 * the reply.
 */
#include "api/server/cache_config.hpp"

#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "core/config.hpp"

namespace quorvane::api::server {

CacheToggleResponse toggle_cache(const CacheToggleRequest& request) {
    spdlog::info("[cache_toggle] Setting cache enabled to: {}", request.enabled);
    core::config::set_cache_enabled(request.enabled);
    // Built from the request, not read back from the switch, which another thread may have changed
    // by now.
    CacheToggleResponse reply{true, request.enabled, request.enabled ? "Cache enabled" : "Cache disabled"};
    spdlog::info("[cache_toggle] SUCCESS");
    return reply;
}

http::Response cache_toggle(http::RequestContext& ctx) {
    return http::json_response(toggle_cache(http::read_body<CacheToggleRequest>(ctx)));
}

}  // namespace quorvane::api::server
