#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

// The outgoing HTTP client: one small wrapper over libcurl that every outgoing call of the
// system goes through (Qdrant, the embedding server, the chat server, ...).
//
//   http::Client client;                                  // default time-outs, see Options
//   http::Response r = client.post_json(url, body.dump(), {{"api-key", key}});
//   if (!r.is_success()) ... r.status_text() ...          // "404 Not Found"
//   r.require_body();                                     // throws if the body was cut off
//   auto doc = nlohmann::json::parse(r.body);
//
// - Every call has a connect time-out and a total time-out (Options: 10 s and 300 s by
//   default); a call never waits forever. Peers whose callers ask for "no request time-out"
//   get the generous default.
// - Transport failures (connection refused, time-out, name not resolved, invalid header value,
//   unsupported URL) throw http::TransportError, a quorvane::Error. Any answer, whatever its
//   status, is returned as a Response: status checks are the caller's.
// - Redirects are not followed; only absolute http:// and https:// URLs are accepted. Proxies
//   from the environment apply, except to the loopback names, which always go direct.
// - Bodies are sent exactly as given; the *_json helpers add "Content-Type: application/json".
//   Build JSON with nlohmann (ordered_json where key order matters) and pass dump().
// - A Client is safe to share between threads: each call runs on its own curl handle, taken
//   from a small pool of idle handles so connections to the same peer are reused.
// - curl_global_init runs once per process, on the first Client made.
namespace quorvane::core::http {

// One request header, sent as "name: value"; an empty value is sent as an empty header.
struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// What went wrong at the transport level.
enum class TransportFailure {
    Connect,       // refused, unreachable, connect time-out, name not resolved
    Timeout,       // the total time-out passed (before or while the answer arrived)
    InvalidRequest,// bad URL, unsupported scheme, header with CR/LF/NUL
    Other,         // the connection broke, the peer spoke no HTTP, ...
};

// `url` without user, password, query string and fragment ("http://admin:s3cret@h:1/p?key=k"
// gives "http://h:1/p"), for error texts and logs: those parts may carry credentials. A URL that
// curl cannot parse is cut at the first '?' or '#' and loses everything up to an '@'.
std::string redact_url(std::string_view url);

// Thrown when a request cannot be sent or answered. what() names the method, the URL (as
// redact_url gives it) and curl's description ("POST http://127.0.0.1:1/x: Couldn't connect to
// server: ...").
class TransportError : public TypedError<TransportError> {
public:
    // `reason`: the description alone, without the method and URL; empty means `message`.
    TransportError(TransportFailure failure, std::string message, std::string reason = {})
        : TypedError(std::move(message)), failure_(failure), reason_(std::move(reason)) {}
    TransportFailure failure() const noexcept { return failure_; }
    bool is_timeout() const noexcept { return failure_ == TransportFailure::Timeout; }
    // curl's description of the failure without the method and URL ("Couldn't connect to
    // server: ..."), for texts shown to callers who must not see the peer's address.
    const std::string& reason() const noexcept { return reason_.empty() ? cause() : reason_; }

private:
    TransportFailure failure_;
    std::string reason_;
};

// The standard reason phrase of a status code ("Not Found"), or nullopt for a code without one.
std::optional<std::string> reason_phrase(long status);

// The status as "404 Not Found"; a code without a standard phrase gets
// "<unknown status code>" ("599 <unknown status code>").
std::string status_text(long status);

// One answer. `body` holds what arrived; when the transfer broke after the status line,
// `body_error` says why and `body` may be partial.
struct Response {
    long status = 0;
    std::string body;
    Headers headers;  // in arrival order, names as sent by the peer
    std::optional<std::string> body_error;
    TransportFailure body_failure = TransportFailure::Other;

    bool is_success() const noexcept { return status >= 200 && status <= 299; }
    std::string status_text() const { return http::status_text(status); }
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
    // Throws the TransportError of a body that did not arrive whole; returns otherwise.
    void require_body() const;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;  // sent as is; nullopt sends no body
};

class Client {
public:
    struct Options {
        // Bound on establishing the TCP (and TLS) connection.
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
        // Bound on the whole call, connect included. The default is generous on purpose:
        // peers such as embedding servers may take minutes on a busy machine.
        std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
    };

    Client();
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Options& options() const noexcept { return options_; }

    // Sends one request and returns the answer, whatever its status. Throws TransportError.
    Response send(const Request& request) const;

    Response get(const std::string& url, const Headers& headers = {}) const;
    // Sends `json_text` with "Content-Type: application/json".
    Response post_json(const std::string& url, std::string json_text,
                       const Headers& headers = {}) const;
    Response put_json(const std::string& url, std::string json_text,
                      const Headers& headers = {}) const;

private:
    struct HandlePool;
    Options options_;
    std::unique_ptr<HandlePool> pool_;
};

}  // namespace quorvane::core::http
