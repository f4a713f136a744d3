/*
 * Assembles the HTTP interface: it gathers route sets, decides which routes need an API key, and
 * builds the router from the result. build_router() is the entry point and calls route_table(),
 * which takes the public sets first and the protected sets last. Access is settled in that one
 * step, by a lookup for public sets and by http::protect() for protected ones. The router then
 * receives the finished table with the layers, CORS outside and the key check on protected routes.
 */
#include "api/server/routes.hpp"

#include <algorithm>

#include "api/http/cors.hpp"
#include "api/middleware/api_key.hpp"
#include "api/routes/chunk_lookup.hpp"
#include "api/routes/five_w1h_agent.hpp"
#include "api/routes/health.hpp"
#include "api/routes/identities.hpp"
#include "api/routes/identity_agent.hpp"
#include "api/routes/identity_api.hpp"
#include "api/routes/identity_binding.hpp"
#include "api/routes/jobs.hpp"
#include "api/routes/login.hpp"
#include "api/routes/media/media.hpp"
#include "api/routes/probe.hpp"
#include "api/routes/processing.hpp"
#include "api/routes/progress.hpp"
#include "api/routes/scan.hpp"
#include "api/routes/search.hpp"
#include "api/routes/stats.hpp"
#include "api/routes/trace_agent.hpp"
#include "api/routes/translation.hpp"
#include "api/routes/visual_search.hpp"
#include "api/server/cache_config.hpp"
#include "api/routes/files.hpp"
#include "api/routes/universal_search.hpp"

namespace quorvane::api::server {

// This list does not mark its routes as Protected itself; route_table() does so when it merges the
// set. Take the routes from there if the mark matters.
http::RouteSet own_protected_routes() {
    return {
        http::post("/api/v1/files/register", routes::files::register_file),
        http::post("/api/v1/unregister", routes::files::unregister),
        http::get("/api/v1/files/scan", routes::scan::scan_files),
        http::get("/api/v1/file/:file_uuid/probe", routes::probe::probe_by_uuid),
        http::post("/api/v1/file/:file_uuid/process", routes::processing::trigger_processing_route),
        http::get("/api/v1/file/:file_uuid/chunk/:chunk_id", routes::chunk_lookup::get_chunk_by_path),
        http::get("/api/v1/progress/:uuid", routes::progress::get_progress_route),
        http::get("/api/v1/jobs", routes::jobs::list_jobs_route),
        http::post("/api/v1/config/cache", cache_toggle),
    };
}

// The login handler captures the settings by value, because the route outlives this call and
// `login` may refer to an object that does not. Later changes to the caller's settings therefore
// have no effect on the route.
http::RouteSet own_public_routes(const LoginSettings& login) {
    return {
        http::get("/health", routes::health::health),
        http::get("/health/detailed", routes::health::health_detailed),
        http::post("/api/v1/auth/login", [login](http::RequestContext& ctx) { return routes::login::login(login, ctx); }),
        http::post("/api/v1/auth/logout", routes::login::logout),
        http::get("/api/v1/stats/ingest", routes::stats::get_ingest_stats),
        http::get("/api/v1/stats/sftpgo", routes::stats::get_sftpgo_status),
        http::get("/api/v1/stats/inference", routes::health::get_inference_health),
        http::post("/api/v1/search/visual", routes::visual_search::search_visual_chunks),
        http::post("/api/v1/search/visual/class", routes::visual_search::search_visual_chunks_by_class),
        http::post("/api/v1/search/visual/density", routes::visual_search::search_visual_chunks_by_density),
        http::post("/api/v1/search/visual/stats", routes::visual_search::get_visual_chunk_stats),
        http::post("/api/v1/search/visual/combination", routes::visual_search::search_visual_chunks_by_combination),
    };
}

// ---- The route table ----

std::vector<NamedRouteSet> protected_route_sets() {
    return {
        {"server (protected)", own_protected_routes()},
        {"identity_binding", routes::identity_binding::identity_binding_routes()},
        {"identities", routes::identities::identity_routes()},
    };
}

// Being listed here does not make each route public: route_table() still checks them against
// key_required_public_routes().
std::vector<NamedRouteSet> public_route_sets(const LoginSettings& login) {
    return {
        {"server (public)", own_public_routes(login)},
        {"identity_api", routes::identity_api::identity_routes()},
        {"agent_api", routes::translation::agent_routes()},
        {"identity_agent_api", routes::identity_agent::identity_agent_routes()},
        {"five_w1h_agent_api", routes::five_w1h_agent::five_w1h_agent_routes()},
        {"media", routes::media::media_routes()},
        {"trace_agent_api", routes::trace_agent::trace_agent_routes()},
        {"search", routes::search::search_routes()},
        {"universal_search", routes::universal_search::universal_search_routes()},
    };
}

// Entries are compared as exact text, parameter names included: "/api/v1/identity/:identity_uuid"
// matches, while the same path with ":id" would not. When a route's method, path or parameter name
// changes in its set, change it here too, or it is no longer marked.
const std::vector<std::pair<std::string, std::string>>& key_required_public_routes() {
    // Built once on first use, with thread-safe initialisation, and kept until the program ends,
    // so the returned reference stays valid.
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
            // The mark is only ever raised: a route without a match keeps the access it came with.
            // For example, POST /api/v1/agents/translate arriving in a public set becomes
            // Protected but keeps its place among the public routes.
            if (behind_key) r.access = http::Access::Protected;
            all.push_back(std::move(r));
        }
    };
    auto add_protected = [&](http::RouteSet routes) {
        // The whole set is marked at once, so a route added to a protected set needs no entry in
        // the key list.
        for (auto& r : http::protect(std::move(routes))) all.push_back(std::move(r));
    };
    for (auto& set : public_route_sets(login)) add_public(std::move(set.routes));
    // Extra public routes pass through the same lookup, so one that equals a listed pair is put
    // behind the key as well.
    add_public(std::move(extra_public));
    for (auto& set : protected_route_sets()) add_protected(std::move(set.routes));
    add_protected(std::move(extra_protected));
    return all;
}

http::Middleware api_key_layer(const ApiState& state) {
    // Captures a copy of the state, since the middleware lives on in the router while the argument
    // may be a temporary, as in build_router().
    return [state](http::RequestContext& ctx, const http::Next& next) {
        return middleware::api_key_validation(state, ctx, next);
    };
}

http::Router build_router(std::shared_ptr<const AppState> state, RouterOptions options) {
    http::Router::Layers layers;
    // CORS lies outside the key layer because a browser's preflight request does not carry the API
    // key header and would otherwise be refused.
    layers.outer.push_back(http::cors_layer());
    // A replacement layer takes precedence. Without one, a null `state` yields an empty ApiState,
    // so the key check stays in place. This has to run before `state` is moved into the router
    // below.
    layers.protected_layers.push_back(options.key_layer ? std::move(*options.key_layer)
                                                        : api_key_layer(state ? state->api_state : ApiState{}));
    return http::Router(route_table(options.login, std::move(options.extra_public),
                                    std::move(options.extra_protected)),
                        std::move(layers), std::move(state));
}

}  // namespace quorvane::api::server
