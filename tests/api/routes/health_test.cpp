// test-labels: api server
// The health probes and reports against real PostgreSQL and Redis (a private redis-server that
// the tests stop), the Qdrant and MongoDB stand-ins and a listener that never answers; the
// inference report against the test server and a closed port.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/response.hpp"
#include "api/routes/health.hpp"
#include "api/server/build_info.hpp"
#include "api/server/server.hpp"
#include "api/server/uptime.hpp"
#include "core/cache/redis_cache.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "support/background_process.hpp"
#include "support/mongo_standin.hpp"
#include "support/redis_server.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_server.hpp"

namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
namespace http = quorvane::api::http;
namespace testing_ = quorvane::testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Listens, but never accepts or answers: connections complete in the kernel and then hang.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::filesystem::path qdrant_script() {
    return testing_::source_dir() / "tests/standins/qdrant/qdrant_standin.py";
}

quorvane::core::db::QdrantSettings qdrant_at(const std::string& url, std::optional<std::string> key) {
    quorvane::core::db::QdrantSettings s;
    s.base_url = url;
    s.api_key = std::move(key);
    s.collection_name = "unused";
    return s;
}

void expect_ok(const server::ServiceStatus& s, const char* what) {
    EXPECT_EQ(s.status, "ok") << what << ": " << s.error.value_or("");
    EXPECT_TRUE(s.latency_ms.has_value()) << what;
    EXPECT_FALSE(s.error.has_value()) << what;
}

class Health : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        database_url_ = url;
        schema_ = std::make_unique<testing_::TestSchema>();
        redis_ = std::make_unique<testing_::PrivateRedis>();
        qdrant_ = std::make_unique<testing_::StandinServer>(qdrant_script());
        redis_url_ = redis_->url();
        server::StartConfig config;
        config.mongodb_url = mongo_.url(3000);
        config.database_url = url;
        config.database_schema = schema_->name();
        config.redis_url = redis_url_;
        state_ = server::build_app_state(config);
        targets_.database_url = url;
        targets_.database_schema = schema_->name();
        targets_.redis_url = redis_url_;
        targets_.qdrant = qdrant_at(qdrant_->url(), std::nullopt);
    }

    // The health mark in the private Redis, if any, with its remaining time to live.
    std::optional<std::pair<std::string, long long>> mark() const {
        auto conn = quorvane::core::db::RedisClient(redis_url_).get_conn();
        const std::string key = state_->redis_cache.prefixed_key("health");
        auto value = conn.command({"GET", key});
        if (value.is_nil()) return std::nullopt;
        return std::pair{value.text, static_cast<long long>(conn.command({"TTL", key}).integer)};
    }

    testing_::MongoStandIn mongo_;
    std::string database_url_;
    std::unique_ptr<testing_::TestSchema> schema_;
    std::unique_ptr<testing_::PrivateRedis> redis_;
    std::unique_ptr<testing_::StandinServer> qdrant_;
    std::string redis_url_;
    std::shared_ptr<const server::AppState> state_;
    routes::health::ProbeTargets targets_;
};

TEST_F(Health, AllUpIsOkWithFourOkEntriesAndTheShortLivedMark) {
    // The test schema's videos table is empty: still "ok".
    auto detailed = routes::health::detailed_health_report(*state_, targets_);
    EXPECT_EQ(detailed.status, "ok");
    expect_ok(detailed.services.postgres, "postgres");
    expect_ok(detailed.services.redis, "redis");
    expect_ok(detailed.services.qdrant, "qdrant");
    expect_ok(detailed.services.mongodb, "mongodb");
    // The detailed report writes nothing.
    EXPECT_FALSE(mark().has_value());

    auto summary = routes::health::health_report(*state_, targets_);
    EXPECT_EQ(summary.status, "ok");
    EXPECT_EQ(summary.version, "1.0.0");
    auto m = mark();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->first, "ok");
    EXPECT_GT(m->second, 0);
    EXPECT_LE(m->second, 30);
}

TEST_F(Health, RedisStoppedIsDegradedWithNullLatencyAndTheOthersStillReport) {
    redis_.reset();  // our own redis-server, stopped
    auto detailed = routes::health::detailed_health_report(*state_, targets_);
    EXPECT_EQ(detailed.status, "degraded");
    EXPECT_EQ(detailed.services.redis.status, "error");
    EXPECT_FALSE(detailed.services.redis.latency_ms.has_value());
    EXPECT_EQ(detailed.services.redis.error, "Failed to get Redis connection");
    expect_ok(detailed.services.postgres, "postgres");
    expect_ok(detailed.services.qdrant, "qdrant");
    expect_ok(detailed.services.mongodb, "mongodb");
    // The summary says the same, and answers although the mark could not be written anyway.
    EXPECT_EQ(routes::health::health_report(*state_, targets_).status, "degraded");
}

TEST_F(Health, DegradedWritesNoMark) {
    testing_::StandinServer keyed(qdrant_script(), {"--api-key", "the-right-key"});
    targets_.qdrant = qdrant_at(keyed.url(), "another-key");
    EXPECT_EQ(routes::health::health_report(*state_, targets_).status, "degraded");
    EXPECT_FALSE(mark().has_value());
}

TEST_F(Health, QdrantRefusingTheKeyIsHttp401WithALatency) {
    testing_::StandinServer keyed(qdrant_script(), {"--api-key", "the-right-key"});
    auto refused = routes::health::check_qdrant(qdrant_at(keyed.url(), "another-key"));
    EXPECT_EQ(refused.status, "error");
    EXPECT_TRUE(refused.latency_ms.has_value());
    EXPECT_EQ(refused.error, "HTTP 401 Unauthorized");
    expect_ok(routes::health::check_qdrant(qdrant_at(keyed.url(), "the-right-key")), "right key");

    // The key goes in the "api-key" header when there is one, and no such header without one.
    auto log = testing_::requests_matching(keyed.log_path(), "/collections");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/collections");
    EXPECT_EQ(log[0]["headers"]["api-key"], "another-key");
    routes::health::check_qdrant(qdrant_at(qdrant_->url(), std::nullopt));
    auto plain = testing_::requests_matching(qdrant_->log_path(), "/collections");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0]["headers"].contains("api-key")) << plain[0].dump();
}

TEST_F(Health, QdrantStatusTextsComeFromTheSharedReasonTable) {
    struct Case {
        const char* status;
        const char* text;
    } cases[] = {
        {"503", "HTTP 503 Service Unavailable"},
        {"404", "HTTP 404 Not Found"},
        {"599", "HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        testing_::StandinServer failing(qdrant_script(), {"--fail", "GET", "^/collections$", c.status});
        auto s = routes::health::check_qdrant(qdrant_at(failing.url(), std::nullopt));
        EXPECT_EQ(s.status, "error");
        EXPECT_TRUE(s.latency_ms.has_value());
        EXPECT_EQ(s.error, c.text);
    }
}

TEST_F(Health, QdrantUnsetKeySendsNoHeader) {
    testing_::ScopedEnv url("QDRANT_URL", qdrant_->url());
    testing_::ScopedEnv key("QDRANT_API_KEY", std::nullopt);
    expect_ok(routes::health::check_qdrant(), "from the environment");
    auto log = testing_::requests_matching(qdrant_->log_path(), "/collections");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0]["headers"].contains("api-key")) << log[0].dump();
}

TEST_F(Health, SilentQdrantGivesNullLatencyAfterFiveSeconds) {
    SilentListener silent;
    auto start = Clock::now();
    auto s = routes::health::check_qdrant(qdrant_at(silent.url(), std::nullopt));
    auto took = Clock::now() - start;
    EXPECT_EQ(s.status, "error");
    EXPECT_FALSE(s.latency_ms.has_value());
    ASSERT_TRUE(s.error.has_value());
    EXPECT_NE(s.error->find("Timeout"), std::string::npos) << *s.error;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(Health, MongoDownReportsAnErrorWithItsLatency) {
    mongo_.stop();
    auto s = routes::health::check_mongodb(state_->mongo_cache);
    EXPECT_EQ(s.status, "error");
    EXPECT_TRUE(s.latency_ms.has_value());
    EXPECT_TRUE(s.error.has_value());
}

TEST_F(Health, ARefusedStatementKeepsTheServersMessage) {
    // This schema's own videos table lacks the columns the probe reads.
    schema_->exec("DROP TABLE videos CASCADE; CREATE TABLE videos (only_column integer)");
    auto s = routes::health::check_postgres(database_url_, schema_->name());
    EXPECT_EQ(s.status, "error");
    EXPECT_TRUE(s.latency_ms.has_value());
    ASSERT_TRUE(s.error.has_value());
    EXPECT_NE(s.error->find("does not exist"), std::string::npos) << *s.error;
}

// Without a database target the probe runs on the server's own pool: when that pool's database
// goes away the report says so, while a store opened afresh from the settings would still work.
TEST_F(Health, PostgresProbeRunsOnTheServersPool) {
    auto relayed = testing_::relay_database_url(database_url_);
    auto state = std::make_shared<server::AppState>(*state_);
    state->db = quorvane::core::db::PostgresDb::open(relayed.url, schema_->name());
    routes::health::ProbeTargets targets = targets_;
    targets.database_url.reset();
    targets.database_schema.reset();
    expect_ok(routes::health::probe_services(*state, targets).postgres, "through the pool");

    relayed.relay->stop();
    for (int round = 0; round < 2; ++round) {  // the kept connection, then a new one
        auto s = routes::health::probe_services(*state, targets).postgres;
        EXPECT_EQ(s.status, "error") << round;
        EXPECT_EQ(s.error, "Failed to connect to PostgreSQL") << round;
    }
}

// Every probe round asks Qdrant for its collections once: the stand-in's log counts the rounds.
TEST_F(Health, ConcurrentCallsShareOneRoundAndAnOkVerdictIsKeptForItsLifetime) {
    auto state = std::make_shared<server::AppState>(*state_);
    state->health_cache = std::make_shared<server::HealthCache>(std::chrono::minutes(10));
    auto rounds = [&] { return testing_::requests_matching(qdrant_->log_path(), "/collections").size(); };

    std::vector<std::thread> callers;
    std::vector<std::string> statuses(32);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        callers.emplace_back([&, i] { statuses[i] = routes::health::cached_health_report(*state, targets_).status; });
    }
    for (auto& t : callers) t.join();
    for (const auto& s : statuses) EXPECT_EQ(s, "ok");
    EXPECT_EQ(rounds(), 1u);
    ASSERT_TRUE(mark().has_value()) << "the round that found all ok leaves the mark";

    const auto kept = state->health_cache;

    // A verdict past its lifetime is probed again.
    state->health_cache = std::make_shared<server::HealthCache>(std::chrono::seconds(3));
    EXPECT_EQ(routes::health::cached_health_report(*state, targets_).status, "ok");
    EXPECT_EQ(routes::health::cached_health_report(*state, targets_).status, "ok");
    EXPECT_EQ(rounds(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(routes::health::cached_health_report(*state, targets_).status, "ok");
    EXPECT_EQ(rounds(), 3u);

    // Within the lifetime nothing is probed again, even with a service gone meanwhile.
    redis_.reset();
    state->health_cache = kept;
    EXPECT_EQ(routes::health::cached_health_report(*state, targets_).status, "ok");
    EXPECT_EQ(rounds(), 3u);

    // A degraded verdict is not kept: every call probes until all are ok again.
    state->health_cache = std::make_shared<server::HealthCache>(std::chrono::minutes(10));
    EXPECT_EQ(routes::health::cached_health_report(*state, targets_).status, "degraded");
    EXPECT_EQ(routes::health::cached_health_report(*state, targets_).status, "degraded");
    EXPECT_EQ(rounds(), 5u);
}

// GET /health through the real router at 32 connections at once: one round of probes serves
// them all, on the server's own store.
TEST_F(Health, RouteAnswersManyCallersFromOneRound) {
    testing_::ScopedEnv url("QDRANT_URL", qdrant_->url());
    testing_::ScopedEnv key("QDRANT_API_KEY", std::nullopt);
    testing_::TestServer::Options options;
    options.state = state_;
    testing_::TestServer web(options);
    std::vector<std::thread> callers;
    std::vector<testing_::HttpReply> replies(32);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        callers.emplace_back([&, i] { replies[i] = web.request("GET", "/health"); });
    }
    for (auto& t : callers) t.join();
    for (const auto& r : replies) {
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(Json::parse(r.body)["status"], "ok") << r.body;
    }
    EXPECT_EQ(testing_::requests_matching(qdrant_->log_path(), "/collections").size(), 1u);
}

// Anonymous callers read these texts: no URL, user name or password in any of them.
TEST(HealthErrorTexts, NeverShowTheConnectionSettings) {
    const int dead = testing_::unused_port();
    const std::string port = std::to_string(dead);
    struct Case {
        const char* what;
        server::ServiceStatus status;
        std::string expected;  // empty: any text
    };
    std::vector<Case> cases;
    cases.push_back({"postgres, closed port",
                     routes::health::check_postgres("postgresql://leakuser:s3cret@127.0.0.1:" + port + "/db", "public"),
                     "Failed to connect to PostgreSQL"});
    cases.push_back({"postgres, unparsable URL",
                     routes::health::check_postgres(
                         "postgresql://leakuser:s3cret@127.0.0.1:" + port + "/db?bogus=1", "public"),
                     "Failed to connect to PostgreSQL"});
    if (auto url = testing_::service_env("DATABASE_URL")) {
        // A user the server does not know: its refusal names the user.
        std::string unknown_user = std::regex_replace(*url, std::regex("://[^@/]*@"), "://leakuser:s3cret@");
        cases.push_back({"postgres, unknown user", routes::health::check_postgres(unknown_user, "public"),
                         "Failed to connect to PostgreSQL"});
    }
    cases.push_back({"redis, closed port", routes::health::check_redis("redis://leakuser:s3cret@127.0.0.1:" + port),
                     "Failed to get Redis connection"});
    cases.push_back({"redis, bad URL", routes::health::check_redis("http://leakuser:s3cret@127.0.0.1:" + port),
                     "Failed to connect to Redis"});
    cases.push_back({"qdrant, closed port",
                     routes::health::check_qdrant(qdrant_at("http://leakuser:s3cret@127.0.0.1:" + port, "k3y")), ""});
    cases.push_back(
        {"qdrant, not a URL", routes::health::check_qdrant(qdrant_at("leakuser:s3cret@qdrant", "k3y")), ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status.status, "error");
        EXPECT_FALSE(c.status.latency_ms.has_value());
        ASSERT_TRUE(c.status.error.has_value());
        const std::string& e = *c.status.error;
        if (!c.expected.empty()) {
            EXPECT_EQ(e, c.expected);
        }
        for (const char* secret : {"leakuser", "s3cret", "k3y", "@", "/collections", "/db"}) {
            EXPECT_EQ(e.find(secret), std::string::npos) << e;
        }
    }
}

TEST(HealthStatus, AnythingButExactlyOkDegrades) {
    server::ServiceStatus ok{"ok", 1, std::nullopt};
    server::ServiceHealth all{ok, ok, ok, ok};
    EXPECT_EQ(server::overall_status(all), "ok");
    for (const char* other : {"error", "OK", "ok ", ""}) {
        for (int which = 0; which < 4; ++which) {
            server::ServiceHealth h = all;
            server::ServiceStatus* slots[] = {&h.postgres, &h.redis, &h.qdrant, &h.mongodb};
            slots[which]->status = other;
            EXPECT_EQ(server::overall_status(h), "degraded") << other << " at " << which;
        }
    }
}

TEST(HealthRecords, DetailedReplyOrderAndNonFiniteFiguresAsNull) {
    quorvane::core::platform::SystemResources sample;
    sample.cpu_idle_pct = std::numeric_limits<double>::quiet_NaN();
    sample.memory_available_mb = 1024;
    sample.memory_total_mb = 4096;
    sample.memory_used_pct = 75.0;
    sample.gpu_available = true;
    sample.gpu_utilization_pct = std::numeric_limits<double>::infinity();
    sample.gpu_memory_used_pct = 12.5;
    server::DetailedHealthResponse r;
    r.status = "degraded";
    r.version = "1.0.0";
    r.build_git_hash = "abc";
    r.build_timestamp = "2026-05-14T08:06:49Z";
    r.uptime_ms = 42;
    r.services = {{"ok", 3, std::nullopt}, {"error", std::nullopt, "Failed to get Redis connection"},
                  {"ok", 1, std::nullopt}, {"ok", 0, std::nullopt}};
    r.resources = routes::health::resource_status(sample);
    EXPECT_EQ(http::to_compact_json(r),
              R"({"status":"degraded","version":"1.0.0","build_git_hash":"abc",)"
              R"("build_timestamp":"2026-05-14T08:06:49Z","uptime_ms":42,"services":{)"
              R"("postgres":{"status":"ok","latency_ms":3,"error":null},)"
              R"("redis":{"status":"error","latency_ms":null,"error":"Failed to get Redis connection"},)"
              R"("qdrant":{"status":"ok","latency_ms":1,"error":null},)"
              R"("mongodb":{"status":"ok","latency_ms":0,"error":null}},)"
              R"("resources":{"cpu_used_percent":null,"cpu_idle_percent":null,"memory_available_mb":1024,)"
              R"("memory_total_mb":4096,"memory_used_percent":75.0,"gpu_available":true,)"
              R"("gpu_utilization":null,"gpu_memory_used_pct":12.5}})");
    sample.cpu_idle_pct = 80.0;
    EXPECT_DOUBLE_EQ(routes::health::resource_status(sample).cpu_used_percent, 20.0);
}

TEST(BuildInfo, FixedAtBuildTime) {
    EXPECT_TRUE(std::regex_match(server::build_git_hash(), std::regex("[0-9a-f]{12}|unknown")))
        << server::build_git_hash();
    EXPECT_TRUE(std::regex_match(server::build_timestamp(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
        << server::build_timestamp();
    EXPECT_STREQ(server::build_git_hash(), server::build_git_hash());
}

TEST_F(Health, UptimeGrowsBetweenCalls) {
    server::SERVER_START.fill();
    auto first = routes::health::health_report(*state_, targets_);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto second = routes::health::health_report(*state_, targets_);
    EXPECT_GT(second.uptime_ms, first.uptime_ms);
    EXPECT_GE(second.uptime_ms - first.uptime_ms, 30u);
    EXPECT_EQ(first.build_git_hash, second.build_git_hash);
    EXPECT_EQ(first.build_timestamp, second.build_timestamp);
}

TEST_F(Health, RoutesArePublicAndAnswer200) {
    testing_::TestServer::Options options;
    options.state = state_;
    testing_::TestServer web(options);
    for (const char* path : {"/health", "/health/detailed"}) {
        SCOPED_TRACE(path);
        auto reply = web.request("GET", path);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        auto body = Json::parse(reply.body);
        EXPECT_EQ(body["version"], "1.0.0");
        EXPECT_EQ(body["build_git_hash"], server::build_git_hash());
        EXPECT_TRUE(body["status"] == "ok" || body["status"] == "degraded");
        if (std::string(path) == "/health/detailed") {
            ASSERT_EQ(body["services"].size(), 4u);
            EXPECT_TRUE(body["resources"].contains("memory_total_mb"));
        } else {
            EXPECT_FALSE(body.contains("services"));
        }
    }
}

// ---- inference engines ----

TEST(Inference, OkNotFoundAndNothingListening) {
    auto tags = http::get("/api/tags", [](http::RequestContext&) { return http::json_text_response(200, "{}"); });
    testing_::TestServer::Options options;
    options.extra_public = {tags};
    testing_::TestServer peer(options);
    routes::health::InferenceTargets targets;
    targets.ollama_url = peer.url() + "/api/tags";
    targets.llama_server_url = peer.url() + "/v1/models";  // no such route: 404
    auto r = routes::health::inference_report(targets);
    EXPECT_EQ(r.ollama.engine, "Ollama");
    EXPECT_EQ(r.ollama.model, "nomic-embed-text");
    EXPECT_EQ(r.ollama.status, "ok");
    EXPECT_TRUE(r.ollama.latency_ms.has_value());
    EXPECT_FALSE(r.ollama.error.has_value());
    EXPECT_EQ(r.llama_server.engine, "llama-server");
    EXPECT_EQ(r.llama_server.model, "gemma4_e4b_q5");
    EXPECT_EQ(r.llama_server.status, "error");
    EXPECT_TRUE(r.llama_server.latency_ms.has_value());
    EXPECT_EQ(r.llama_server.error, "HTTP 404 Not Found");

    // Nothing on the first port: null latency and the client's reason; the second is still asked.
    targets.ollama_url = "http://127.0.0.1:" + std::to_string(testing_::unused_port()) + "/api/tags";
    r = routes::health::inference_report(targets);
    EXPECT_EQ(r.ollama.status, "error");
    EXPECT_FALSE(r.ollama.latency_ms.has_value());
    ASSERT_TRUE(r.ollama.error.has_value());
    EXPECT_FALSE(r.ollama.error->empty());
    EXPECT_EQ(r.ollama.error->find("http://"), std::string::npos) << *r.ollama.error;
    EXPECT_EQ(r.llama_server.error, "HTTP 404 Not Found");
}

TEST(Inference, FixedLocalAddresses) {
    routes::health::InferenceTargets defaults;
    EXPECT_EQ(defaults.ollama_url, "http://127.0.0.1:11434/api/tags");
    EXPECT_EQ(defaults.llama_server_url, "http://127.0.0.1:8081/v1/models");
}

TEST(Inference, RouteIsPublicAndAlwaysAnswers) {
    testing_::TestServer web;
    auto reply = web.request("GET", "/api/v1/stats/inference");
    EXPECT_EQ(reply.status, 200u);
    auto body = nlohmann::ordered_json::parse(reply.body);
    std::vector<std::string> members, engine_members;
    for (const auto& [k, v] : body.items()) members.push_back(k);
    for (const auto& [k, v] : body["ollama"].items()) engine_members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"ollama", "llama_server"}));
    EXPECT_EQ(engine_members, (std::vector<std::string>{"engine", "model", "status", "latency_ms", "error"}));
    EXPECT_EQ(body["ollama"]["engine"], "Ollama");
    EXPECT_EQ(body["llama_server"]["engine"], "llama-server");
    EXPECT_EQ(body["llama_server"]["model"], "gemma4_e4b_q5");
}

}  // namespace
