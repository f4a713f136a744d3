// test-labels: server http
// What a client can hold of the server and what it is answered: time-outs for slow clients, the
// connection cap, malformed requests, HEAD, "Expect: 100-continue" behind the key check, and the
// children of a request killed when its client leaves or the server stops.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "api/http/errors.hpp"
#include "api/http/server.hpp"
#include "core/process/child.hpp"
#include "core/process/scope.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "support/test_routes.hpp"
#include "support/test_server.hpp"

namespace http = quorvane::api::http;
namespace net = boost::asio;
namespace process = quorvane::core::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::TestServer;
using Clock = std::chrono::steady_clock;

namespace {

// The four time-outs set in short_limits() share this value. It is four times the 100 ms gap used
// between trickled bytes, and 25 times shorter than the 10 s a test waits for a close.
constexpr auto kShort = 400ms;

// Returned by value, so a test may lengthen single limits before it builds its server. The cap
// test and the 100-continue test do so, to keep a time-out from closing a connection they still
// need.
TestServer::Options short_limits() {
    TestServer::Options o;
    o.extra_public = quorvane::testing::test_public_routes();
    o.extra_protected = quorvane::testing::test_protected_routes();
    o.http.workers = 8;
    o.http.header_timeout = kShort;
    o.http.body_timeout = kShort;
    o.http.write_timeout = kShort;
    o.http.idle_timeout = kShort;
    return o;
}

// One raw client connection.
class Conn {
public:
    // Connects in the constructor and throws if that fails, so a test never holds an unconnected
    // Conn. The io_context is never run: this class makes blocking calls only.
    explicit Conn(int port) : socket_(ioc_) {
        socket_.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    // False once the server has closed its side (the send fails).
    bool send(const std::string& bytes) {
        // The error_code overload turns a broken connection into a false result where the plain
        // one would throw. True means only that the local kernel took the bytes; the first send
        // after the server's close may still succeed, since the reset comes back later.
        boost::system::error_code ec;
        net::write(socket_, net::buffer(bytes), ec);
        return !ec;
    }
    // Reads what arrives until the server closes or `limit` passes; true when it closed.
    bool read_until_closed(std::chrono::milliseconds limit, std::string* out = nullptr) {
        const auto until = Clock::now() + limit;
        const int fd = socket_.native_handle();
        char buf[64 * 1024];
        while (Clock::now() < until) {
            // A hang-up or a socket error also wakes poll, though only POLLIN is asked for, and
            // the recv below then reports it.
            pollfd p{fd, POLLIN, 0};
            // Time passes between the loop's check and this line, so the rest may come out as 0 or
            // negative. A negative time-out would make poll wait without end, hence the floor of 1
            // ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // Zero (nothing arrived) and -1 (such as an interrupting signal) are handled alike:
            // the loop condition decides whether time is left for another try.
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;  // an orderly close or a reset
            if (out) out->append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }
    // The descriptor still belongs to socket_, so callers may poll, read or set options on it but
    // must not close it.
    int fd() { return socket_.native_handle(); }

private:
    // Must stay declared before socket_: the socket is built on this context and has to be
    // destroyed before it.
    net::io_context ioc_;
    net::ip::tcp::socket socket_;
};

// One server takes these clients in turn, so each connection has to be gone or harmless before the
// next step. The last client is the counter-check: slow in all, but within the limit between its
// bytes.
TEST(HttpServerLimits, SlowClientsAreClosedAfterTheirTimeOut) {
    TestServer srv(short_limits());
    struct Case {
        const char* what;
        std::string sent;
        // Sent a byte at a time, 100 ms apart, after `sent`; the header time counts from its start.
        std::string trickled;
    };
    // The first two cases never complete a header in time, the last two complete it and withhold
    // body bytes. The trickled field is over 40 bytes long and so needs more than 4 s, while each
    // gap stays at a quarter of the 400 ms limit: a time counted per byte would not run out, one
    // counted from the header's start does.
    const Case cases[] = {
        {"half a header", "GET /test/param/x HTTP/1.1\r\nHost: x\r\n", ""},
        {"a header trickled a byte at a time", "GET /test/param/x HTTP/1.1\r\n",
         "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n"},
        {"a header without its body", "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", ""},
        {"a body that stops", "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(srv.port());
        ASSERT_TRUE(conn.send(c.sent));
        for (char byte : c.trickled) {
            // A failed send means the server has already closed, which is the wanted result, so
            // the rest of the field is dropped and the close is confirmed below.
            if (!conn.send(std::string(1, byte))) break;
            std::this_thread::sleep_for(100ms);
        }
        std::string got;
        EXPECT_TRUE(conn.read_until_closed(10s, &got)) << "the connection stayed open";
        EXPECT_EQ(got.find("slept"), std::string::npos);
    }

    // A kept-alive connection that sends nothing more is closed after its idle time.
    Conn idle(srv.port());
    // No "Connection: close" here: HTTP/1.1 then keeps the connection open after the answer, and
    // the close seen next comes from the idle time.
    ASSERT_TRUE(idle.send("GET /test/param/first HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(idle.read_until_closed(10s, &answer)) << "the idle connection stayed open";
    // Checking the end of what was read also shows that the server closed without sending anything
    // after the answer.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;

    // A client that never reads a large answer: the server gives up on it. (What the kernel
    // still holds of the answer trickles out to such a small window for a long while, so the
    // server's own count tells.)
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    Conn stalled(srv.port());
    // Shrunk before the request goes out, so that the client's kernel can take in little of the 64
    // MiB and the server's sends soon come to a halt.
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.send("GET /test/file/" + std::to_string(kSize) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The idle connection was already closed by the server and those of the cases are gone, so the
    // stalled one is what keeps the count above zero. The client must not read here, as that would
    // let the answer move on.
    const auto until = Clock::now() + 10s;
    while (srv.server().open_connections() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(srv.server().open_connections(), 0u) << "the answer waited for a client that did not read";
    EXPECT_EQ(srv.server().requests_in_flight(), 0u);

    // A body whose bytes keep coming, each within the body time-out, is read whole even though
    // it takes longer in all.
    Conn steady(srv.port());
    // 14 bytes at 100 ms each take about 1.4 s, more than three times the 400 ms body limit, while
    // no single gap comes near it. A limit on the whole body would cut this request off.
    const std::string body = "abcdefghijklmn";
    ASSERT_TRUE(steady.send("POST /test/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    for (char byte : body) {
        ASSERT_TRUE(steady.send(std::string(1, byte)));
        std::this_thread::sleep_for(100ms);
    }
    std::string echoed;
    EXPECT_TRUE(steady.read_until_closed(10s, &echoed));
    EXPECT_TRUE(echoed.starts_with("HTTP/1.1 200 ")) << echoed;
    EXPECT_TRUE(echoed.ends_with("\r\n\r\n" + body)) << echoed;
}

TEST(HttpServerLimits, AtTheCapTheLongestWaitingConnectionMakesRoomForANewClient) {
    TestServer::Options o = short_limits();
    // With 60 s for header and idle time, no time-out can fire within the test, so a connection
    // that gets closed was closed to make room.
    o.http.header_timeout = 60s;
    o.http.idle_timeout = 60s;
    o.http.max_connections = 8;
    TestServer srv(std::move(o));
    // Held by pointer because a Conn contains an io_context, which can be neither copied nor
    // moved.
    std::vector<std::unique_ptr<Conn>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<Conn>(srv.port()));
        // The blank line that ends a header is left out, so the server goes on waiting for the
        // rest and the connection stays open without a request to run.
        ASSERT_TRUE(waiting.back()->send("GET /test/param/half HTTP/1.1\r\n"));
        std::this_thread::sleep_for(20ms);  // an order of arrival
    }
    // A connect succeeds as soon as the kernel has queued it, before the server accepts it.
    // Waiting for the server's own count makes sure the cap is really full when the ninth client
    // comes.
    const auto deadline = Clock::now() + 10s;
    while (srv.server().open_connections() < 8 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(srv.server().open_connections(), 8u);

    const auto started = Clock::now();
    EXPECT_EQ(srv.request("GET", "/test/param/new").body, "new");
    // Far below the 60 s time-outs: the new client was let in at once and did not wait for an old
    // connection to expire.
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_TRUE(waiting.front()->read_until_closed(5s)) << "the oldest waiting connection was kept";
    std::string none;
    // False means that 200 ms passed without a close, which is the wanted result for the
    // connection that arrived last.
    EXPECT_FALSE(waiting.back()->read_until_closed(200ms, &none)) << "the newest waiting connection was closed";
    EXPECT_LE(srv.server().open_connections(), 8u);
}

TEST(HttpServerLimits, TheCapLeavesDescriptorsForTheRestOfTheProcess) {
    // The expected caps leave 64 of 256, 128 of 1024 and 4 of 20, so the reserve grows with the
    // limit but a very small limit still yields a usable cap.
    EXPECT_EQ(http::connection_cap(256), 192u);
    EXPECT_EQ(http::connection_cap(1024), 896u);
    EXPECT_EQ(http::connection_cap(20), 16u);
}

// Sends `bytes` and reads until the server closes.
std::string exchange(int port, const std::string& bytes) {
    Conn conn(port);
    // The result is ignored on purpose: the server may refuse an oversized header and close before
    // it has taken all the bytes. What counts is the answer read below.
    conn.send(bytes);
    std::string out;
    EXPECT_TRUE(conn.read_until_closed(10s, &out)) << "the connection stayed open";
    return out;
}

// None of the malformed requests asks for a close, so the "connection: close" in the answer is the
// server's own decision: after a request it could not parse or frame, it cannot tell where the
// next one starts.
TEST(HttpServerLimits, MalformedRequestsAreAnsweredAndClosed) {
    TestServer srv(short_limits());
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
    };
    const std::string big_field(20 * 1024, 'b');
    // The sizes pick the status. A 20 KiB field gives 431, a 10 KiB target 414, and a 40 KiB
    // target is still 414 although it also breaks the limit for the whole header. For "gzip,
    // chunked" the body is well framed, yet the coding before it is refused.
    const Case cases[] = {
        {"a request line with a word too many", "GET /test/param/x HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},
        {"a method that is no token", "G(T /test/param/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a field without a colon", "GET /test/param/x HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"a header over the limit", "GET /test/param/x HTTP/1.1\r\nHost: x\r\nX-Big: " + big_field + "\r\n\r\n", 431},
        {"a target over the limit", "GET /test/param/" + std::string(10 * 1024, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         414},
        {"a target over the whole header's limit",
         "GET /test/param/" + std::string(40 * 1024, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"a transfer coding other than chunked",
         "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
        {"a coding before chunked",
         "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = exchange(srv.port(), c.request);
        // The space after the number belongs to the status line, so the code is matched in full.
        EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << out.substr(0, 200);
        EXPECT_NE(out.find("connection: close"), std::string::npos) << out.substr(0, 200);
    }
    // Chunked alone is read as before.
    const std::string chunked = exchange(
        srv.port(), "POST /test/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 ")) << chunked;
    // The chunk "3, abc" and the closing zero chunk are taken apart by the server: the echo holds
    // the three bytes and none of the framing.
    EXPECT_TRUE(chunked.ends_with("\r\n\r\nabc")) << chunked;
}

TEST(HttpServerLimits, HeadIsAnsweredForGetRoutesWithTheHeaderAlone) {
    TestServer srv(short_limits());
    // Two HEADs and a GET on one connection: were a body sent after a HEAD's header, the next
    // answer would not start where it does.
    const std::string out = exchange(srv.port(),
                                     "HEAD /test/param/abc HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "HEAD /test/file/1000 HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /test/param/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The answers come back to back, so they are cut apart at their status lines. The search
    // starts at 1 to step over the first one at position 0.
    const auto second = out.find("HTTP/1.1", 1);
    const auto third = out.find("HTTP/1.1", second + 1);
    ASSERT_NE(third, std::string::npos) << out;
    const std::string head1 = out.substr(0, second);
    const std::string head2 = out.substr(second, third - second);
    EXPECT_TRUE(head1.starts_with("HTTP/1.1 200 ")) << head1;
    // The length is that of the body a GET would have sent, here the 3 bytes of "abc", while the
    // answer itself ends at the blank line. The file route is held to the same with 1000.
    EXPECT_NE(head1.find("content-length: 3\r\n"), std::string::npos) << head1;
    EXPECT_TRUE(head1.ends_with("\r\n\r\n")) << head1;
    EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 ")) << head2;
    EXPECT_NE(head2.find("content-length: 1000\r\n"), std::string::npos) << head2;
    EXPECT_TRUE(head2.ends_with("\r\n\r\n")) << head2;
    EXPECT_TRUE(out.ends_with("\r\n\r\nafter")) << out;
    // A route without GET still refuses HEAD.
    EXPECT_EQ(srv.request("HEAD", "/test/echo").status, 405u);
    // The list names HEAD beside GET, in line with HEAD being answered wherever GET is.
    EXPECT_EQ(srv.request("POST", "/test/param/x").header("allow"), "GET,HEAD");
}

TEST(HttpServerLimits, ContinueIsSentOnlyOnceTheKeyLayerLetTheRequestThrough) {
    // Shared between the test and the layer, which runs on the server's threads; hence the shared
    // pointer and the atomic.
    auto judged = std::make_shared<std::atomic<int>>(0);
    TestServer::Options o = short_limits();
    // Long enough that neither time-out ends an exchange while the test waits for the 100 or has
    // yet to send the body.
    o.http.header_timeout = 10s;
    o.http.body_timeout = 10s;
    o.key_layer = [judged](http::RequestContext& ctx, const http::Next& next) {
        ++*judged;
        // Returning without calling next ends the request here, so the protected route never sees
        // a refused key.
        if (ctx.headers().get("X-API-Key") != "good") return http::empty_response(401);
        return next(ctx);
    };
    TestServer srv(std::move(o));
    // The header is left open: each part adds its own key and the closing blank line. The declared
    // length of 5 fits the "hello" sent later.
    const std::string head = "GET /test/protected HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                             "Expect: 100-continue\r\n";

    // A refused key: the answer comes without a 100 and without the body having been sent.
    {
        Conn conn(srv.port());
        ASSERT_TRUE(conn.send(head + "X-API-Key: bad\r\n\r\n"));
        std::string out;
        // Reading up to the close means `out` holds all the server sent, so the missing 100 is
        // shown for the whole exchange and not just for its start.
        EXPECT_TRUE(conn.read_until_closed(10s, &out));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 401 ")) << out;
        EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    }
    EXPECT_EQ(judged->load(), 1);

    // An accepted key: 100, then the body, then the answer, the key judged once.
    Conn conn(srv.port());
    ASSERT_TRUE(conn.send(head + "X-API-Key: good\r\nConnection: close\r\n\r\n"));
    std::string first;
    const int fd = conn.fd();
    pollfd p{fd, POLLIN, 0};
    // read_until_closed cannot be used yet: the server keeps the connection open until it gets the
    // body, which the test sends only after the 100. A single poll and read fetch the interim
    // answer alone.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    first.assign(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send("hello"));
    std::string rest;
    EXPECT_TRUE(conn.read_until_closed(10s, &rest));
    // The 100 was already taken by the first read, so the remainder starts with the final status
    // line.
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << rest;
    // One call for the bad key and one for the good. A layer run again once the body had arrived
    // would make it 3.
    EXPECT_EQ(judged->load(), 2);
}

// ---- the children of a request ----

// A bare server whose one answer runs `sleep 60` as a request would run ffmpeg, in a temporary
// directory it tracks and leaves behind.
struct ChildServer {
    explicit ChildServer(fs::path tmp) : tmp_root(std::move(tmp)) {
        // The handler captures `this`, so a ChildServer must stay where it was built and outlive
        // the requests it serves.
        server = std::make_unique<http::Server>(
            [this](http::Request) {
                const fs::path dir = tmp_root / ("req-" + std::to_string(++made));
                fs::create_directories(dir);
                // The handler never deletes the directory. When a test finds tmp_root empty, the
                // removal came from this tracking.
                process::track_temporary(dir);
                process::Command cmd{.argv = {"sleep", "60"}};
                // Called while run() is still blocked on the child, which is how the test learns
                // the pid in time to watch it.
                cmd.on_start = [this](pid_t pid) { child = pid; };
                // Returns when the child has ended. Left alone that takes 60 s, so an early return
                // with `killed` set tells that the server ended it.
                auto r = process::run(cmd);
                return http::text_response(200, r.killed ? "killed" : "ended");
            },
            http::Server::Options{.io_threads = 2, .workers = 4});
        // Port 0 lets the system pick a free one, which the tests then ask for with local_port().
        server->bind({"127.0.0.1", 0, false});
        server->start();
    }
    // Stops the server while the members its handler uses still exist.
    ~ChildServer() { server->stop(); }

    bool child_running() const {
        const pid_t pid = child.load();
        // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that
        // nobody has waited for still counts, so false means it was reaped as well. The check for
        // pid > 0 matters because kill(0, ...) addresses the caller's whole process group.
        return pid > 0 && ::kill(pid, 0) == 0;
    }
    // Gives up after 10 s and returns the state at that moment, so callers assert on the result.
    bool wait_child_started() const {
        const auto until = Clock::now() + 10s;
        while (!child_running() && Clock::now() < until) std::this_thread::sleep_for(10ms);
        return child_running();
    }

    fs::path tmp_root;
    std::atomic<int> made{0};
    std::atomic<pid_t> child{0};
    // Declared last so that it is destroyed first, before the path and the counters that its
    // handler reads and writes.
    std::unique_ptr<http::Server> server;
};

bool empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

TEST(HttpServerLimits, AClientThatLeavesEndsTheChildrenOfItsRequest) {
    quorvane::testing::TempDir tmp;
    ChildServer srv(tmp.path());
    {
        // The inner scope is the client's lifetime: leaving it closes the socket. The child has to
        // be running by then, or there would be nothing to kill.
        Conn conn(srv.server->local_port());
        ASSERT_TRUE(conn.send("GET /run HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(srv.wait_child_started());
    }  // the client leaves
    // The child would sleep for 60 s, so an end within 2 s cannot be its own.
    const auto left = Clock::now();
    while (srv.child_running() && Clock::now() - left < 2s) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(srv.child_running()) << "the child outlived its client by 2 s";
    // The directory may go a little later than the child, so it is waited for separately.
    const auto until = Clock::now() + 5s;
    while (!empty_dir(tmp.path()) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(empty_dir(tmp.path())) << "the request's temporary directory stayed";
}

TEST(HttpServerLimits, ShutdownKillsTheChildrenOfRequestsAfterTheGrace) {
    quorvane::testing::TempDir tmp;
    ChildServer srv(tmp.path());
    // The client runs on its own thread, since its answer comes only once the shutdown below has
    // ended the child.
    auto reply = std::async(std::launch::async, [&] {
        std::string out;
        Conn conn(srv.server->local_port());
        conn.send("GET /run HTTP/1.1\r\nHost: x\r\n\r\n");
        conn.read_until_closed(30s, &out);
        return out;
    });
    ASSERT_TRUE(srv.wait_child_started());
    const int port = srv.server->local_port();
    const auto started = Clock::now();
    // `sleep 60` cannot finish by itself in either of the two times, so a prompt return needs the
    // child to be killed.
    EXPECT_TRUE(srv.server->shutdown(300ms, 5s));
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_FALSE(srv.child_running());
    // Checked without a waiting loop: the child and its directory must be gone by the time
    // shutdown returns.
    EXPECT_TRUE(empty_dir(tmp.path()));
    const std::string out = reply.get();
    // The request is not dropped: its handler gets to return after the kill, and the client still
    // receives the full answer, marked as the last on its connection.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
    EXPECT_TRUE(out.ends_with("killed")) << out;
    EXPECT_NE(out.find("connection: close"), std::string::npos) << out;
    // Nothing is accepted any more.
    EXPECT_FALSE(quorvane::testing::loopback_accepts(port));
}

}  // namespace
