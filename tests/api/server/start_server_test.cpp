// test-labels: server
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/server/server.hpp"
#include "api/server/uptime.hpp"
#include "core/db/postgres_db.hpp"
#include "support/log_capture.hpp"
#include "support/mongo_standin.hpp"
#include "support/test_env.hpp"
#include "support/test_routes.hpp"
#include "support/test_server.hpp"
#include "support/what_of.hpp"

namespace server = quorvane::api::server;
using quorvane::testing::what_of;

namespace {

// A listening socket nobody accepts from: a stand-in for a PostgreSQL server that tells whether
// anyone tried to connect.
class SilentListener {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    // Once listen succeeds, the kernel completes handshakes by itself, so clients can connect
    // although nothing here accepts them.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    // Relies on the non-blocking flag set in the constructor: with an empty queue accept fails at
    // once instead of hanging the test. Each call takes one waiting connection off the queue, so a
    // second call asks about the next one.
    bool was_contacted() const {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
        return c >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// SetUp fills config_ with working services, and each test then spoils or varies one part of it
// before calling launch_server.
class StartServer : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        QV_REQUIRE_SERVICE(redis, "REDIS_URL");
        schema_ = std::make_unique<quorvane::testing::TestSchema>();
        config_.mongodb_url = mongo_.url(5000);
        config_.database_url = url;
        config_.database_schema = schema_->name();
        config_.redis_url = redis;
        config_.login = server::LoginSettings::of("", "", "");
        // The /test/... targets requested below are answered by these extra routes, so the tests
        // need none of the product's own handlers.
        config_.extra_public = quorvane::testing::test_public_routes();
        config_.http.workers = 4;
    }

    quorvane::testing::MongoStandIn mongo_;
    // Held by pointer because the schema can only be created in SetUp, after the required services
    // are known to be there.
    std::unique_ptr<quorvane::testing::TestSchema> schema_;
    server::StartConfig config_;
};

// SERVER_START belongs to the whole process and stays set even after a failed start, so this test
// must run before any launch_server call in the same process. Being defined first gives it that
// place in the default order.
TEST(Uptime, ZeroBeforeAnyStart) {
    EXPECT_EQ(server::get_uptime_ms(), 0u);
    EXPECT_FALSE(server::SERVER_START.get().has_value());
}

TEST_F(StartServer, LoopbackServesAndLogsTheAddress) {
    // The capture must exist before the launch, since the lines checked below are written during
    // start-up.
    quorvane::testing::LogCapture log;
    auto running = server::launch_server("127.0.0.1", 0, config_);
    EXPECT_EQ(log.count_starting_with("Starting API server at http://127.0.0.1:0"), 1);
    // address() keeps the address as requested, with port 0, and the log line shows the same; only
    // port() tells which port was really bound.
    EXPECT_EQ(running->address().to_string(), "127.0.0.1:0");
    ASSERT_NE(running->port(), 0);
    auto reply = quorvane::testing::http_request("127.0.0.1", running->port(), "GET", "/test/items/latest");
    EXPECT_EQ(reply.body, "latest");
    // SetUp names no model, so this value comes from start-up itself.
    EXPECT_EQ(running->state()->embedding_model, "nomic-embed-text-v2-moe:latest");
    // Both handles must be the same store, not two stores opened alike.
    EXPECT_EQ(running->state()->db, running->state()->api_state.db);
    // The state's store really reached PostgreSQL on the test schema.
    EXPECT_EQ(running->state()->db->schema(), schema_->name());
    // Login is not configured here: start-up warned, naming the variables.
    EXPECT_EQ(log.count_starting_with("Login is not configured: QUORVANE_LOGIN_USERNAME"), 1);
}

TEST_F(StartServer, Ipv6InBracketsServes) {
    quorvane::testing::LogCapture log;
    std::unique_ptr<server::RunningServer> running;
    try {
        running = server::launch_server("[::1]", 0, config_);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_EQ(log.count_starting_with("Starting API server at http://[::1]:0"), 1);
    // Brackets belong to the address form launch_server takes; the client connects to the bare
    // "::1".
    auto reply = quorvane::testing::http_request("::1", running->port(), "GET", "/test/param/v6");
    EXPECT_EQ(reply.body, "v6");
}

TEST_F(StartServer, HostNamesAndBareIpv6FailBeforeBinding) {
    for (const std::string host : {"localhost", "::1", "example.invalid", ""}) {
        SCOPED_TRACE(host);
        quorvane::testing::LogCapture log;
        std::string error = what_of([&] { server::launch_server(host, 3002, config_); });
        // rfind with position 0 is a prefix test. The host is repeated as given, so "::1" yields
        // "::1:3002" and the empty host yields ":3002".
        EXPECT_EQ(error.rfind("Invalid server address " + host + ":3002", 0), 0u) << error;
        // No start line may appear, because the address is rejected before it is logged.
        EXPECT_EQ(log.count_starting_with("Starting API server"), 0);
    }
}

TEST_F(StartServer, BindFailureIsTheSystemErrorAfterTheLogLine) {
    // This server must stay alive through the test, as it holds the port the second launch asks
    // for. The capture starts after it, so its own start line is not counted.
    auto first = server::launch_server("127.0.0.1", 0, config_);
    quorvane::testing::LogCapture log;
    std::string error = what_of([&] { server::launch_server("127.0.0.1", first->port(), config_); });
    EXPECT_EQ(error, "Address already in use");
    EXPECT_EQ(log.count_starting_with("Starting API server at http://127.0.0.1:"), 1);
}

TEST_F(StartServer, MongoDownFailsWithoutTryingPostgres) {
    SilentListener postgres;
    // A MongoDB that never answers, on a port it holds: a stopped stand-in's port can be taken
    // by another test's server meanwhile, which would then answer in its place.
    SilentListener mongo;
    // The short selection timeout ends the driver's wait after 1.5 seconds; its default is 30.
    config_.mongodb_url = "mongodb://127.0.0.1:" + std::to_string(mongo.port()) + "/?serverSelectionTimeoutMS=1500";
    config_.database_url = "postgresql://u@127.0.0.1:" + std::to_string(postgres.port()) + "/db?connect_timeout=2";
    std::string error = what_of([&] { server::launch_server("127.0.0.1", 0, config_); });
    EXPECT_EQ(error.rfind("Failed to create cache indexes", 0), 0u) << error;
    // Asking after the failure is early enough: an attempted connection would still be waiting in
    // the listener's queue. An empty queue shows that the cache indexes come before the PostgreSQL
    // connection.
    EXPECT_FALSE(postgres.was_contacted());
    // The start instant stays set after a failed start.
    EXPECT_TRUE(server::SERVER_START.get().has_value());
}

TEST_F(StartServer, PostgresDownFailsWithItsError) {
    // The TCP connection succeeds but the PostgreSQL handshake is never answered, so
    // connect_timeout is what ends the attempt.
    SilentListener nothing;  // a port that accepts nothing PostgreSQL would say
    int dead_port = nothing.port();
    config_.database_url = "postgresql://u@127.0.0.1:" + std::to_string(dead_port) + "/db?connect_timeout=1";
    std::string error = what_of([&] { server::launch_server("127.0.0.1", 0, config_); });
    EXPECT_NE(error, "<no error>");
    // MongoDB works in this test, so an error naming it would mean that start-up failed at an
    // earlier step.
    EXPECT_EQ(error.find("MongoDB"), std::string::npos) << error;
}

TEST_F(StartServer, SecondStartKeepsTheFirstInstant) {
    auto first = server::launch_server("127.0.0.1", 0, config_);
    // An earlier test may already have set the instant, so it is compared only with itself across
    // the second launch, not with the time of this test's first one.
    auto instant = server::SERVER_START.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = server::launch_server("127.0.0.1", 0, config_);
    EXPECT_EQ(server::SERVER_START.get(), instant);
    // The sleep alone accounts for 20 ms, since the instant was set before it.
    EXPECT_GE(server::get_uptime_ms(), 20u);
}

}  // namespace
