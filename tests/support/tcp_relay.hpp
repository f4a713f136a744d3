#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Relays loopback connections to host:port (a PostgreSQL server) until stop(), which drops
// every connection and the listener: a client behind it sees its server go away, and a new
// connection is refused. Not copyable; stop() from the thread that made it.
class TcpRelay {
public:
    // Listens on a free loopback port, or on `local_port` when given (a relay started again
    // where an earlier one stopped). Throws std::runtime_error when it cannot.
    TcpRelay(std::string host, int port, int local_port = 0);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return local_port_; }
    void stop();

private:
    void accept_loop();
    void pump(int a, int b);

    std::string host_;
    int port_;
    int listener_ = -1;
    int local_port_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

// `url` (a PostgreSQL URL "...@HOST:PORT/...") pointed at a relay in front of its server:
// the relay, and the URL through it. Throws std::runtime_error when the URL has no numeric
// host and port.
struct RelayedUrl {
    std::unique_ptr<TcpRelay> relay;
    std::string url;
};
RelayedUrl relay_database_url(const std::string& url);

}  // namespace quorvane::testing
