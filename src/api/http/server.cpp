#include "api/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <memory>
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
#include "core/process/scope.hpp"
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

using Clock = std::chrono::steady_clock;

// The most one connection sends of a file body before the other connections of its I/O thread
// get their turn.
constexpr std::uint64_t kSendfileTurnBytes = 4 * 1024 * 1024;

class Session;

// What every connection of one server shares: the app, the options, the workers, and the books
// of open connections, connections waiting for a request, and requests in flight.
struct Hub {
    Hub(Server::App a, Server::Options o, Server::QuickApp q, Server::Admit ad, std::size_t c)
        : app(std::move(a)), quick(std::move(q)), admit(std::move(ad)), options(o), pool(o.workers), cap(c) {}

    Server::App app;
    Server::QuickApp quick;
    Server::Admit admit;
    Server::Options options;
    WorkerPool pool;
    std::size_t cap;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable changed;  // a connection closed or a request ended
    std::list<std::weak_ptr<Session>> idle;  // waiting for a request, longest waiting first
    std::size_t open = 0;
    std::size_t in_flight = 0;
    std::list<std::shared_ptr<core::process::Scope>> scopes;  // of the handlers running now
};

bool is_parse_error(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::header_limit && ec != bhttp::error::body_limit;
}

// "chunked" alone, the one transfer coding this server reads.
bool only_chunked(const bhttp::request<bhttp::string_body>& msg) {
    int fields = 0;
    bool chunked = false;
    for (const auto& f : msg) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        ++fields;
        std::string_view v = f.value();
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        chunked = beast::iequals(v, "chunked");
    }
    return fields <= 1 && (fields == 0 || chunked);
}

// One connection: reads a request, hands it to the workers, writes the answer, and reads the
// next while the connection is kept alive. Every step runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), timer_(stream_.get_executor()), hub_(hub) {}

    ~Session() {
        end_request();
        std::lock_guard lock(hub_.mutex);
        if (idle_pos_) hub_.idle.erase(*idle_pos_);
        --hub_.open;
        hub_.changed.notify_all();
    }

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

    // Closes the connection if it is still waiting for a request (the server is at its cap, or
    // stopping). Posted to the strand.
    void close_if_waiting() {
        if (waiting_) close();
    }

    // Takes the connection that has waited longest for a request off the books of `hub`, for
    // closing. Null when every connection is in a request. Call with the hub's lock held.
    static std::shared_ptr<Session> take_longest_waiting(Hub& hub) {
        for (auto it = hub.idle.begin(); it != hub.idle.end(); ++it) {
            // One whose last holder is gone is being destroyed and takes itself off.
            if (auto session = it->lock()) {
                hub.idle.erase(it);
                session->idle_pos_.reset();
                return session;
            }
        }
        return nullptr;
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

private:
    // ---- time-outs: one timer per connection, re-armed by moving a deadline ----

    void arm(std::chrono::milliseconds limit) {
        deadline_ = Clock::now() + limit;
        if (timer_waiting_ && timer_.expiry() <= deadline_) return;  // wakes first, then waits on
        timer_.expires_at(deadline_);
        wait_timer();
    }

    void disarm() { deadline_ = Clock::time_point::max(); }

    void wait_timer() {
        timer_waiting_ = true;
        timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](beast::error_code) {
            self->on_timer(gen);
        });
    }

    void on_timer(std::uint64_t gen) {
        if (gen != timer_gen_) return;  // replaced by a nearer deadline
        timer_waiting_ = false;
        if (closed_ || deadline_ == Clock::time_point::max()) return;
        if (Clock::now() >= deadline_) return close();
        timer_.expires_at(deadline_);
        wait_timer();
    }

    // ---- the books ----

    void set_waiting(bool waiting) {
        waiting_ = waiting;
        std::lock_guard lock(hub_.mutex);
        if (waiting && !idle_pos_) {
            idle_pos_ = hub_.idle.insert(hub_.idle.end(), weak_from_this());
        } else if (!waiting && idle_pos_) {
            hub_.idle.erase(*idle_pos_);
            idle_pos_.reset();
        }
    }

    void begin_request() {
        if (in_request_) return;
        in_request_ = true;
        std::lock_guard lock(hub_.mutex);
        ++hub_.in_flight;
    }

    void end_request() {
        if (!in_request_) return;
        in_request_ = false;
        std::lock_guard lock(hub_.mutex);
        --hub_.in_flight;
        hub_.changed.notify_all();
    }

    // ---- reading ----

    void read_header() {
        if (hub_.stopping.load()) return close();
        set_waiting(true);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(hub_.options.max_header_bytes));
        parser_->body_limit(hub_.options.max_body_bytes);
        if (served_ > 0 && buffer_.size() == 0) {
            // A kept-alive connection: idle until the next request begins, then the header's
            // own time.
            arm(hub_.options.idle_timeout);
            stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->close();
                self->read_header_bytes();
            });
            return;
        }
        read_header_bytes();
    }

    void read_header_bytes() {
        arm(hub_.options.header_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_header(ec);
                                 });
    }

    void on_header(beast::error_code ec) {
        if (closed_) return;
        // A start line not read whole within the limit is a target too long; fields, a header
        // too large.
        if (ec == bhttp::error::header_limit) return refuse(parser_->get().target().empty() ? 414 : 431);
        if (ec == bhttp::error::body_limit) return reject_too_large();
        if (is_parse_error(ec)) return refuse(400);
        if (ec) return close();
        set_waiting(false);
        begin_request();
        const auto& req = parser_->get();
        version_ = req.version();
        head_request_ = req.method() == bhttp::verb::head;
        if (req.target().size() > hub_.options.max_target_bytes) return refuse(414);
        if (!only_chunked(req)) return refuse(501);
        if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
            if (!hub_.admit) return send_continue();
            disarm();
            auto head = std::make_shared<Request>(to_request(req));
            hub_.pool.post([self = shared_from_this(), head] {
                std::optional<Response> refusal = self->hub_.admit(*head);
                net::post(self->stream_.get_executor(), [self, head, refusal = std::move(refusal)]() mutable {
                    self->on_admitted(std::move(*head), std::move(refusal));
                });
            });
            return;
        }
        read_body();
    }

    void on_admitted(Request head, std::optional<Response> refusal) {
        if (closed_) return;
        if (refusal) {
            // The body was never asked for; it may still come, so the connection ends here.
            keep_alive_ = false;
            linger_ = true;
            return write(std::move(*refusal));
        }
        admitted_ = head.admitted;
        admitted_key_ = std::move(head.admitted_key);
        send_continue();
    }

    void send_continue() {
        head_ = "HTTP/1.1 100 Continue\r\n\r\n";
        body_.clear();
        sent_ = 0;
        continue_next_ = true;
        send_out();
    }

    // The body, a piece at a time: the time-out counts from the last byte received.
    void read_body() {
        if (parser_->is_done()) return on_request();
        arm(hub_.options.body_timeout);
        bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed_) return;
            if (ec == bhttp::error::body_limit) return self->reject_too_large();
            if (is_parse_error(ec)) return self->refuse(400);
            if (ec) return self->close();
            self->read_body();
        });
    }

    static Request to_request(const bhttp::request<bhttp::string_body>& msg) {
        Request r;
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
        return r;
    }

    void on_request() {
        disarm();
        auto msg = parser_->release();
        keep_alive_ = msg.keep_alive();
        version_ = msg.version();
        Request r = to_request(msg);
        r.body = std::move(msg.body());
        r.admitted = admitted_;
        r.admitted_key = std::move(admitted_key_);
        admitted_ = false;
        admitted_key_.reset();
        if (hub_.quick) {
            if (auto res = hub_.quick(r)) return write(std::move(*res));
        }
        run_app(std::move(r));
    }

    // A malformed or refused request: its status alone, and the connection ends.
    void refuse(unsigned status) {
        set_waiting(false);
        begin_request();
        keep_alive_ = false;
        linger_ = true;
        if (version_ == 0) version_ = 11;
        write(empty_response(status));
    }

    void reject_too_large() {
        set_waiting(false);
        begin_request();
        const auto& msg = parser_->get();
        keep_alive_ = false;
        linger_ = true;
        version_ = msg.version() == 0 ? 11 : msg.version();
        head_request_ = msg.method() == bhttp::verb::head;
        Request r = to_request(msg);
        r.body_too_large = true;
        run_app(std::move(r));
    }

    void run_app(Request r) {
        disarm();
        auto scope = std::make_shared<core::process::Scope>();
        scope_ = scope;
        {
            std::lock_guard lock(hub_.mutex);
            scope_pos_ = hub_.scopes.insert(hub_.scopes.end(), scope);
        }
        watch_client();
        hub_.pool.post([self = shared_from_this(), r = std::move(r), scope]() mutable {
            Response res;
            {
                core::process::ScopeBinding bind(scope);
                res = self->hub_.app(std::move(r));
            }
            // What the handler left behind; its answer's open file stays readable.
            scope->remove_temporaries();
            {
                std::lock_guard lock(self->hub_.mutex);
                self->hub_.scopes.erase(self->scope_pos_);
                self->hub_.changed.notify_all();
            }
            net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                self->scope_.reset();
                self->write(std::move(res));
            });
        });
    }

    // While a handler runs the connection is watched: a client that closes it (or resets it)
    // cancels the request's scope, so the children it started end now rather than after work
    // nobody will read. Bytes of a next request end the watch; the client is still there.
    void watch_client() {
        watching_ = true;
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->on_client_readable(ec);
        });
    }

    void on_client_readable(beast::error_code ec) {
        watching_ = false;
        if (ec || !scope_ || closed_) return;
        char byte = 0;
        const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_client();
        client_gone_ = true;
        scope_->cancel();
    }

    // ---- writing ----

    // Header names go out in lower case, as HTTP/2-era servers write them; the server writes
    // Content-Length and Connection itself.
    void fill_header(bhttp::response_header<>& msg, const Response& res, std::uint64_t body_length) {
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
        if (watching_) {
            beast::error_code ignored;
            stream_.socket().cancel(ignored);  // ends the watch
            watching_ = false;
        }
        if (closed_) return end_request();
        if (client_gone_) return close();
        if (hub_.stopping.load()) keep_alive_ = false;
        bool bodiless = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
        std::uint64_t length = 0;
        if (res.file) {
            file_ = std::move(*res.file);
            length = file_.length;
            body_.clear();
        } else {
            file_ = FileBody{};
            if (bodiless) res.body.clear();
            length = res.body.size();
            body_ = std::move(res.body);
        }
        bhttp::response_header<> head;
        fill_header(head, res, length);
        bhttp::fields::writer writer{head, head.version(), head.result_int()};
        head_ = beast::buffers_to_string(writer.get());
        if (head_request_) {
            // HEAD: the same header, no body.
            body_.clear();
            file_ = FileBody{};
        }
        sent_ = 0;
        continue_next_ = false;
        send_out();
    }

    // The header and an answer held in memory, then the file body if there is one. The header
    // goes out marked as having more to follow when a file comes after it, so the kernel fills
    // its packets with the first body bytes instead of sending the header on its own. What the
    // socket does not take now waits for writability, for at most the write time-out.
    void send_out() {
        arm(hub_.options.write_timeout);
        const int fd = stream_.socket().native_handle();
        const std::size_t total = head_.size() + body_.size();
        while (sent_ < total) {
            iovec parts[2];
            int count = 0;
            if (sent_ < head_.size()) {
                parts[count++] = {head_.data() + sent_, head_.size() - sent_};
                if (!body_.empty()) parts[count++] = {body_.data(), body_.size()};
            } else {
                const std::size_t at = sent_ - head_.size();
                parts[count++] = {body_.data() + at, body_.size() - at};
            }
            msghdr m{};
            m.msg_iov = parts;
            m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(count);
            const int flags = MSG_NOSIGNAL | (file_.length > 0 ? MSG_MORE : 0);
            const ssize_t n = ::sendmsg(fd, &m, flags);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
                    if (ec) return self->close();
                    self->send_out();
                });
                return;
            }
            return close();
        }
        head_.clear();
        body_.clear();
        if (continue_next_) {
            continue_next_ = false;
            return read_body();
        }
        send_file();
    }

    // The body after the header, from the file to the socket by the kernel (sendfile): as much
    // as the socket takes, then a wait until it takes more. With Content-Length set the body is
    // the bytes alone.
    void send_file() {
        auto& socket = stream_.socket();
        std::uint64_t this_turn = 0;
        if (file_.length > 0) arm(hub_.options.write_timeout);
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
        after_write();
    }

    void after_write() {
        disarm();
        end_request();
        ++served_;
        if (linger_) return linger();
        if (!keep_alive_ || hub_.stopping.load()) return close();
        read_header();
    }

    // After refusing a request whose bytes may still be arriving: no more is sent, and what comes
    // is read and dropped for a moment before the close, so the client reads the answer rather
    // than a reset that a close with unread bytes would send.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!linger_started_) {
            linger_started_ = true;
            arm(std::chrono::seconds(2));
        }
        stream_.socket().async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->closed_) return self->close();
            self->linger();
        });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        waiting_ = false;
        disarm();
        beast::error_code ignored;
        timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
        file_ = FileBody{};
        // A request whose handler still runs stays in flight until the handler returns.
        if (!scope_) end_request();
        if (scope_) scope_->cancel();
        {
            std::lock_guard lock(hub_.mutex);
            if (idle_pos_) {
                hub_.idle.erase(*idle_pos_);
                idle_pos_.reset();
            }
        }
    }

    beast::tcp_stream stream_;
    net::steady_timer timer_;
    Hub& hub_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    bool head_request_ = false;
    FileBody file_;
    std::string head_;  // the answer's header while it is being sent
    std::string body_;  // an answer held in memory, after the header
    std::size_t sent_ = 0;
    bool continue_next_ = false;  // after the 100 Continue, the body is read
    bool admitted_ = false;
    std::optional<ApiKeyAuth> admitted_key_;
    bool linger_ = false;  // the answer refuses the request: drain, then close
    bool linger_started_ = false;
    std::array<char, 4096> drain_{};
    std::uint64_t served_ = 0;

    Clock::time_point deadline_ = Clock::time_point::max();
    bool timer_waiting_ = false;
    std::uint64_t timer_gen_ = 0;

    bool closed_ = false;
    bool waiting_ = false;  // for a request (the cap may close it)
    bool in_request_ = false;
    bool watching_ = false;
    bool client_gone_ = false;
    std::shared_ptr<core::process::Scope> scope_;
    std::list<std::shared_ptr<core::process::Scope>>::iterator scope_pos_;
    std::optional<std::list<std::weak_ptr<Session>>::iterator> idle_pos_;  // under hub_.mutex
};

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t connection_cap(std::size_t limit) {
    const std::size_t reserve = std::max<std::size_t>(64, limit / 8);
    return limit > reserve + 16 ? limit - reserve : 16;
}

struct Server::Impl {
    Impl(App a, Options o, QuickApp q, Admit ad)
        : hub(std::move(a), o, std::move(q), std::move(ad),
              o.max_connections > 0 ? o.max_connections : connection_cap(descriptor_limit())),
          acceptor(ioc), retry(ioc) {}

    // Takes the connection that has waited longest for a request off the books and closes it on
    // its strand. False when every connection is in a request.
    bool close_longest_waiting() {
        std::shared_ptr<Session> victim;
        {
            std::lock_guard lock(hub.mutex);
            victim = Session::take_longest_waiting(hub);
        }
        if (!victim) return false;
        net::post(victim->executor(), [victim] { victim->close_if_waiting(); });
        return true;
    }

    void accept() {
        acceptor.async_accept(net::make_strand(next_loop()), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors: give one back at once, or try again shortly.
                if (close_longest_waiting()) return accept();
                spdlog::warn("[HTTP] accept failed: {}", ec.message());
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec) accept();
                });
                return;
            }
            bool full = false;
            {
                std::lock_guard lock(hub.mutex);
                full = hub.open >= hub.cap;
            }
            if (full && !close_longest_waiting()) {
                beast::error_code ignored;
                socket.close(ignored);  // every connection is in a request
                return accept();
            }
            {
                std::lock_guard lock(hub.mutex);
                ++hub.open;
            }
            // Not for children of requests (the process helper passes none on either).
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            std::make_shared<Session>(std::move(socket), hub)->start();
            accept();
        });
    }

    // The loop of the next connection: each I/O thread runs a loop of its own and the loops take
    // connections in turn, so a connection's handlers run on the thread that polls its socket
    // rather than being handed between threads through one shared queue.
    net::io_context& next_loop() {
        if (loops.empty()) return ioc;
        const std::size_t i = next++ % (loops.size() + 1);
        return i == 0 ? ioc : *loops[i - 1];
    }

    // Waits until `done` holds (checked under the hub's lock) or `until` has passed.
    template <typename Done>
    bool wait_until(Clock::time_point until, Done done) {
        std::unique_lock lock(hub.mutex);
        return hub.changed.wait_until(lock, until, done);
    }

    // The Hub outlives the io_context: handlers still queued there hold sessions.
    Hub hub;
    // The other I/O threads' loops, one each. They outlive the listener's loop, whose pending
    // accept holds a socket bound to one of them.
    std::vector<std::unique_ptr<net::io_context>> loops;
    // The listener's loop, run by the first I/O thread, which serves connections as well.
    net::io_context ioc;
    // Keep the other loops running while they have no connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::size_t next = 0;  // on the listener's loop only
    tcp::acceptor acceptor;
    net::steady_timer retry;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::exception_ptr failure;
};

Server::Server(App app, Options options, QuickApp quick, Admit admit)
    : impl_(std::make_unique<Impl>(std::move(app), options, std::move(quick), std::move(admit))) {}

Server::~Server() { stop(); }

void Server::bind(const SocketAddress& address) {
    beast::error_code ec;
    auto ip = net::ip::make_address(address.ip, ec);
    if (ec) throw Error(ec.message());
    tcp::endpoint endpoint(ip, address.port);
    auto& acc = impl_->acceptor;
    acc.open(endpoint.protocol(), ec);
    if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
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
    const std::size_t n = impl_->hub.options.io_threads == 0 ? 1 : impl_->hub.options.io_threads;
    for (std::size_t i = 1; i < n; ++i) {
        // One thread runs each loop: it needs no more than the locking a post from a handler's
        // worker requires.
        impl_->loops.push_back(std::make_unique<net::io_context>(1));
        impl_->keep_running.push_back(net::make_work_guard(*impl_->loops.back()));
    }
    impl_->accept();
    for (std::size_t i = 0; i < n; ++i) {
        net::io_context& loop = i == 0 ? impl_->ioc : *impl_->loops[i - 1];
        impl_->threads.emplace_back([impl = impl_.get(), &loop] {
            // sendfile has no MSG_NOSIGNAL: a client that leaves mid-body would raise SIGPIPE,
            // which ends the process. Blocked on this thread, the write fails with EPIPE instead.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            // Named so that an operator (and the tests) can count them in /proc.
            pthread_setname_np(pthread_self(), "http-io");
            try {
                loop.run();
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

bool Server::shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
    auto& hub = impl_->hub;
    hub.stopping.store(true);
    if (impl_->threads.empty()) {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
    } else {
        // The listener closes on an I/O thread, where its accept is pending.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        net::post(impl_->ioc, [impl = impl_.get(), closed] {
            beast::error_code ignored;
            impl->acceptor.close(ignored);
            impl->retry.cancel();
            closed->set_value();
        });
        done.wait_for(std::chrono::seconds(2));
    }
    while (impl_->close_longest_waiting()) {
    }
    if (impl_->wait_until(Clock::now() + grace, [&] { return hub.in_flight == 0; })) return true;
    std::vector<std::shared_ptr<core::process::Scope>> running;
    {
        std::lock_guard lock(hub.mutex);
        running.assign(hub.scopes.begin(), hub.scopes.end());
    }
    if (!running.empty()) {
        spdlog::info("[HTTP] Stopping: {} request(s) still running, their child processes are stopped",
                     running.size());
    }
    for (auto& scope : running) scope->cancel();
    const auto until = Clock::now() + kill_wait;
    const bool returned = impl_->wait_until(until, [&] { return hub.scopes.empty(); });
    if (!returned) {
        // Handlers that did not come back: what they made goes now, as the process ends.
        std::lock_guard lock(hub.mutex);
        for (auto& scope : hub.scopes) scope->remove_temporaries();
        return false;
    }
    // Their answers, for as long as the kill wait lasts.
    impl_->wait_until(until, [&] { return hub.in_flight == 0; });
    return true;
}

void Server::stop() {
    if (!impl_) return;
    impl_->hub.stopping.store(true);
    impl_->ioc.stop();
    impl_->keep_running.clear();
    for (auto& loop : impl_->loops) loop->stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
    // No I/O thread runs now, so the listener can be closed from here.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->hub.pool.stop();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->cv.notify_all();
}

std::size_t Server::open_connections() const {
    std::lock_guard lock(impl_->hub.mutex);
    return impl_->hub.open;
}

std::size_t Server::requests_in_flight() const {
    std::lock_guard lock(impl_->hub.mutex);
    return impl_->hub.in_flight;
}

std::size_t Server::max_connections() const { return impl_->hub.cap; }

}  // namespace quorvane::api::http
