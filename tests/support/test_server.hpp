#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/server/app_state.hpp"
#include "api/server/login_settings.hpp"

// The real router served in-process on a free loopback port, for handler tests:
//
//     testing::TestServer server({.state = state, .extra_public = {http::get("/x", handler)}});
//     auto reply = server.request("GET", "/api/v1/files");
//     EXPECT_EQ(reply.status, 200);
namespace quorvane::testing {

// Header fields of one request, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer as received, header names in lower case (repeated fields joined with ", ").
struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// Sends one HTTP/1.1 request with "Connection: close" to host:port and reads the answer.
// `target` goes out exactly as given (nothing is encoded). Throws on a transport failure.
HttpReply http_request(const std::string& host, int port, const std::string& method,
                       const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::optional<std::string>& body = std::nullopt);

// A key layer that passes every request on, for tests of the handlers behind it.
inline api::http::Middleware open_key_layer() {
    return [](api::http::RequestContext& ctx, const api::http::Next& next) { return next(ctx); };
}

class TestServer {
public:
    struct Options {
        // The state handlers read through RequestContext::state(); null when none does.
        std::shared_ptr<const api::server::AppState> state;
        api::http::RouteSet extra_public;
        api::http::RouteSet extra_protected;
        // Replaces the API-key layer (handler tests that need to pass it without a key).
        std::optional<api::http::Middleware> key_layer;
        // Login is not configured unless a test says otherwise.
        api::server::LoginSettings login = api::server::LoginSettings::of("", "", "");
        api::http::Server::Options http{.io_threads = 2, .workers = 8};
        // "::1" serves on IPv6 loopback.
        std::string host = "127.0.0.1";
    };

    // Builds the router from the real route table plus the extras and serves it on a port the
    // system chooses. Throws when the table is inconsistent or nothing can be bound.
    explicit TestServer(Options options);
    TestServer() : TestServer(Options{}) {}
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    api::http::Server& server() { return *server_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    HttpReply request(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::optional<std::string>& body = std::nullopt) const {
        return http_request(host_, port_, method, target, headers, body);
    }
    // A POST of a JSON body: `headers`, then "Content-Type: application/json".
    HttpReply post_json(const std::string& target, const std::string& body,
                        Headers headers = {}) const {
        headers.emplace_back("Content-Type", "application/json");
        return request("POST", target, headers, body);
    }

private:
    std::string host_;
    std::unique_ptr<api::http::Router> router_;
    std::unique_ptr<api::http::Server> server_;
    int port_ = 0;
};

}  // namespace quorvane::testing
