// test-labels: server
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "core/db/pool.hpp"
#include "core/http/client.hpp"
#include "core/process/child.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace http = quorvane::api::http;
namespace db = quorvane::core::db;
namespace chttp = quorvane::core::http;
namespace process = quorvane::core::process;
using quorvane::testing::TestServer;

namespace {

// A loopback port that takes connections into its backlog but never answers, and one nothing
// listens on.
struct Peers {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor silent{ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    int closed_port = [this] {
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return static_cast<int>(a.local_endpoint().port());
    }();
    int silent_port() const { return silent.local_endpoint().port(); }
};

void call(int port) {
    chttp::Client client(chttp::Client::Options{std::chrono::seconds(5), std::chrono::milliseconds(300)});
    client.get("http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x?key=k");
}

// The failures a handler may let out, by name.
std::map<std::string, std::function<void()>> failures(const Peers& peers) {
    return {
        {"not-found", [] { throw http::NotFound("no such file"); }},
        {"bare-400", [] { throw http::HttpError(400); }},
        {"pool-timeout", [] { throw db::PoolTimeoutError("every connection stayed busy"); }},
        {"peer-timeout", [&] { call(peers.silent_port()); }},
        {"peer-refused", [&] { call(peers.closed_port); }},
        {"peer-invalid", [] { throw chttp::TransportError(chttp::TransportFailure::InvalidRequest, "bad URL"); }},
        {"unique", [] { throw db::DatabaseError("duplicate key value", "23505"); }},
        {"foreign-key", [] { throw db::DatabaseError("violates foreign key", "23503"); }},
        {"no-state", [] { throw db::DatabaseError("lost"); }},
        {"spawn", [] { throw process::SpawnError(ENOENT, "cannot start python3"); }},
        {"plain", [] { throw quorvane::Error("broken"); }},
        {"std", [] { throw std::runtime_error("broken"); }},
    };
}

// GET /raise/:kind/:wrap throws the named failure, with context added as `wrap` says: "none",
// "typed" (with_context, which rethrows the same type) or "plain" (Error::with_context, which
// gives a plain Error made from it), twice over for "twice".
TestServer::Options raising(const Peers& peers) {
    TestServer::Options o;
    o.extra_public = {http::get("/raise/:kind/:wrap", [&peers](http::RequestContext& ctx) -> http::Response {
        auto kind = http::path_param<std::string>(ctx, "kind");
        auto wrap = http::path_param<std::string>(ctx, "wrap");
        auto fail = failures(peers).at(kind);
        if (wrap == "none") fail();
        if (wrap == "typed") quorvane::with_context("Failed to load the file", fail);
        try {
            quorvane::with_context("inner", fail);
        } catch (const quorvane::Error& e) {
            auto outer = e.with_context("Failed to load the file");
            if (wrap == "twice") throw outer.with_context("Request failed");
            throw outer;
        }
        return http::empty_response(200);
    })};
    return o;
}

TEST(ResponseForException, AnswersFromTheTypedErrorWhateverContextItGathered) {
    struct Case {
        std::string kind;
        unsigned status;
        std::string body;
    };
    const Case kCases[] = {
        {"not-found", 404, "no such file"},
        {"bare-400", 400, ""},
        {"pool-timeout", 503, ""},
        {"peer-timeout", 504, ""},
        {"peer-refused", 503, ""},
        {"peer-invalid", 500, ""},
        {"unique", 409, ""},
        {"foreign-key", 500, ""},
        {"no-state", 500, ""},
        {"spawn", 503, ""},
        {"plain", 500, ""},
        {"std", 500, ""},
    };
    Peers peers;
    TestServer server(raising(peers));
    quorvane::testing::LogCapture log;
    for (const auto& c : kCases) {
        for (const std::string wrap : {"none", "typed", "plain", "twice"}) {
            SCOPED_TRACE(c.kind + " " + wrap);
            auto reply = server.request("GET", "/raise/" + c.kind + "/" + wrap + "?api_key=qsys_secretquery",
                                        {{"Authorization", "Bearer qsys_secretheader"}});
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.body);
        }
    }
    bool logged_conflict = false;
    for (const auto& e : log.entries()) {
        EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
        logged_conflict = logged_conflict ||
                          e.message.find("GET /raise/unique/twice answered 409: Request failed: "
                                         "Failed to load the file: inner: duplicate key value") !=
                              std::string::npos;
    }
    EXPECT_TRUE(logged_conflict);
}

TEST(HttpError, KeepsItsTypeStatusAndBodyThroughContext) {
    try {
        quorvane::with_context("Reading the request", [] { throw http::BadRequest("missing field `x`"); });
        FAIL() << "nothing thrown";
    } catch (const http::BadRequest& e) {
        EXPECT_EQ(e.status(), 400u);
        EXPECT_EQ(e.body(), "missing field `x`");
        EXPECT_STREQ(e.what(), "Reading the request: HTTP 400: missing field `x`");
        auto plain = e.with_context("outer");
        auto* found = quorvane::find_error<http::HttpError>(plain);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->status(), 400u);
        EXPECT_NE(quorvane::find_error<http::BadRequest>(plain), nullptr);
    }
}

}  // namespace
