#include "api/server/routes.hpp"

#include <algorithm>

#include "api/agent_api.hpp"
#include "api/five_w1h_agent_api.hpp"
#include "api/http/cors.hpp"
#include "api/identities.hpp"
#include "api/identity_agent_api.hpp"
#include "api/identity_api.hpp"
#include "api/identity_binding.hpp"
#include "api/middleware/api_key.hpp"
#include "api/routes/media/media.hpp"
#include "api/search/search.hpp"
#include "api/server/cache_config.hpp"
#include "api/server/chunk_lookup.hpp"
#include "api/server/files.hpp"
#include "api/server/health.hpp"
#include "api/server/jobs.hpp"
#include "api/server/probe.hpp"
#include "api/server/processing.hpp"
#include "api/server/progress.hpp"
#include "api/server/scan.hpp"
#include "api/server/stats.hpp"
#include "api/server/visual_search.hpp"
#include "api/trace_agent_api.hpp"
#include "api/universal_search.hpp"

namespace quorvane::api::server {

http::RouteSet own_protected_routes() {
    return {
        http::post("/api/v1/files/register", register_file),
        http::post("/api/v1/unregister", unregister),
        http::get("/api/v1/files/scan", scan_files),
        http::get("/api/v1/file/:file_uuid/probe", probe_by_uuid),
        http::post("/api/v1/file/:file_uuid/process", trigger_processing_route),
        http::get("/api/v1/file/:file_uuid/chunk/:chunk_id", get_chunk_by_path),
        http::get("/api/v1/progress/:uuid", get_progress_route),
        http::get("/api/v1/jobs", list_jobs_route),
        http::post("/api/v1/config/cache", cache_toggle),
    };
}

http::RouteSet own_public_routes(const LoginSettings& login) {
    return {
        http::get("/health", health),
        http::get("/health/detailed", health_detailed),
        http::post("/api/v1/auth/login", [login](http::RequestContext& ctx) { return server::login(login, ctx); }),
        http::post("/api/v1/auth/logout", logout),
        http::get("/api/v1/stats/ingest", get_ingest_stats),
        http::get("/api/v1/stats/sftpgo", get_sftpgo_status),
        http::get("/api/v1/stats/inference", get_inference_health),
        http::post("/api/v1/search/visual", search_visual_chunks),
        http::post("/api/v1/search/visual/class", search_visual_chunks_by_class),
        http::post("/api/v1/search/visual/density", search_visual_chunks_by_density),
        http::post("/api/v1/search/visual/stats", get_visual_chunk_stats),
        http::post("/api/v1/search/visual/combination", search_visual_chunks_by_combination),
    };
}

// ---- The route table ----

std::vector<NamedRouteSet> protected_route_sets() {
    return {
        {"server (protected)", own_protected_routes()},
        {"identity_binding", identity_binding::identity_binding_routes()},
        {"identities", identities::identity_routes()},
    };
}

std::vector<NamedRouteSet> public_route_sets(const LoginSettings& login) {
    return {
        {"server (public)", own_public_routes(login)},
        {"identity_api", identity_api::identity_routes()},
        {"agent_api", agent_api::agent_routes()},
        {"identity_agent_api", identity_agent_api::identity_agent_routes()},
        {"five_w1h_agent_api", five_w1h_agent_api::five_w1h_agent_routes()},
        {"media", routes::media::media_routes()},
        {"trace_agent_api", trace_agent_api::trace_agent_routes()},
        {"search", search::search_routes()},
        {"universal_search", universal_search::universal_search_routes()},
    };
}

const std::vector<std::pair<std::string, std::string>>& key_required_public_routes() {
    static const std::vector<std::pair<std::string, std::string>> kRoutes = {
        {"DELETE", "/api/v1/identity/:identity_uuid"},
        {"POST", "/api/v1/resource/register"},
        {"POST", "/api/v1/resource/heartbeat"},
        {"POST", "/api/v1/agents/translate"},
        {"POST", "/api/v1/agents/identity/analyze"},
        {"POST", "/api/v1/agents/identity/suggest"},
        {"POST", "/api/v1/agents/5w1h/analyze"},
        {"POST", "/api/v1/agents/5w1h/batch"},
    };
    return kRoutes;
}

http::RouteSet route_table(const LoginSettings& login, http::RouteSet extra_public,
                           http::RouteSet extra_protected) {
    const auto& key_required = key_required_public_routes();
    http::RouteSet all;
    auto add_public = [&](http::RouteSet routes) {
        for (auto& r : routes) {
            bool behind_key = std::find(key_required.begin(), key_required.end(),
                                        std::pair{r.method, r.path}) != key_required.end();
            if (behind_key) r.access = http::Access::Protected;
            all.push_back(std::move(r));
        }
    };
    auto add_protected = [&](http::RouteSet routes) {
        for (auto& r : http::protect(std::move(routes))) all.push_back(std::move(r));
    };
    for (auto& set : public_route_sets(login)) add_public(std::move(set.routes));
    add_public(std::move(extra_public));
    for (auto& set : protected_route_sets()) add_protected(std::move(set.routes));
    add_protected(std::move(extra_protected));
    return all;
}

http::Middleware api_key_layer(const ApiState& state) {
    return [state](http::RequestContext& ctx, const http::Next& next) {
        return middleware::api_key_validation(state, ctx, next);
    };
}

http::Router build_router(std::shared_ptr<const AppState> state, RouterOptions options) {
    http::Router::Layers layers;
    layers.outer.push_back(http::cors_layer());
    layers.protected_layers.push_back(options.key_layer ? std::move(*options.key_layer)
                                                        : api_key_layer(state ? state->api_state : ApiState{}));
    return http::Router(route_table(options.login, std::move(options.extra_public),
                                    std::move(options.extra_protected)),
                        std::move(layers), std::move(state));
}

}  // namespace quorvane::api::server
