#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"

// The router: routes with `:name` path parameters, grouped into route sets, behind a chain of
// middleware.
//
// A handler author writes, in the module that owns the handlers:
//
//     http::RouteSet media_routes() {
//         return {
//             http::get("/api/v1/file/:file_uuid/video", stream_video),
//             http::post("/api/v1/search/smart", smart_search),
//         };
//     }
//
//     http::Response stream_video(http::RequestContext& ctx) {
//         auto uuid = http::path_param<std::string>(ctx, "file_uuid");   // readers.hpp
//         const auto& state = ctx.state();                                // AppState
//         ...
//         return http::json_response(record);                             // response.hpp
//     }
//
// and adds the set to the server's route table (api/server/routes.cpp). A handler answers by
// returning a Response or by throwing: an http::HttpError (errors.hpp) becomes its status, any
// other exception a logged 500 with an empty body.
namespace quorvane::api::http {

// Handles one request; may throw (see errors.hpp). Runs on a worker thread of the server; many
// requests run at once, so a handler must not keep unsynchronised state of its own.
using Handler = std::function<Response(RequestContext&)>;
// The rest of the chain after a middleware: the next middleware or the route's dispatch.
using Next = std::function<Response(RequestContext&)>;
// One layer of the chain: answers itself or calls `next` (at most once) and returns, or
// changes, what it returns. May throw like a handler.
using Middleware = std::function<Response(RequestContext&, const Next& next)>;

// Protected routes sit behind the API-key layer; public ones do not.
enum class Access { Public, Protected };

struct Route {
    std::string method;  // "GET", "POST", "DELETE", ...
    // Literal segments and `:name` segments, each matching exactly one non-empty segment;
    // starts with '/', no empty segment, no trailing '/'.
    std::string path;
    Handler handler;
    Access access = Access::Public;
    // Optional, public routes only: the handler's own answer given at once on the server's I/O
    // thread, for a request that needs nothing slower than the local file system (no database,
    // no child process), which saves the hand-over to a worker and back. It throws Deferred
    // where the request needs `handler`, which then runs on a worker as usual; it must not
    // have done anything by then that `handler` would repeat.
    Handler quick;
};

// Thrown by a quick handler: this request goes to the workers. Not a std::exception, so no
// handler's catch of those can take it for a failure.
struct Deferred {};

// The routes one module contributes, in registration order.
using RouteSet = std::vector<Route>;

Route get(std::string path, Handler handler);
// A GET route with a quick handler (Route::quick).
Route get(std::string path, Handler handler, Handler quick);
Route post(std::string path, Handler handler);
Route put(std::string path, Handler handler);
Route del(std::string path, Handler handler);
// The same routes marked Protected.
RouteSet protect(RouteSet routes);

// Where a path leads: the routes of the one pattern it matches, with its parameters.
struct PathMatch {
    std::string pattern;                          // the pattern as registered
    std::map<std::string, std::string> params;    // percent-decoded
    std::vector<const Route*> routes;             // every method of that pattern
    bool any_protected = false;
};

// The routes and the middleware chain of a server. Built once, then read by any number of
// threads at once (nothing in it changes after construction).
//
// A HEAD request is served by the pattern's GET route where it has no HEAD route of its own
// (the server sends the header alone).
//
// A request travels: `outer` layers (CORS) first, in order; then a body over the size limit is
// answered 413; a path that matches no pattern 404 with an empty body; then the route of the
// request's method, behind the `protected_layers` in order (the API-key layer) when it is
// protected; a method the pattern does not serve is answered 405 with an `Allow` header listing
// the pattern's methods, behind the protected layers when any route of the pattern is
// protected (so a refused key answers before the method is judged).
//
// Matching: the path is split at '/' before anything is decoded, so "%2F" stays inside its
// segment; literal segments compare with the raw text, parameter segments are percent-decoded
// afterwards (a segment that decodes to invalid UTF-8 is answered 400). A literal segment wins
// over a parameter in the same place; a trailing '/' is a different path.
class Router {
public:
    struct Layers {
        std::vector<Middleware> outer;
        std::vector<Middleware> protected_layers;
    };

    // Throws quorvane::Error naming the route when a path is malformed, a method and pattern
    // pair is registered twice, or two patterns differ only in their parameter names.
    // `state` may be null for routers whose handlers take no state.
    Router(RouteSet routes, Layers layers, std::shared_ptr<const server::AppState> state);
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // The answer to one request through the whole chain. Never throws.
    Response handle(Request request) const noexcept;

    // The same answer as handle(), on the caller's thread, when the request's route has a quick
    // handler and that does not defer; nullopt when the request must go through handle() on a
    // worker instead (every other request, also one that matches no route). Never throws.
    std::optional<Response> handle_quick(const Request& request) const noexcept;

    // Before the body of `request` (its header alone) is read: runs the layers that judge a
    // request before its handler (the protected layers, the key check) and gives nullopt when
    // the request may go on, with `request.admitted` set so they do not run again in handle();
    // otherwise the answer to send at once (a refused key, through the outer layers). May block
    // (the key lookup); never throws.
    std::optional<Response> admit(Request& request) const noexcept;

    // The pattern `raw_path` leads to, or nullopt (404). Throws BadRequest for a parameter that
    // is not UTF-8 once decoded.
    std::optional<PathMatch> match(std::string_view raw_path) const;

    const RouteSet& routes() const noexcept { return routes_; }

private:
    struct Pattern;
    Response dispatch(RequestContext& ctx, bool quick) const;
    Response answer(RequestContext& ctx, bool quick) const;
    Response run_chain(const std::vector<Middleware>& layers, std::size_t index,
                       RequestContext& ctx, const Next& last) const;

    RouteSet routes_;
    std::vector<Pattern> patterns_;
    Layers layers_;
    std::shared_ptr<const server::AppState> state_;
};

// Percent-decodes `text` ("%41" -> "A"; a '%' not followed by two hex digits stays as is;
// '+' stays '+' unless `plus_is_space`).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace quorvane::api::http
