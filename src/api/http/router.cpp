/*
 * Matches a request to a route and runs it through the middleware. The constructor checks the
 * routes and groups them by path shape; match picks one group, and the method then picks the route
 * inside it. A full request goes through the outer layers, dispatch, the protected layers where
 * the route needs them, and the handler. handle_quick tries a short form that may decline, and
 * admit runs the layers alone, leaving a mark on the request so that dispatch skips the protected
 * ones later.
 */
#include "api/http/router.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/http/errors.hpp"
#include "core/error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::api::http {

namespace {

// The segments of a path that starts with '/': "/a/b" -> {"a", "b"}, "/a/" -> {"a", ""},
// "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        // Without a further slash the count is npos and substr takes the whole rest, so the last
        // segment is pushed before the loop ends.
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The route of `method` among one pattern's routes; HEAD falls back to GET. Null when none.
const Route* route_for_method(const std::vector<const Route*>& routes, const std::string& method) {
    for (const Route* r : routes) {
        if (r->method == method) return r;
    }
    // An explicit HEAD route was already looked for above, so it wins over GET wherever it stands
    // in the list.
    if (method != "HEAD") return nullptr;
    for (const Route* r : routes) {
        if (r->method == "GET") return r;
    }
    return nullptr;
}

Route make_route(std::string method, std::string path, Handler handler) {
    return Route{std::move(method), std::move(path), std::move(handler), Access::Public, Handler{}};
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text. "%41" becomes 4 * 16 + 1 = 65, 'A', while a
        // cut-off "%4" or a malformed "%zz" is kept as written.
        if (c == '%' && i + 2 < text.size()) {
            int hi = core::text::hex_value(text[i + 1]);
            int lo = core::text::hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // With the loop's own increment this passes all three characters. A '+' that came
                // from "%2B" was pushed above and so never turns into a space.
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

Route get(std::string path, Handler handler) { return make_route("GET", std::move(path), std::move(handler)); }
Route get(std::string path, Handler handler, Handler quick) {
    Route r = make_route("GET", std::move(path), std::move(handler));
    r.quick = std::move(quick);
    return r;
}
Route post(std::string path, Handler handler) { return make_route("POST", std::move(path), std::move(handler)); }
Route put(std::string path, Handler handler) { return make_route("PUT", std::move(path), std::move(handler)); }
Route del(std::string path, Handler handler) { return make_route("DELETE", std::move(path), std::move(handler)); }

// Routes start out public in make_route; this marks the whole set, so it has to be applied before
// the set is handed to the Router.
RouteSet protect(RouteSet routes) {
    for (auto& r : routes) r.access = Access::Protected;
    return routes;
}

// All routes of one path, whatever their method. segments and is_param run in parallel, one entry
// for each segment, and the root path has none.
struct Router::Pattern {
    std::string text;
    std::vector<std::string> segments;  // literal text, or the parameter name
    std::vector<bool> is_param;
    std::vector<std::size_t> routes;    // indices into routes_
    bool any_protected = false;
};

Router::Router(RouteSet routes, Layers layers, std::shared_ptr<const server::AppState> state)
    : routes_(std::move(routes)), layers_(std::move(layers)), state_(std::move(state)) {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& route = routes_[i];
        const std::string where = route.method + " " + route.path;
        if (!route.handler) throw Error("Route " + where + " has no handler");
        if (route.path.empty() || route.path.front() != '/') {
            throw Error("Route " + where + " must start with '/'");
        }
        Pattern p;
        p.text = route.path;
        for (std::string_view seg : split_path(route.path)) {
            // split_path gives one empty segment for "/", which the next check would refuse. match
            // clears its list for "/" in the same way.
            if (route.path == "/") break;  // the root: no segment
            if (seg.empty()) throw Error("Route " + where + " has an empty segment");
            bool param = seg.front() == ':';
            if (param && seg.size() == 1) throw Error("Route " + where + " has an unnamed parameter");
            p.segments.emplace_back(param ? seg.substr(1) : seg);
            p.is_param.push_back(param);
        }
        // Parameter names do not count here: "/a/:x" and "/a/:y" have one shape and would match
        // the same requests, so the differing text is refused below. "/a/:x" and "/a/b" differ in
        // kind and may both stand.
        auto same_shape = [&](const Pattern& q) {
            if (q.segments.size() != p.segments.size() || q.is_param != p.is_param) return false;
            for (std::size_t k = 0; k < p.segments.size(); ++k) {
                if (!p.is_param[k] && p.segments[k] != q.segments[k]) return false;
            }
            return true;
        };
        auto existing = std::find_if(patterns_.begin(), patterns_.end(), same_shape);
        if (existing == patterns_.end()) {
            patterns_.push_back(std::move(p));
            // push_back may have moved the elements, so the iterator is taken afresh.
            existing = patterns_.end() - 1;
        } else if (existing->text != route.path) {
            throw Error("Route " + where + " conflicts with " + existing->text);
        }
        for (std::size_t other : existing->routes) {
            if (routes_[other].method == route.method) throw Error("Route " + where + " is registered twice");
        }
        existing->routes.push_back(i);
        existing->any_protected = existing->any_protected || route.access == Access::Protected;
    }
}

// The destructor and moves are defined here because patterns_ needs Pattern as a complete type.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Segments are split and compared while still percent-encoded, so a "%2F" inside a parameter does
// not divide it. The routes in the result point into routes_ and are valid only as long as the
// router keeps them.
std::optional<PathMatch> Router::match(std::string_view raw_path) const {
    // Absolute-form and asterisk targets name no route.
    if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
    std::vector<std::string_view> segs = split_path(raw_path);
    if (raw_path == "/") segs.clear();
    const Pattern* best = nullptr;
    for (const Pattern& p : patterns_) {
        if (p.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t k = 0; k < segs.size() && ok; ++k) {
            // A parameter needs at least one character, so "/a/" does not match "/a/:id".
            ok = p.is_param[k] ? !segs[k].empty() : p.segments[k] == segs[k];
        }
        if (!ok) continue;
        // Two matching patterns agree on their literals, so the first place where their kinds
        // differ decides: the literal there wins.
        if (best == nullptr || std::lexicographical_compare(p.is_param.begin(), p.is_param.end(),
                                                            best->is_param.begin(),
                                                            best->is_param.end())) {
            // false sorts before true: for "/a/b", the pattern "/a/:x" {false, true} beats "/:y/b"
            // {true, false}.
            best = &p;
        }
    }
    if (best == nullptr) return std::nullopt;
    PathMatch m;
    m.pattern = best->text;
    m.any_protected = best->any_protected;
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (!best->is_param[k]) continue;
        std::string value = percent_decode(segs[k]);
        if (!core::text::is_valid_utf8(value)) throw BadRequest("Invalid URL: percent-decoded path is not UTF-8");
        m.params.emplace(best->segments[k], std::move(value));
    }
    for (std::size_t i : best->routes) m.routes.push_back(&routes_[i]);
    return m;
}

// Each layer gets a next that runs the remaining ones and finally last; a layer that returns
// without calling it ends the chain there. next refers to the caller's layers and last, so a layer
// must not keep it beyond its own call.
Response Router::run_chain(const std::vector<Middleware>& layers, std::size_t index,
                           RequestContext& ctx, const Next& last) const {
    if (index == layers.size()) return last(ctx);
    Next next = [&, index](RequestContext& c) { return run_chain(layers, index + 1, c, last); };
    return layers[index](ctx, next);
}

Response Router::dispatch(RequestContext& ctx, bool quick) const {
    // This comes before routing, so an oversized body is answered 413 even where the path is
    // unknown.
    if (ctx.request().body_too_large) {
        return text_response(413, "Failed to buffer the request body: length limit exceeded");
    }
    std::optional<PathMatch> m = match(ctx.path());
    if (!m) return empty_response(404);
    ctx.set_path_params(std::move(m->params));
    // Only params and routes are moved out of the match; any_protected is still read from it
    // below.
    const std::vector<const Route*> routes = std::move(m->routes);
    const bool admitted = ctx.request().admitted;
    // The layers that would set the key are skipped for an admitted request, so the key they
    // accepted earlier is put back for the handler.
    if (admitted) ctx.api_key_auth() = ctx.request().admitted_key;
    if (const Route* r = route_for_method(routes, ctx.method())) {
        if (quick) {
            if (r->access == Access::Protected || !r->quick) throw Deferred();
            return r->quick(ctx);
        }
        if (r->access == Access::Protected && !admitted) {
            return run_chain(layers_.protected_layers, 0, ctx, r->handler);
        }
        return r->handler(ctx);
    }
    if (quick) throw Deferred();
    // Shaped as a Next so that it can stand at the end of the protected chain like a handler. It
    // holds routes by reference, which is fine because it is used only within this call.
    Next not_allowed = [&routes](RequestContext&) -> Response {
        std::string allow;
        bool has_get = false;
        bool has_head = false;
        for (const Route* r : routes) {
            if (!allow.empty()) allow += ",";
            allow += r->method;
            has_get = has_get || r->method == "GET";
            has_head = has_head || r->method == "HEAD";
        }
        // HEAD is served by the GET route, so it is listed too: GET and POST routes give
        // "GET,POST,HEAD".
        if (has_get && !has_head) allow += ",HEAD";
        Response res = empty_response(405);
        res.headers.set("Allow", allow);
        return res;
    };
    // Where the path has a protected route, the key layer answers before the method is judged.
    if (m->any_protected && !admitted) return run_chain(layers_.protected_layers, 0, ctx, not_allowed);
    return not_allowed(ctx);
}

// The answer through the chain; in quick form a deferral leaves as Deferred (elsewhere it is
// a failure like any other).
Response Router::answer(RequestContext& ctx, bool quick) const {
    // Failures become responses inside the outer layers, so those layers see an error answer as
    // they see any other. The second try below covers what the outer layers throw themselves.
    Next inner = [this, quick](RequestContext& c) -> Response {
        try {
            return dispatch(c, quick);
        } catch (const Deferred&) {
            if (quick) throw;
            return response_for_exception(std::current_exception(), c.request());
        } catch (...) {
            return response_for_exception(std::current_exception(), c.request());
        }
    };
    try {
        return run_chain(layers_.outer, 0, ctx, inner);
    } catch (const Deferred&) {
        if (quick) throw;
        return response_for_exception(std::current_exception(), ctx.request());
    } catch (...) {
        return response_for_exception(std::current_exception(), ctx.request());
    }
}

Response Router::handle(Request request) const noexcept {
    RequestContext ctx(std::move(request), state_.get());
    return answer(ctx, false);
}

// nullopt means no quick answer, whatever the reason. Even a path that match rejects by throwing
// ends so, and handle turns the same failure into a response.
std::optional<Response> Router::handle_quick(const Request& request) const noexcept {
    try {
        // Most requests have no quick route: they leave here, before anything is copied.
        if (request.body_too_large) return std::nullopt;
        const auto m = match(request.path());
        if (!m) return std::nullopt;
        const Route* quick = route_for_method(m->routes, request.method);
        if (quick == nullptr || quick->access != Access::Public || !quick->quick) return std::nullopt;
        RequestContext ctx(request, state_.get());
        return answer(ctx, true);
    } catch (...) {
        return std::nullopt;
    }
}

// nullopt lets the request go on, either because no protected layer applies or because they passed
// it; a response is the refusal to send.
std::optional<Response> Router::admit(Request& request) const noexcept {
    try {
        if (request.body_too_large || request.admitted) return std::nullopt;
        const auto m = match(request.path());
        if (!m) return std::nullopt;
        const Route* r = route_for_method(m->routes, request.method);
        // The same choice as in dispatch: the route's own access or, when the method has no route,
        // whether the path has a protected one.
        const bool judged = r != nullptr ? r->access == Access::Protected : m->any_protected;
        if (!judged) return std::nullopt;
        RequestContext ctx(request, state_.get());
        bool passed = false;
        Next inner = [&](RequestContext& c) -> Response {
            // Stands in for the handler: reaching it proves that every protected layer called its
            // next. The 100 response only travels back through the layers and is dropped once
            // passed is set.
            Next mark = [&](RequestContext&) -> Response {
                passed = true;
                return empty_response(100);
            };
            try {
                return run_chain(layers_.protected_layers, 0, c, mark);
            } catch (...) {
                return response_for_exception(std::current_exception(), c.request());
            }
        };
        Response res = run_chain(layers_.outer, 0, ctx, inner);
        if (!passed) return res;
        // The flag and the key are set together, since dispatch relies on both. The outer layers
        // are not covered by the flag and run again in handle.
        request.admitted = true;
        request.admitted_key = ctx.api_key_auth();
        return std::nullopt;
    } catch (...) {
        // A failure here answers the request instead of letting it through unmarked.
        return response_for_exception(std::current_exception(), request);
    }
}

}  // namespace quorvane::api::http
