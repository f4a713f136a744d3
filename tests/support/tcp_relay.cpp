/*
 * Forwards bytes both ways between loopback clients and one upstream address, so that a test can
 * cut the connection when it chooses. One thread accepts clients, and each client that reaches the
 * upstream gets a pump thread and an upstream connection of its own. The threads poll with a 50 ms
 * limit and check stopped_ between rounds, which is how stop() ends them without signals.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <utility>

namespace quorvane::testing {

TcpRelay::TcpRelay(std::string host, int port, int local_port) : host_(std::move(host)), port_(port) {
    // Close-on-exec throughout: a program the test starts must not keep the relay's sockets, or
    // the port would still listen (and hang every connection) after stop().
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a new relay bind a port on which connections of an earlier one still linger in
    // TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(local_port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("relay: cannot listen");
    }
    // For a local_port of 0 the kernel picks the port in bind, so the real number has to be read
    // back.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    local_port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() { stop(); }

void TcpRelay::stop() {
    // The destructor calls stop() again after an explicit one; the exchange turns the second call
    // into a no-op, as joining a thread twice would throw.
    if (stopped_.exchange(true)) return;
    // Joined first: afterwards no pump can be added and nobody polls the listener, so it can be
    // closed. The pumps never take mutex_, so joining them under the lock cannot deadlock.
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
}

void TcpRelay::accept_loop() {
    while (!stopped_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        // The client was already accepted, so with the upstream down it sees its connection close
        // rather than a refusal.
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(upstream);
            continue;
        }
        std::lock_guard lock(mutex_);
        pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
}

void TcpRelay::pump(int a, int b) {
    char buf[16384];
    while (!stopped_) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // Hang-ups and errors go through read as well, which reports them as n <= 0.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            // Index 1 - i is the opposite socket. An end, error or short write on either side ends
            // the pump and closes both.
            done = n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n;
        }
        if (done) break;
    }
    ::close(a);
    ::close(b);
}

RelayedUrl relay_database_url(const std::string& url) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("@([0-9.]+):([0-9]+)/"))) {
        throw std::runtime_error("no numeric host and port in the database URL");
    }
    RelayedUrl out;
    out.relay = std::make_unique<TcpRelay>(m[1], std::stoi(m[2]));
    out.url = url;
    out.url.replace(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)),
                    "@127.0.0.1:" + std::to_string(out.relay->port()) + "/");
    return out;
}

}  // namespace quorvane::testing
