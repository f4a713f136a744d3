// test-labels: api server
// What the public routes answer when the database fails: the database client's text of a
// failed connection names host, port and user, so no answer carries it, while the log keeps it.
#include "api/server/client_errors.hpp"

#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/llm_qdrant_standins.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_relay.hpp"

namespace db = quorvane::core::db;
namespace server = quorvane::api::server;
namespace t = quorvane::testing;
using nlohmann::json;

namespace {

// This dashless id goes into the one videos row that before_serving inserts and into the request
// targets, so routes asking for it would find a video if the database answered.
const std::string kUuid = "0123456789abcdef0123456789abcdef";
const std::string kIdentity = "0123abcd-ef45-6789-abcd-ef0123456789";

TEST(ClientErrorText, AFailedConnectionIsNamedWithoutItsText) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        std::string expected;
    };
    // Each callable must throw: the handler keeps the exception with its dynamic type, so one
    // table can hold several types. A callable that returned normally would yield a null pointer,
    // which must not reach rethrow_exception below.
    auto thrown = [](auto make) {
        try {
            make();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    const Case kCases[] = {
        // A URL libpq cannot parse echoes part of it, with no "connection to server" to tell.
        {"a connection string that does not parse",
         thrown([] { throw db::ConnectionError("missing \"=\" after \"postgres:secret@db\" in connection info string"); }),
         "connection to the database failed"},
        {"a connection lost under context",
         thrown([] {
             // The inner text lacks the phrase "connection to server", so wording alone would not
             // give this error away. The case checks that added context does not hide what kind of
             // failure it was.
             quorvane::with_context("Failed to list files", [] {
                 throw db::ConnectionError("server closed the connection unexpectedly");
             });
         }),
         "connection to the database failed"},
        {"a statement's error keeps its text",
         thrown([] { throw db::DatabaseError("ERROR:  relation \"videos\" does not exist", "42P01"); }),
         "ERROR:  relation \"videos\" does not exist"},
        {"libpq's connection text without the type",
         thrown([] { throw std::runtime_error("connection to server at \"10.1.2.3\", port 5432 failed"); }),
         "connection to the database failed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            // Only connection failures are replaced by the fixed sentence. The 42P01 statement
            // error must come back word for word, while the plain runtime_error is caught by its
            // text, since its type says nothing.
            EXPECT_EQ(server::client_error_text(e), c.expected);
            // Capturing starts after the first call, so the single entry counted below comes from
            // logged_client_error_text alone.
            t::LogCapture log;
            EXPECT_EQ(server::logged_client_error_text("where", e), c.expected);
            // This must be an ASSERT, because the next line indexes entry 0.
            ASSERT_EQ(log.entries().size(), 1u);
            EXPECT_EQ(log.entries()[0].message, std::string("where: ") + e.what());
        }
    }
}

// The real router with every handler's store behind a relay, which the test stops: the database
// goes away under a running server.
class DatabaseGone : public t::WithLlmAndQdrant<t::ApiRoutesFixture> {
protected:
    // Replaces state_ with a copy whose store handles lead through the relay. schema_ keeps its
    // direct URL, so the test's own SQL does not depend on the relay.
    void before_serving() override {
        relayed_ = t::relay_database_url(schema_->url());
        std::smatch user;
        ASSERT_TRUE(std::regex_search(schema_->url(), user, std::regex("//([^:@/]+)[:@]"))) << "no user in the URL";
        user_ = user[1];
        auto relayed_store = db::PostgresDb::open(relayed_.url, schema_->name());
        // The shared state is const, so the changes are made on a copy that is then published as a
        // new object.
        server::AppState s = *state_;
        s.db = relayed_store;
        // Both handles must point at the relayed store. A handler left with the original one would
        // still reach the database after the stop and answer without an error.
        s.api_state = server::ApiState{relayed_store};
        // The URL and schema name are captured by value because the callback is called long after
        // this function's locals are gone. It too must use the relayed URL, or stores opened per
        // request would bypass the stop.
        s.open_request_store = [url = relayed_.url, schema = schema_->name()] {
            return db::PostgresDb::open(url, schema);
        };
        state_ = std::make_shared<const server::AppState>(std::move(s));
        schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration) VALUES ('" + kUuid + "', '/nowhere.mp4', 'v', 1.0)");
    }

    // No body and an empty body differ: nullopt sends neither content nor Content-Type, while
    // json::object() sends "{}" as JSON.
    t::HttpReply send(const std::string& method, const std::string& target, const std::optional<json>& body) const {
        if (!body) return server_->request(method, target);
        return server_->request(method, target, {{"Content-Type", "application/json"}}, body->dump());
    }

    t::RelayedUrl relayed_;
    std::string user_;
};

TEST_F(DatabaseGone, PublicAnswersCarryNoHostPortOrUserAndTheLogKeepsThem) {
    // Proves that the route works through the relay first; otherwise the 500s below could come
    // from a broken setup rather than from the stop.
    ASSERT_EQ(send("GET", "/api/v1/files", std::nullopt).status, 200u) << "the relay does not carry the database";
    relayed_.relay->stop();
    // The connection the pool kept broke with the relay; this request drops it, and every later
    // one asks for a new connection, whose refusal names host and port.
    EXPECT_EQ(send("GET", "/api/v1/files", std::nullopt).status, 500u);
    t::ScopedEnv embed("QUORVANE_EMBED_URL", llm_->url());

    struct Case {
        const char* method;
        std::string target;
        std::optional<json> body;
        bool told;  // the answer tells that the connection failed (else a bare 500)
    };
    const std::string file = "/api/v1/file/" + kUuid;
    // Two kinds of answer are pinned here: with told set, the body carries the fixed sentence and
    // the log must keep the details; without it, the body must be empty and the log is not
    // checked.
    const Case kCases[] = {
        {"POST", "/api/v1/search/universal", json{{"query", "x"}, {"uuid", kUuid}}, true},
        {"POST", "/api/v1/search/frames", json::object(), true},
        {"POST", "/api/v1/search/smart", json{{"uuid", kUuid}, {"query", "x"}}, true},
        {"GET", "/api/v1/files", std::nullopt, true},
        {"GET", "/api/v1/files?uuid=" + kUuid, std::nullopt, true},
        {"GET", file, std::nullopt, true},
        {"GET", file + "/identities", std::nullopt, true},
        {"GET", "/api/v1/identity/" + kIdentity, std::nullopt, true},
        {"GET", "/api/v1/identity/" + kIdentity + "/files", std::nullopt, true},
        {"GET", "/api/v1/identity/" + kIdentity + "/chunks", std::nullopt, true},
        {"GET", "/api/v1/resources", std::nullopt, true},
        {"POST", file + "/face_trace/sortby", json::object(), true},
        {"GET", file + "/trace/1/faces", std::nullopt, true},
        {"GET", "/api/v1/agents/5w1h/status", std::nullopt, true},
        {"POST", "/api/v1/agents/suggest/clustering", json::object(), true},
        {"POST", "/api/v1/agents/suggest/merge", json::object(), true},
        {"GET", "/api/v1/search/identity_text?uuid=" + kUuid + "&q=x", std::nullopt, false},
        {"GET", "/api/v1/identities/search?q=x", std::nullopt, false},
        {"GET", "/api/v1/stats/ingest", std::nullopt, false},
        {"POST", "/api/v1/search/visual/stats", json{{"uuid", kUuid}}, false},
        {"GET", file + "/video", std::nullopt, false},
        {"GET", file + "/thumbnail?frame=0", std::nullopt, false},
    };
    const std::string port = std::to_string(relayed_.relay->port());
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // A fresh capture for each case keeps a line logged for an earlier route from satisfying
        // this one's check.
        t::LogCapture log;
        const auto reply = send(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 500u) << reply.body;
        // These are the parts of the relayed URL that libpq's text could repeat: the loopback
        // host, the relay's port and the database user.
        for (const std::string& secret : {std::string("127.0.0.1"), port, user_}) {
            EXPECT_EQ(reply.body.find(secret), std::string::npos) << "the answer names " << secret << ": " << reply.body;
        }
        if (c.told) {
            EXPECT_NE(reply.body.find("connection to the database failed"), std::string::npos) << reply.body;
            bool logged = false;
            // One entry containing the relay's port is enough. It shows that the original text was
            // logged, since the fixed sentence has no port in it.
            for (const auto& e : log.entries()) logged |= e.message.find(port) != std::string::npos;
            EXPECT_TRUE(logged) << "no log line keeps the failed connection's text";
        } else {
            EXPECT_EQ(reply.body, "");
        }
    }
}

}  // namespace
