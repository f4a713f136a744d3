#pragma once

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
// them. Keep-alive is honoured; "Expect: 100-continue" is answered.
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

    struct Options {
        std::size_t io_threads = 2;
        // Sized for slow handlers: each running request holds one.
        std::size_t workers = 64;
        // Longer bodies are not read: the app gets the request with body_too_large set and the
        // connection is closed after the answer.
        std::size_t max_body_bytes = kMaxBodyBytes;
    };

    // Without `quick` every request goes to App.
    Server(App app, Options options, QuickApp quick = {});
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
    // Stops accepting, closes the listener and ends the threads. Idempotent; safe from any
    // thread but a worker of this server.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::api::http
