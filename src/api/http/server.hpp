#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/readers.hpp"
#include "api/http/request.hpp"
#include "api/http/response.hpp"

// The HTTP/1.1 server: Boost.Beast over Asio. Connections are read and written on a few I/O
// threads; every complete request is handed to a bounded pool of worker threads, so a slow
// handler (one that runs a script inside the request) holds one worker and never the acceptor
// or other connections. Only a request that QuickApp answers at once (nothing slower than the
// local file system in the way) is answered on the I/O thread itself. File bodies are sent by
// the I/O side from the file straight to the socket (sendfile), as fast as the client takes
// them. Keep-alive is honoured.
//
// What a client can hold: a header must arrive whole within header_timeout; a body may pause at
// most body_timeout between bytes; an answer the client stops taking is dropped after
// write_timeout without progress; a kept-alive connection waits idle_timeout for its next
// request. At most max_connections are open at once: at the cap the connection that has been
// waiting longest for a request is closed, so a new client is served at once (a client is
// refused only while every connection is in a request).
//
// What a request gets: a malformed request line or header answers 400 (431 for a header over
// max_header_bytes, 414 for a target over max_target_bytes), a transfer coding other than
// chunked 501; all of these close the connection. "Expect: 100-continue" is answered only once
// the Admit step (the key check) let the request through. HEAD is answered with the header of
// the answer alone. Every request that goes to App runs in a process::Scope of its own: its
// children are killed when the client leaves before the answer, and at shutdown.
namespace quorvane::api::http {

// A numeric socket address: an IPv4 address, or an IPv6 address (written in brackets).
struct SocketAddress {
    std::string ip;  // without brackets
    std::uint16_t port = 0;
    bool v6 = false;

    // "127.0.0.1:3002" or "[::1]:3002".
    std::string to_string() const;
};

// Parses "a.b.c.d:port" or "[v6]:port" (port decimal, 0 to 65535). A host name, an IPv6 address
// without brackets or anything else gives nullopt; nothing is looked up.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

class Server {
public:
    // Answers one request; must not throw (Router::handle qualifies). Runs on a worker thread.
    using App = std::function<Response(Request)>;
    // Answers a request at once on the I/O thread that read it, or gives nullopt to hand it to
    // App on a worker; must not throw and must never wait on anything slower than the local
    // file system (Router::handle_quick qualifies).
    using QuickApp = std::function<std::optional<Response>(const Request&)>;
    // Judges a request from its header before its body is read ("Expect: 100-continue"): nullopt
    // lets it go on (it may mark the request, Router::admit), a Response is sent instead. Runs on
    // a worker; must not throw.
    using Admit = std::function<std::optional<Response>(Request&)>;

    struct Options {
        std::size_t io_threads = 2;
        // Sized for slow handlers: each running request holds one.
        std::size_t workers = 64;
        // Longer bodies are not read: the app gets the request with body_too_large set and the
        // connection is closed after the answer.
        std::size_t max_body_bytes = kMaxBodyBytes;
        std::size_t max_header_bytes = 16 * 1024;
        std::size_t max_target_bytes = 8 * 1024;
        std::chrono::milliseconds header_timeout{30'000};
        std::chrono::milliseconds body_timeout{30'000};
        std::chrono::milliseconds write_timeout{60'000};
        std::chrono::milliseconds idle_timeout{60'000};
        // 0: derived from the descriptor limit (connection_cap).
        std::size_t max_connections = 0;
    };

    // Without `quick` every request goes to App; without `admit` a 100 Continue goes out at once.
    Server(App app, Options options, QuickApp quick = {}, Admit admit = {});
    // Stops serving and joins every thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. Throws quorvane::Error with the operating system's message alone
    // ("Address already in use") when it cannot.
    void bind(const SocketAddress& address);
    // The port actually bound (the chosen one after binding port 0).
    std::uint16_t local_port() const;

    // Starts accepting on the I/O threads; returns at once.
    void start();
    // Blocks until stop() (returns) or until serving fails (throws that error).
    void wait();
    // A clean stop: closes the listener and every connection waiting for a request, lets the
    // requests in flight run for `grace`, then cancels their scopes (their children are killed)
    // and waits `kill_wait` more; the temporaries of requests still running after that are
    // removed. Returns true when no request was left running. Then stop() ends the threads.
    // Safe from any thread but a worker or I/O thread of this server.
    bool shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);
    // Stops accepting, closes the listener and ends the threads. Idempotent; safe from any
    // thread but a worker of this server.
    void stop();

    // Connections open now, and requests in flight (from a complete header to the answer sent).
    std::size_t open_connections() const;
    std::size_t requests_in_flight() const;
    // The connection cap in force.
    std::size_t max_connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The connection cap for a process whose descriptor limit is `descriptor_limit`: what is left
// after a reserve for files, database connections and children's pipes (at least 16).
std::size_t connection_cap(std::size_t descriptor_limit);

}  // namespace quorvane::api::http
