#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/http/server.hpp"
#include "api/server/app_state.hpp"
#include "api/server/login_settings.hpp"
#include "api/server/routes.hpp"
#include "core/cache/mongo_cache.hpp"
#include "core/stop_signal.hpp"

// Start-up of the API server.
namespace quorvane::api::server {

// The HTTP time-outs and the connection cap from the environment: QUORVANE_HTTP_HEADER_TIMEOUT
// (30), QUORVANE_HTTP_BODY_TIMEOUT (30), QUORVANE_HTTP_WRITE_TIMEOUT (60) and
// QUORVANE_HTTP_IDLE_TIMEOUT (60), whole seconds (0 or unreadable: the default),
// QUORVANE_HTTP_MAX_CONNECTIONS (0 or unset: from the descriptor limit), and
// QUORVANE_HTTP_IO_THREADS, the threads that move the connections' bytes (0, unset or
// unreadable: one per CPU the process may run on; at most 256).
http::Server::Options http_settings();

// How a stop request ends serving: requests in flight get `grace`, then their child processes
// are killed and they get `kill_wait` to come back.
struct StopSettings {
    std::chrono::milliseconds grace{5'000};
    std::chrono::milliseconds kill_wait{5'000};

    // QUORVANE_SHUTDOWN_GRACE, whole seconds, default 5.
    static StopSettings from_settings();
};

// What start-up connects to. from_settings() gives the process settings; tests set their own.
struct StartConfig {
    std::string mongodb_url;
    core::cache::CacheSettings cache;
    std::optional<std::string> redis_url;        // nullopt: the REDIS_URL setting
    std::string database_url;
    std::optional<std::string> database_schema;  // nullopt: the DATABASE_SCHEMA setting
    LoginSettings login;
    http::Server::Options http;
    // Added to the route table (test servers).
    http::RouteSet extra_public;
    http::RouteSet extra_protected;

    static StartConfig from_settings();
};

// Steps 2 to 7 of start-up: the embedder, the MongoDB cache (connected, indexes made), the
// Redis cache (URL parsed only), the store (pool opened) and the key layer's state, in this
// order. Throws the first failing step's error: MongoDB is contacted before anything else, so
// with MongoDB down PostgreSQL is never tried.
std::shared_ptr<const AppState> build_app_state(const StartConfig& config);

// A server that serves until stopped. Not copyable; stop() or the destructor ends it.
class RunningServer {
public:
    RunningServer(std::shared_ptr<const AppState> state, std::unique_ptr<http::Router> router,
                  std::unique_ptr<http::Server> server, http::SocketAddress address);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // The address as requested (port 0 stays 0) and the port actually bound.
    const http::SocketAddress& address() const noexcept { return address_; }
    std::uint16_t port() const;
    const std::shared_ptr<const AppState>& state() const noexcept { return state_; }

    // Blocks until stop() or a serving failure (thrown).
    void wait();
    void stop();
    // A clean stop (http::Server::shutdown with these settings), then stop(); true. False, and
    // not stopped, when a request was left running.
    bool shutdown(const StopSettings& settings);

private:
    std::shared_ptr<const AppState> state_;
    std::unique_ptr<http::Router> router_;
    std::unique_ptr<http::Server> server_;
    http::SocketAddress address_;
};

// Steps 1 to 13 of start-up, then serving in the background:
//   1 fill SERVER_START (kept if already filled);  2-7 build_app_state;
//   8-10 the protected router behind the key layer, CORS, the public router taking in the
//        protected one (build_router);
//   11 "host:port" parsed as a numeric socket address: an IPv4 address or a bracketed IPv6
//      address; a host name is never looked up and fails with quorvane::Error naming the
//      address before anything is bound;
//   12 log the address served at info (also when binding then fails);
//   13 bind: the operating system's error text alone when it fails.
// Warns once when login is not configured. Throws the failing step's error.
std::unique_ptr<RunningServer> launch_server(const std::string& host, std::uint16_t port,
                                             StartConfig config);

// Serves until a stop request (SIGTERM, SIGINT, or stop.request()) and then stops cleanly
// (RunningServer::shutdown). When a request does not come back even after its children were
// killed, ends the process with status 0 (its worker thread cannot be joined). A serving failure
// is thrown.
void serve_until_stopped(RunningServer& running, core::StopSignal& stop, const StopSettings& settings);

// launch_server with the process settings, then step 14: serve until SIGTERM or SIGINT, which
// stop the server cleanly: the listener closes, requests in flight get the grace, then the child
// processes they started are killed and their temporary files removed. Installs the process's
// stop handlers (core::StopSignal) first. Returns after such a stop (see serve_until_stopped).
// Throws a start-up error, or serving's own failure.
void start_server(const std::string& host, std::uint16_t port);

}  // namespace quorvane::api::server
