#include "api/http/server.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "api/http/worker_pool.hpp"
#include "core/error.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::api::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string SocketAddress::to_string() const {
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress out;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    std::string ip(host);
    std::array<unsigned char, 16> buf{};
    if (inet_pton(out.v6 ? AF_INET6 : AF_INET, ip.c_str(), buf.data()) != 1) return std::nullopt;
    out.ip = std::move(ip);
    return out;
}

namespace {

// The most one connection sends of a file body before the other connections of its I/O thread
// get their turn.
constexpr std::uint64_t kSendfileTurnBytes = 4 * 1024 * 1024;

// One connection: reads a request, hands it to the workers, writes the answer, and reads the
// next while the connection is kept alive. Every step runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const Server::App& app, const Server::QuickApp& quick, WorkerPool& pool,
            std::size_t body_limit)
        : stream_(std::move(socket)), app_(app), quick_(quick), pool_(pool), body_limit_(body_limit) {}

    void start() {
        // Header and body are sent by hand (send, sendfile) and must never block an I/O thread;
        // Asio's own operations work the same on a non-blocking socket. Answers go out as soon
        // as they are complete rather than waiting for the client to acknowledge earlier bytes.
        beast::error_code ec;
        stream_.socket().non_blocking(true, ec);
        if (ec) return close();
        stream_.socket().set_option(tcp::no_delay(true), ec);
        read_header();
    }

private:
    void read_header() {
        parser_.emplace();
        parser_->body_limit(body_limit_);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_header(ec);
                                 });
    }

    void on_header(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) return reject_too_large();
        if (ec) return close();
        const auto& req = parser_->get();
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                            req.version());
            bhttp::async_write(stream_, *cont,
                               [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
                                   if (ec2) return self->close();
                                   self->read_body();
                               });
            return;
        }
        read_body();
    }

    void read_body() {
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_read(ec);
                          });
    }

    static Request to_request(const bhttp::request<bhttp::string_body>& msg) {
        Request r;
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
        return r;
    }

    void on_read(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) return reject_too_large();
        if (ec) return close();
        auto msg = parser_->release();
        keep_alive_ = msg.keep_alive();
        version_ = msg.version();
        Request r = to_request(msg);
        r.body = std::move(msg.body());
        if (quick_) {
            if (auto res = quick_(r)) return write(std::move(*res));
        }
        run_app(std::move(r));
    }

    void reject_too_large() {
        const auto& msg = parser_->get();
        keep_alive_ = false;
        version_ = msg.version() == 0 ? 11 : msg.version();
        Request r = to_request(msg);
        r.body_too_large = true;
        run_app(std::move(r));
    }

    void run_app(Request r) {
        pool_.post([self = shared_from_this(), r = std::move(r)]() mutable {
            Response res = self->app_(std::move(r));
            net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                self->write(std::move(res));
            });
        });
    }

    // Header names go out in lower case, as HTTP/2-era servers write them; the server writes
    // Content-Length and Connection itself.
    template <typename Message>
    void fill_header(Message& msg, const Response& res, std::uint64_t body_length) {
        msg.version(version_);
        msg.result(res.status);
        for (const auto& [name, value] : res.headers.fields()) {
            std::string lower = core::text::ascii_lower(name);
            if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
            msg.insert(lower, value);
        }
        bool bodiless = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
        if (!bodiless) msg.insert("content-length", std::to_string(body_length));
        if (!keep_alive_ && version_ >= 11) msg.insert("connection", "close");
        if (keep_alive_ && version_ < 11) msg.insert("connection", "keep-alive");
    }

    void write(Response res) {
        if (res.file) return write_file(std::move(res));
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
        bool bodiless = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
        if (bodiless) res.body.clear();
        fill_header(*msg, res, res.body.size());
        msg->body() = std::move(res.body);
        bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
            self->after_write(ec);
        });
    }

    void write_file(Response res) {
        file_ = std::move(*res.file);
        bhttp::response_header<> head;
        fill_header(head, res, file_.length);
        bhttp::fields::writer writer{head, head.version(), head.result_int()};
        head_ = beast::buffers_to_string(writer.get());
        head_sent_ = 0;
        send_head();
    }

    // The header goes out marked as having more to follow, so the kernel fills its packets with
    // the first body bytes instead of sending the few hundred header bytes on their own. What
    // the socket does not take now waits for writability.
    void send_head() {
        const int fd = stream_.socket().native_handle();
        const int flags = MSG_NOSIGNAL | (file_.length > 0 ? MSG_MORE : 0);
        while (head_sent_ < head_.size()) {
            const ssize_t n = ::send(fd, head_.data() + head_sent_, head_.size() - head_sent_, flags);
            if (n > 0) {
                head_sent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
                    if (ec) return self->close();
                    self->send_head();
                });
                return;
            }
            return close();
        }
        head_.clear();
        send_file();
    }

    // The body after the header, from the file to the socket by the kernel (sendfile): as much
    // as the socket takes, then a wait until it takes more. With Content-Length set the body is
    // the bytes alone.
    void send_file() {
        auto& socket = stream_.socket();
        std::uint64_t this_turn = 0;
        while (file_.length > 0) {
            if (this_turn >= kSendfileTurnBytes) {
                net::post(stream_.get_executor(), [self = shared_from_this()] { self->send_file(); });
                return;
            }
            const std::size_t want = static_cast<std::size_t>(std::min(kSendfileTurnBytes, file_.length));
            const long n = file_.file->send_to(socket.native_handle(), file_.offset, want);
            if (n > 0) {
                file_.offset += static_cast<std::uint64_t>(n);
                file_.length -= static_cast<std::uint64_t>(n);
                this_turn += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code wait_ec) {
                    if (wait_ec) return self->close();
                    self->send_file();
                });
                return;
            }
            // The file shrank or failed after the header went out, or the client left: the
            // client sees a short body and a closed connection.
            return close();
        }
        file_ = FileBody{};
        after_write({});
    }

    void after_write(beast::error_code ec) {
        if (ec || !keep_alive_) return close();
        read_header();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    const Server::App& app_;
    const Server::QuickApp& quick_;
    WorkerPool& pool_;
    std::size_t body_limit_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    FileBody file_;
    std::string head_;  // the file answer's header while it is being sent
    std::size_t head_sent_ = 0;
};

}  // namespace

struct Server::Impl {
    Impl(App a, Options o, QuickApp q)
        : app(std::move(a)), quick(std::move(q)), options(o), pool(o.workers), acceptor(ioc), retry(ioc) {}

    void accept() {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather than give up serving.
                spdlog::warn("[HTTP] accept failed: {}", ec.message());
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec) accept();
                });
                return;
            }
            std::make_shared<Session>(std::move(socket), app, quick, pool, options.max_body_bytes)->start();
            accept();
        });
    }

    App app;
    QuickApp quick;
    Options options;
    WorkerPool pool;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::exception_ptr failure;
};

Server::Server(App app, Options options, QuickApp quick)
    : impl_(std::make_unique<Impl>(std::move(app), options, std::move(quick))) {}

Server::~Server() { stop(); }

void Server::bind(const SocketAddress& address) {
    beast::error_code ec;
    auto ip = net::ip::make_address(address.ip, ec);
    if (ec) throw Error(ec.message());
    tcp::endpoint endpoint(ip, address.port);
    auto& acc = impl_->acceptor;
    acc.open(endpoint.protocol(), ec);
    if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(endpoint, ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acc.close(ignored);
        throw Error(ec.message());
    }
}

std::uint16_t Server::local_port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Server::start() {
    impl_->accept();
    std::size_t n = impl_->options.io_threads == 0 ? 1 : impl_->options.io_threads;
    for (std::size_t i = 0; i < n; ++i) {
        impl_->threads.emplace_back([impl = impl_.get()] {
            // sendfile has no MSG_NOSIGNAL: a client that leaves mid-body would raise SIGPIPE,
            // which ends the process. Blocked on this thread, the write fails with EPIPE instead.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            try {
                impl->ioc.run();
            } catch (...) {
                std::lock_guard lock(impl->mutex);
                if (!impl->failure) impl->failure = std::current_exception();
                impl->stopped = true;
                impl->cv.notify_all();
            }
        });
    }
}

void Server::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [this] { return impl_->stopped; });
    if (impl_->failure) std::rethrow_exception(impl_->failure);
}

void Server::stop() {
    if (!impl_) return;
    impl_->ioc.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
    // No I/O thread runs now, so the listener can be closed from here.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->pool.stop();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->cv.notify_all();
}

}  // namespace quorvane::api::http
