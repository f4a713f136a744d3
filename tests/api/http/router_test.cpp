// test-labels: server
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http/cors.hpp"
#include "api/http/router.hpp"
#include "api/server/routes.hpp"
#include "support/test_routes.hpp"
#include "support/what_of.hpp"

namespace http = quorvane::api::http;
namespace server = quorvane::api::server;
using quorvane::testing::what_of;

namespace {

http::Handler answer(std::string text) {
    return [text](http::RequestContext& ctx) {
        std::string out = text;
        for (const auto& [k, v] : ctx.path_params()) out += " " + k + "=" + v;
        return http::text_response(200, out);
    };
}

// A key layer that lets "X-API-Key: good" through and counts how often it ran.
struct CountingKeyLayer {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    http::Middleware layer() const {
        return [calls = calls](http::RequestContext& ctx, const http::Next& next) {
            ++*calls;
            if (ctx.headers().get("x-api-key") != "good") return http::empty_response(401);
            return next(ctx);
        };
    }
};

http::Request request(std::string method, std::string target, http::Headers headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    return r;
}

http::Headers key(const std::string& k) {
    http::Headers h;
    h.set("X-API-Key", k);
    return h;
}

class RouterTable : public ::testing::Test {
protected:
    RouterTable()
        : router_(
              http::RouteSet{
                  http::get("/files/:file_uuid", answer("file")),
                  http::get("/files/latest", answer("latest")),
                  http::get("/files/:file_uuid/chunk/:chunk_id", answer("chunk")),
                  http::post("/files/register", answer("register")),
                  http::get("/a/b/c", answer("abc")),
                  http::get("/a/:x/d", answer("axd")),
                  http::get("/identity/:identity_uuid", answer("identity")),
                  {"DELETE", "/identity/:identity_uuid", answer("deleted"), http::Access::Protected, {}},
                  {"GET", "/jobs", answer("jobs"), http::Access::Protected, {}},
                  http::get("/", answer("root")),
              },
              http::Router::Layers{{http::cors_layer()}, {keys_.layer()}}, nullptr) {}

    CountingKeyLayer keys_;
    http::Router router_;
};

TEST_F(RouterTable, AnswersEachRequestAsTheTableSays) {
    struct Case {
        std::string method;
        std::string target;
        std::string key;  // "" sends none
        unsigned status;
        std::string body;
        std::string allow;  // expected Allow header ("" = none)
    };
    const Case kCases[] = {
        // literal before parameter, both ways round in registration order
        {"GET", "/files/latest", "", 200, "latest", ""},
        {"GET", "/files/abc", "", 200, "file file_uuid=abc", ""},
        // a literal that fails further on gives way to a parameter that fits
        {"GET", "/a/b/d", "", 200, "axd x=b", ""},
        {"GET", "/a/b/c", "", 200, "abc", ""},
        // "%2F" stays inside its segment and is decoded afterwards
        {"GET", "/files/a%2Fb", "", 200, "file file_uuid=a/b", ""},
        {"GET", "/files/a%20b/chunk/7", "", 200, "chunk chunk_id=7 file_uuid=a b", ""},
        {"GET", "/files/%FF", "", 400, "Invalid URL: percent-decoded path is not UTF-8", ""},
        // no trailing-slash match, no empty parameter
        {"GET", "/files/abc/", "", 404, "", ""},
        {"GET", "/files/", "", 404, "", ""},
        {"GET", "/files//chunk/7", "", 404, "", ""},
        {"GET", "/", "", 200, "root", ""},
        {"GET", "*", "", 404, "", ""},
        {"GET", "http://host/files/latest", "", 404, "", ""},
        // a query never takes part in matching
        {"GET", "/files/latest?x=/y", "", 200, "latest", ""},
        // no route: 404, empty body, with or without a key, and no key check
        {"GET", "/nope", "", 404, "", ""},
        {"GET", "/nope", "good", 404, "", ""},
        // known path, other method
        {"GET", "/files/register", "", 405, "", "POST"},
        {"PUT", "/identity/x", "", 401, "", ""},  // the path has a protected route: key first
        {"PUT", "/identity/x", "good", 405, "", "GET,DELETE,HEAD"},
        {"GET", "/identity/x", "", 200, "identity identity_uuid=x", ""},
        {"DELETE", "/identity/x", "", 401, "", ""},
        {"DELETE", "/identity/x", "bad", 401, "", ""},
        {"DELETE", "/identity/x", "good", 200, "deleted identity_uuid=x", ""},
        {"POST", "/jobs", "", 401, "", ""},
        {"POST", "/jobs", "good", 405, "", "GET,HEAD"},
        // HEAD takes the GET route (the server sends the header alone), behind the key layer
        // where that route is
        {"HEAD", "/files/latest", "", 200, "latest", ""},
        {"HEAD", "/jobs", "", 401, "", ""},
        // every OPTIONS is a preflight answered by CORS
        {"OPTIONS", "/jobs", "", 200, "", ""},
        {"OPTIONS", "/nope", "", 200, "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.method + " " + c.target + " key=" + c.key);
        http::Response r = router_.handle(request(c.method, c.target, c.key.empty() ? http::Headers{} : key(c.key)));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("Allow").value_or(""), c.allow);
        EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
    }
}

TEST_F(RouterTable, KeyLayerRunsOnlyForPathsWithAProtectedRoute) {
    router_.handle(request("GET", "/nope", key("good")));
    router_.handle(request("GET", "/files/abc", key("good")));
    router_.handle(request("OPTIONS", "/jobs"));
    EXPECT_EQ(*keys_.calls, 0);
    router_.handle(request("GET", "/identity/x"));  // public method on a path that also has a protected one
    EXPECT_EQ(*keys_.calls, 0);
    router_.handle(request("PUT", "/identity/x"));  // no such method there: the key is judged first
    EXPECT_EQ(*keys_.calls, 1);
    router_.handle(request("GET", "/jobs"));
    EXPECT_EQ(*keys_.calls, 2);
}

TEST_F(RouterTable, PreflightAllowsAnything) {
    http::Response r = router_.handle(request("OPTIONS", "/files/abc"));
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "*");
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r.headers.has("Access-Control-Max-Age"));
}

TEST(Router, QuickFormAnswersOnlyWhereAQuickHandlerDoes) {
    // The quick handler answers for "/q/yes/..." and defers otherwise; its answers go through
    // the same layers (CORS) as the full handler's.
    auto quick = [](http::RequestContext& ctx) -> http::Response {
        if (ctx.path_params().at("x") != "yes") throw http::Deferred();
        return http::text_response(200, "quick");
    };
    auto deferring = [](http::RequestContext&) -> http::Response { throw http::Deferred(); };
    CountingKeyLayer keys;
    http::Router router({http::get("/q/:x", answer("full"), quick), http::get("/plain", answer("plain")),
                         http::protect({http::get("/p", answer("p"), quick)}).front(),
                         http::get("/misplaced", deferring)},
                        http::Router::Layers{{http::cors_layer()}, {keys.layer()}}, nullptr);
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> quick_body;  // nullopt: deferred to the full chain
        unsigned quick_status = 200;
    };
    const Case kCases[] = {
        {"GET", "/q/yes", "quick"},
        {"GET", "/q/no", std::nullopt},
        {"GET", "/plain", std::nullopt},           // no quick handler
        {"GET", "/p", std::nullopt},               // protected: the key layer needs a worker
        {"POST", "/q/yes", std::nullopt},          // 405 is the full chain's to give
        {"GET", "/nowhere", std::nullopt},         // even a 404 is the full chain's
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto got = router.handle_quick(request(c.method, c.target));
        ASSERT_EQ(got.has_value(), c.quick_body.has_value());
        if (!got) continue;
        EXPECT_EQ(got->status, c.quick_status);
        EXPECT_EQ(got->body, *c.quick_body);
        EXPECT_EQ(got->headers.get("Access-Control-Allow-Origin"), "*");
    }
    EXPECT_EQ(*keys.calls, 0);
    // The full chain never takes the quick handler, and a full handler that defers fails.
    EXPECT_EQ(router.handle(request("GET", "/q/yes")).body, "full x=yes");
    EXPECT_EQ(router.handle(request("GET", "/misplaced")).status, 500);
}

TEST(Router, RefusesInconsistentTables) {
    auto build = [](http::RouteSet routes) {
        return what_of([&] { http::Router r(std::move(routes), {}, nullptr); });
    };
    EXPECT_EQ(build({http::get("/a/:x", answer("")), http::get("/a/:x", answer(""))}),
              "Route GET /a/:x is registered twice");
    EXPECT_EQ(build({http::get("/a/:x", answer("")), http::post("/a/:y", answer(""))}),
              "Route POST /a/:y conflicts with /a/:x");
    EXPECT_EQ(build({http::get("/a/", answer(""))}), "Route GET /a/ has an empty segment");
    EXPECT_EQ(build({http::get("a", answer(""))}), "Route GET a must start with '/'");
    EXPECT_EQ(build({http::get("/a/:x", answer("")), http::post("/a/:x", answer(""))}), "<no error>");
}

TEST(Router, TypedParameterThatDoesNotParseIs400) {
    http::Router router(quorvane::testing::test_public_routes(), {}, nullptr);
    http::Response bad = router.handle(request("GET", "/test/items/abc"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `id` with value `abc` to a `u32`");
    EXPECT_EQ(bad.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(router.handle(request("GET", "/test/items/4294967296")).status, 400);
    http::Response good = router.handle(request("GET", "/test/items/42"));
    EXPECT_EQ(good.body, R"({"id":42})");
    EXPECT_EQ(router.handle(request("GET", "/test/items/latest")).body, "latest");
}

TEST(Router, StateIsAnErrorWhenTheRouterHasNone) {
    http::Router router({http::get("/s", [](http::RequestContext& ctx) {
                            (void)ctx.state();
                            return http::empty_response(200);
                        })},
                        {}, nullptr);
    EXPECT_EQ(router.handle(request("GET", "/s")).status, 500);
}

TEST(RouteTable, KeyRequiredRoutesOfPublicSetsAreProtected) {
    // Stand-ins for routes that later sets bring: the table marks them by method and path (the
    // identity routes are the real ones of the identity set).
    http::RouteSet extra = {
        http::post("/api/v1/agents/translate", answer("translate")),
        http::get("/api/v1/agents/5w1h/status", answer("status")),
    };
    http::RouteSet table = server::route_table(server::LoginSettings::of("", "", ""), extra);
    auto access_of = [&](const std::string& method, const std::string& path) {
        for (const auto& r : table) {
            if (r.method == method && r.path == path) return r.access == http::Access::Protected ? "P" : "U";
        }
        return "missing";
    };
    EXPECT_STREQ(access_of("GET", "/api/v1/identity/:identity_uuid"), "U");
    EXPECT_STREQ(access_of("DELETE", "/api/v1/identity/:identity_uuid"), "P");
    EXPECT_STREQ(access_of("POST", "/api/v1/agents/translate"), "P");
    EXPECT_STREQ(access_of("GET", "/api/v1/agents/5w1h/status"), "U");
    EXPECT_STREQ(access_of("POST", "/api/v1/auth/login"), "U");
    EXPECT_STREQ(access_of("POST", "/api/v1/auth/logout"), "U");
}

TEST(RouteTable, EveryProtectedRouteIsBehindTheKeyLayer) {
    server::RouterOptions options;
    options.login = server::LoginSettings::of("", "", "");
    options.extra_protected = quorvane::testing::test_protected_routes();
    http::Router router = server::build_router(nullptr, std::move(options));
    // Without a store the layer refuses a request without a key 401 and cannot look a key up
    // (500); neither reaches the handler or the method check.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/test/protected"}, {"DELETE", "/api/v1/identity/abc"}, {"POST", "/test/protected"}}) {
        SCOPED_TRACE(method + " " + target);
        http::Response without = router.handle(request(method, target));
        EXPECT_EQ(without.status, 401);
        EXPECT_EQ(without.body, "");
        EXPECT_EQ(without.headers.get("Access-Control-Allow-Origin"), "*");
        http::Response with = router.handle(request(method, target, key("anything")));
        EXPECT_EQ(with.status, 500);
        EXPECT_EQ(with.body, "");
        EXPECT_EQ(with.headers.get("Access-Control-Allow-Origin"), "*");
    }
}

}  // namespace
