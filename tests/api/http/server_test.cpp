// test-labels: server
#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "api/http/server.hpp"
#include "support/log_capture.hpp"
#include "support/test_routes.hpp"
#include "support/test_server.hpp"

namespace http = quorvane::api::http;
using quorvane::testing::HttpReply;
using quorvane::testing::TestServer;

namespace {

// Leaves the time-outs and the connection cap at the server's defaults and sets just the number of
// workers, which some tests rely on.
TestServer::Options with_test_routes(std::size_t workers = 8) {
    TestServer::Options o;
    o.extra_public = quorvane::testing::test_public_routes();
    o.extra_protected = quorvane::testing::test_protected_routes();
    o.http.workers = workers;
    return o;
}

// The byte at file position i is i % 251, so the content of a range can be computed without the
// whole file. As 251 is prime, the pattern does not line up with blocks of a power of two:
// position 4096 holds 80 and not 0, so a block that is lost, repeated or swapped shows up.
std::string pattern_bytes(std::size_t from, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
    return s;
}

// Sends raw bytes and reads until the server closes the connection.
std::string raw_exchange(int port, const std::string& bytes) {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // Everything is sent before the first read. A failure here throws, unlike in the reading loop
    // below.
    net::write(s, net::buffer(bytes));
    std::string out;
    boost::system::error_code ec;
    char buf[8192];
    while (true) {
        // There is no deadline, so the request must be one after which the server closes, by
        // "Connection: close" or by an error answer.
        std::size_t n = s.read_some(net::buffer(buf), ec);
        // Appended before `ec` is looked at, so nothing read is lost. An orderly end and a reset
        // both finish the loop.
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

TEST(HttpServer, NoRouteAndPreflightOverTheWire) {
    TestServer srv(with_test_routes());
    // The made-up key changes nothing: an unknown path is answered with 404 and not 401.
    HttpReply nope = srv.request("GET", "/nope", {{"X-API-Key", "whatever"}});
    EXPECT_EQ(nope.status, 404u);
    EXPECT_EQ(nope.body, "");
    EXPECT_EQ(nope.header("access-control-allow-origin"), "*");
    // A browser sends a preflight without the key, so it has to be answered before any key is
    // asked for.
    HttpReply pre = srv.request("OPTIONS", "/api/v1/jobs", {{"Origin", "http://ui"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
    HttpReply prot = srv.request("GET", "/test/protected");
    EXPECT_EQ(prot.status, 401u);
    EXPECT_EQ(prot.body, "");
    // The encoded slash does not split the path: "a%2Fb" is matched as one segment and decoded
    // afterwards.
    EXPECT_EQ(srv.request("GET", "/test/param/a%2Fb").body, "a/b");
}

TEST(HttpServer, AnotherRequestAnswersWhileAllWorkersButOneSleep) {
    constexpr std::size_t kWorkers = 4;
    TestServer srv(with_test_routes(kWorkers));
    // Declared after the server on purpose: a future from std::async waits for its task when
    // destroyed, so the requests are over before the server goes away, even if a check fails
    // early.
    std::vector<std::future<HttpReply>> sleepers;
    // Runs for i = 0, 1 and 2, so three of the four workers sleep and one stays free.
    for (std::size_t i = 0; i + 1 < kWorkers; ++i) {
        sleepers.push_back(std::async(std::launch::async, [&] { return srv.request("GET", "/test/sleep/4000"); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them reach their workers
    auto start = std::chrono::steady_clock::now();
    HttpReply quick = srv.request("GET", "/test/items/latest");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(quick.body, "latest");
    // The sleepers started about 300 ms earlier and sleep for 4 s, so they wake some 3.7 s after
    // `start`. An answer within 3 s cannot have waited for one of them.
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the free worker did not answer before the sleepers woke";
    for (auto& f : sleepers) EXPECT_EQ(f.get().body, "slept");
}

TEST(HttpServer, FileBodiesArriveWholeAndInRanges) {
    TestServer srv(with_test_routes());
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // 100003 is no multiple of 4096 (24 blocks and 1699 bytes), so the last piece is a partial
    // one. In the clamped case 100 bytes are asked for from position 8 of 10, and 2 are left.
    const Case kCases[] = {
        {"/test/file/0", 200, ""},
        {"/test/file/4096", 200, pattern_bytes(0, 4096)},
        {"/test/file/100003", 200, pattern_bytes(0, 100003)},
        {"/test/file/100003?offset=5000&length=9000", 206, pattern_bytes(5000, 9000)},
        {"/test/file/10?offset=8&length=100", 206, pattern_bytes(8, 2)},  // clamped to the file
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        HttpReply r = srv.request("GET", c.target);
        EXPECT_EQ(r.status, c.status);
        // For a range this is the length of the part sent, not of the file.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.body.size(), c.body.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print the bodies, which run up
        // to 100 kB of binary data; the size check above gives the first hint.
        EXPECT_TRUE(r.body == c.body);
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer srv(with_test_routes());
    // The three requests go out in one write, so the server must keep the bytes it has read beyond
    // the first. Only the last asks for a close, which is what ends raw_exchange.
    std::string out = raw_exchange(srv.port(),
                                   "GET /test/file/5000 HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /test/param/one HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /test/param/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find(pattern_bytes(0, 5000)), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\none"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\r\n\r\ntwo")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

// Unlike the test above, this client waits for each answer before it sends the next request, so an
// answer that is held back costs measurable time.
TEST(HttpServer, FileAnswersOnAKeptAliveConnectionArriveWholeAndAtOnce) {
    TestServer srv(with_test_routes());
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())});
    // The answers are compared byte for byte, so the order and the lower case of these fields are
    // part of what is checked.
    const std::string kFields = "content-type: application/octet-stream\r\naccess-control-allow-origin: *\r\n";
    struct Case {
        std::string request;
        std::string answer;  // every byte, header and body
    };
    // The edges of a range: an offset equal to the file's size gives a 206 with no bytes, not an
    // error. The HTTP/1.0 client has to ask for keep-alive, and its answer names it; the 1.1
    // answers carry no connection field.
    const Case kCases[] = {
        // Nothing follows an empty body's header, so nothing may hold it back.
        {"GET /test/file/0 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + kFields + "content-length: 0\r\n\r\n"},
        {"GET /test/file/10?offset=3&length=4 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\n" + kFields + "content-length: 4\r\n\r\n" + pattern_bytes(3, 4)},
        {"GET /test/file/10?offset=10 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\n" + kFields + "content-length: 0\r\n\r\n"},
        {"GET /test/file/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + kFields + "content-length: 3\r\nconnection: keep-alive\r\n\r\n" + pattern_bytes(0, 3)},
    };
    // Ten rounds: a header held back until the kernel gives up waiting for more (a fifth of a
    // second each time) would add up to seconds; answered at once they take milliseconds.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.request);
            net::write(s, net::buffer(c.request));
            // The connection stays open: the answer must come without the server closing it.
            std::string got;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // With the connection left open there is no end to read up to, so the expected length
            // tells when to stop.
            while (got.size() < c.answer.size() && std::chrono::steady_clock::now() < deadline) {
                pollfd p{s.native_handle(), POLLIN, 0};
                // Waiting in steps of 100 ms keeps read_some from blocking for good when an answer
                // falls short, so the deadline can take effect.
                if (::poll(&p, 1, 100) <= 0) continue;
                char buf[4096];
                boost::system::error_code ec;
                std::size_t n = s.read_some(net::buffer(buf), ec);
                got.append(buf, n);
                if (ec) break;
            }
            // Must stop the test: bytes missing or left over here would shift into the next
            // answer. Surplus bytes that came with the last read make it fail too.
            ASSERT_EQ(got, c.answer);
        }
    }
    // Two of the four answers have no body. Were just those held back for 0.2 s each, ten rounds
    // would take 4 s, twice this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(HttpServer, AFileBodyLargerThanTheSocketBuffersReachesASlowReaderWhole) {
    TestServer srv(with_test_routes());
    namespace net = boost::asio;
    constexpr std::size_t kSize = 24 * 1024 * 1024;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())});
    // The second request is already waiting while the large body is being sent. Its answer shows
    // where the server thinks the first one ended.
    net::write(s, net::buffer(std::string("GET /test/file/") + std::to_string(kSize) +
                              " HTTP/1.1\r\nHost: x\r\n\r\nGET /test/param/after HTTP/1.1\r\nHost: x\r\n"
                              "Connection: close\r\n\r\n"));
    // The server fills the socket long before the reader starts, and waits for it to drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string out;
    boost::system::error_code ec;
    std::vector<char> buf(64 * 1024);
    while (!ec) {
        std::size_t n = s.read_some(net::buffer(buf), ec);
        out.append(buf.data(), n);
    }
    // The first blank line ends the header, so the body starts 4 bytes after it.
    const auto body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_NE(out.substr(0, body_at).find("content-length: " + std::to_string(kSize)), std::string::npos);
    // Guards the lines below: substr throws when its start lies past the end of a shortened
    // answer.
    ASSERT_GE(out.size(), body_at + 4 + kSize);
    EXPECT_TRUE(out.compare(body_at + 4, kSize, pattern_bytes(0, kSize)) == 0);
    // The next answer on the connection follows the body directly.
    EXPECT_TRUE(out.substr(body_at + 4 + kSize).starts_with("HTTP/1.1 200 ")) << out.substr(body_at + 4 + kSize, 200);
    EXPECT_TRUE(out.ends_with("\r\n\r\nafter"));
}

TEST(HttpServer, AClientThatLeavesMidBodyLeavesTheServerServing) {
    TestServer srv(with_test_routes());
    namespace net = boost::asio;
    // Ten rounds against eight workers: if a client's leaving cost the server a worker each time,
    // none would be left for the request at the end.
    for (int round = 0; round < 10; ++round) {
        net::io_context ioc;
        net::ip::tcp::socket s(ioc);
        s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())});
        net::write(s, net::buffer(std::string("GET /test/file/24000000 HTTP/1.1\r\nHost: x\r\n\r\n")));
        char first[1024];
        // Waiting for the first bytes makes sure the answer is under way when the client goes.
        s.read_some(net::buffer(first));
        // A reset rather than an orderly close: the server's next send fails at once.
        s.set_option(net::socket_base::linger(true, 0));
        s.close();
        // Gives the server time to run into the failed send before the next client connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(srv.request("GET", "/test/param/still").body, "still");
}

TEST(HttpServer, BodiesOverTheLimitAre413) {
    TestServer srv(with_test_routes());
    // Only the header goes out: the server refuses from the declared length and closes.
    std::string out = raw_exchange(srv.port(), "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                   std::to_string(http::kMaxBodyBytes + 1) + "\r\n\r\n");
    // The declared length is a single byte over the limit, and the 413 arrives although no byte of
    // a body was sent.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 413 ")) << out;
    EXPECT_NE(out.find("content-type: text/plain; charset=utf-8"), std::string::npos) << out;
    EXPECT_NE(out.find("access-control-allow-origin: *"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("length limit exceeded")) << out;
    // A chunked body learns it only while reading.
    std::string chunk(64 * 1024, 'z');
    std::string chunked = "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // "10000" is hexadecimal for the 65536 bytes of a chunk. Since the loop still runs when `sent`
    // equals the limit, the total always ends above it, by one chunk at most. The closing zero
    // chunk is left out, so the refusal cannot depend on having seen the body's end.
    for (std::size_t sent = 0; sent <= http::kMaxBodyBytes; sent += chunk.size()) {
        chunked += "10000\r\n" + chunk + "\r\n";
    }
    EXPECT_TRUE(raw_exchange(srv.port(), chunked).starts_with("HTTP/1.1 413 "));
    // Exactly the limit is still accepted, which pins the boundary between this and the first
    // request.
    std::string fits(http::kMaxBodyBytes, 'y');
    EXPECT_EQ(srv.request("POST", "/test/echo", {}, fits).body.size(), fits.size());
}

TEST(HttpServer, AnswersExpectContinue) {
    TestServer srv(with_test_routes());
    // The body goes out together with the header, without waiting for the 100. The interim answer
    // is still sent first, and the body that came early is not lost.
    std::string out = raw_exchange(srv.port(),
                                   "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                   "Expect: 100-continue\r\nConnection: close\r\n\r\nhello");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nhello")) << out;
}

TEST(HttpServer, ThrowingHandlerIs500AndTheLogHoldsNoQueryOrHeader) {
    // Created before the server, so that entries from its whole lifetime are captured.
    quorvane::testing::LogCapture log;
    TestServer srv(with_test_routes());
    // Both made-up keys contain "secret", so one search over the log covers the query and the
    // header.
    HttpReply r = srv.request("GET", "/test/throw?api_key=qsys_secretquery",
                              {{"Authorization", "Bearer qsys_secretheader"}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    bool logged = false;
    for (const auto& e : log.entries()) {
        // The expected entry names the method and the path without the query, followed by the text
        // of the exception. The search for "secret" goes over all entries, not just this one.
        logged = logged || e.message.find("GET /test/throw failed: test handler failed") != std::string::npos;
        EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    }
    EXPECT_TRUE(logged);
    // The server goes on answering.
    EXPECT_EQ(srv.request("GET", "/test/items/latest").status, 200u);
}

TEST(SocketAddress, OnlyNumericAddressesParse) {
    struct Case {
        std::string text;
        bool ok;
        std::string shown;
    };
    // IPv6 needs its brackets, because "::1:3002" can itself be read as an address without a port,
    // and IPv4 must not have them. "127.1" is a shorthand that some parsers expand, "localhost"
    // would need a lookup, and 65536 is one above the highest port.
    const Case kCases[] = {
        {"127.0.0.1:3002", true, "127.0.0.1:3002"},
        {"0.0.0.0:0", true, "0.0.0.0:0"},
        {"[::1]:3002", true, "[::1]:3002"},
        {"[fe80::1]:80", true, "[fe80::1]:80"},
        {"::1:3002", false, ""},
        {"localhost:3002", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:", false, ""},
        {"127.0.0.1", false, ""},
        {"127.1:80", false, ""},
        {"[127.0.0.1]:80", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto a = http::parse_socket_address(c.text);
        EXPECT_EQ(a.has_value(), c.ok);
        // A refused text has no value to print, so `shown` matters only for accepted ones. There
        // the address must come back as it was written, brackets included.
        if (a) {
            EXPECT_EQ(a->to_string(), c.shown);
        }
    }
}

}  // namespace
