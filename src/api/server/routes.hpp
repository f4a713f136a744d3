#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http/router.hpp"
#include "api/server/app_state.hpp"
#include "api/server/login_settings.hpp"

// The server's route table: the protected and the public route sets in merge order, in one
// visible list (routes.cpp). A module that brings handlers adds its set there, e.g.
//
//     {"universal_search", universal_search::universal_search_routes()},
//
// Route sets return plain http::RouteSet values (see api/http/router.hpp); the table decides
// which sets sit behind the API-key layer.
namespace quorvane::api::server {

struct NamedRouteSet {
    std::string name;
    http::RouteSet routes;
};

// The server's own protected routes (registration, scan, probe, processing trigger, chunk
// lookup, progress, jobs, cache switch), in order, as their handlers exist.
http::RouteSet own_protected_routes();
// The server's own public routes (health, login, logout, statistics, visual search), in order.
http::RouteSet own_public_routes(const LoginSettings& login);

// Merge order of the protected router: its own routes, then the sets it takes in.
std::vector<NamedRouteSet> protected_route_sets();
// Merge order of the public router: its own routes, then the sets it takes in (the protected
// router is merged last, by route_table).
std::vector<NamedRouteSet> public_route_sets(const LoginSettings& login);

// Routes of public sets that still sit behind the API-key layer: they write, or run model
// work at the caller's word. Read-only routes, searches included, stay public.
const std::vector<std::pair<std::string, std::string>>& key_required_public_routes();

// Every route in registration order: the public sets with the routes of
// key_required_public_routes() marked Protected, then the protected sets, all marked
// Protected; `extra_public` and `extra_protected` (test routes) join their side.
http::RouteSet route_table(const LoginSettings& login, http::RouteSet extra_public = {},
                           http::RouteSet extra_protected = {});

// The API-key layer in its place in the chain: middleware::api_key_validation on `state`'s
// store (api/middleware/api_key.hpp). Without a store it refuses a request with no key 401 and
// one with a key 500.
http::Middleware api_key_layer(const ApiState& state);

struct RouterOptions {
    LoginSettings login;
    http::RouteSet extra_public;
    http::RouteSet extra_protected;
    // Replaces api_key_layer (handler tests that need to pass it).
    std::optional<http::Middleware> key_layer;
};

// The composed router: CORS around everything, the key layer in front of protected paths.
// `state` may be null when no route in use takes the state. Throws quorvane::Error when the
// table is inconsistent (a pair registered twice, a malformed path).
http::Router build_router(std::shared_ptr<const AppState> state, RouterOptions options);

}  // namespace quorvane::api::server
