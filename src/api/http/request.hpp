#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/api_key_types.hpp"

namespace quorvane::api::server {
struct AppState;  // api/server/app_state.hpp
}  // namespace quorvane::api::server

// What the HTTP layer hands a handler: the request as received and the context the router and
// the middleware chain fill in.
namespace quorvane::api::http {

// Header fields in the order received (or to be sent). Names compare case-insensitively; a
// name may occur more than once. Plain value.
class Headers {
public:
    // The first value of `name`, or nullopt.
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Appends a field (an existing field of that name stays).
    void add(std::string name, std::string value);
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The request extension of an accepted API key: the matched row whole and a copy of its key id.
struct ApiKeyAuth {
    core::db::ApiKeyRecord record;
    std::string key_id;
};

// One HTTP request as the server read it. Plain value.
struct Request {
    std::string method;  // upper case as sent: "GET", "POST", ...
    std::string target;  // path and query as sent, never decoded
    Headers headers;
    std::string body;
    // The body was longer than the server's limit and was not read (the router answers 413).
    bool body_too_large = false;
    // Set by the server only: the protected layers already let this request through before its
    // body was read (Router::admit, for "Expect: 100-continue"), with this accepted key; they
    // do not run again.
    bool admitted = false;
    std::optional<ApiKeyAuth> admitted_key;

    // The target up to '?', still percent-encoded.
    std::string_view path() const;
    // The target after the first '?', still percent-encoded; empty when there is none.
    std::string_view raw_query() const;
};

// One request on its way through the middleware chain to a handler. Owned by the router for
// the life of the request; handlers and middleware run on one worker thread and may change it.
class RequestContext {
public:
    RequestContext(Request request, const server::AppState* state)
        : request_(std::move(request)), state_(state) {}

    const Request& request() const noexcept { return request_; }
    const std::string& method() const noexcept { return request_.method; }
    std::string_view path() const { return request_.path(); }
    std::string_view raw_query() const { return request_.raw_query(); }
    const Headers& headers() const noexcept { return request_.headers; }
    const std::string& body() const noexcept { return request_.body; }

    // The path parameters of the matched route (`:name` segments), percent-decoded. Use
    // http::path_param<T> (readers.hpp) to read one as a type.
    const std::map<std::string, std::string>& path_params() const noexcept { return params_; }
    void set_path_params(std::map<std::string, std::string> params) { params_ = std::move(params); }

    // Set by the API-key layer for an accepted key; empty on public routes.
    std::optional<ApiKeyAuth>& api_key_auth() noexcept { return auth_; }
    const std::optional<ApiKeyAuth>& api_key_auth() const noexcept { return auth_; }

    // The server's shared state, read-only and shared by every request (no handler changes
    // it). Throws quorvane::Error when the router runs without state (a test router that
    // serves only routes which take none).
    const server::AppState& state() const;
    bool has_state() const noexcept { return state_ != nullptr; }

private:
    Request request_;
    const server::AppState* state_;
    std::map<std::string, std::string> params_;
    std::optional<ApiKeyAuth> auth_;
};

}  // namespace quorvane::api::http
