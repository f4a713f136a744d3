// test-labels: redis
#include "core/db/redis_client.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <cctype>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "support/redis_server.hpp"
#include "support/test_env.hpp"

namespace db = quorvane::core::db;
using db::RedisClient;
using db::RedisConnection;
using db::RedisReply;

namespace {

std::string unique_uuid() {
    static std::mt19937_64 rng{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "test-%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields hgetall(RedisConnection& conn, const std::string& key) {
    RedisReply r = conn.command({"HGETALL", key});
    Fields out;
    for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        out.emplace_back(r.elements[i].text, r.elements[i + 1].text);
    }
    return out;
}

std::vector<std::string> names(const Fields& f) {
    std::vector<std::string> out;
    for (const auto& [k, v] : f) out.push_back(k);
    return out;
}

std::string field(const Fields& f, const std::string& name) {
    for (const auto& [k, v] : f) {
        if (k == name) return v;
    }
    return "<missing>";
}

std::int64_t ttl(RedisConnection& conn, const std::string& key) {
    return conn.command({"TTL", key}).integer;
}

const std::string& prefix() { return quorvane::core::config::redis_key_prefix(); }

bool looks_like_rfc3339_utc(const std::string& t) {
    return t.size() >= 25 && t[4] == '-' && t[10] == 'T' && t.substr(t.size() - 6) == "+00:00";
}

}  // namespace

// ---- pure parts ----

TEST(RedisUrl, ParsesHostPortCredentialsAndDatabase) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::int64_t database;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", "127.0.0.1", 6379, std::nullopt, std::nullopt, 0},
        {"redis://localhost", "localhost", 6379, std::nullopt, std::nullopt, 0},
        {"redis://127.0.0.1:7000/", "127.0.0.1", 7000, std::nullopt, std::nullopt, 0},
        {"redis://127.0.0.1:7000/5", "127.0.0.1", 7000, std::nullopt, std::nullopt, 5},
        {"redis://:secret@127.0.0.1:6380", "127.0.0.1", 6380, std::nullopt, "secret", 0},
        {"redis://alice:secret@127.0.0.1/2", "127.0.0.1", 6379, "alice", "secret", 2},
        {"redis://:p%40ss%3Aw%2Frd%25@127.0.0.1", "127.0.0.1", 6379, std::nullopt, "p@ss:w/rd%", 0},
        // An unencoded '@' in the password: the last '@' ends the user information.
        {"redis://:a@b@127.0.0.1", "127.0.0.1", 6379, std::nullopt, "a@b", 0},
        // REDIS_PASSWORD goes into the default URL unencoded: a stray '%' stays as it is.
        {"redis://:50%off%@127.0.0.1", "127.0.0.1", 6379, std::nullopt, "50%off%", 0},
        {"redis://:ab%4@127.0.0.1", "127.0.0.1", 6379, std::nullopt, "ab%4", 0},
        {"redis://:@127.0.0.1", "127.0.0.1", 6379, std::nullopt, std::nullopt, 0},
        {"redis://[::1]:6390/1", "::1", 6390, std::nullopt, std::nullopt, 1},
        {"REDIS://127.0.0.1", "127.0.0.1", 6379, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto s = db::parse_redis_url(c.url);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
        EXPECT_EQ(s.database, c.database);
    }
}

TEST(RedisUrl, UnusableUrlFailsTheClientWithoutShowingThePassword) {
    const char* bad[] = {
        "",
        "127.0.0.1:6379",
        "http://127.0.0.1:6379",
        "rediss://127.0.0.1:6379",
        "redis://",
        "redis://:hunter2@",
        "redis://:hunter2@127.0.0.1:notaport",
        "redis://127.0.0.1:0",
        "redis://127.0.0.1:65536",
        "redis://127.0.0.1:",
        "redis://127.0.0.1/db",
        "redis://127.0.0.1/-1",
        "redis://127.0.0.1/?db=1",
        "redis://[::1",
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        try {
            RedisClient client(url);
            ADD_FAILURE() << "accepted";
        } catch (const quorvane::Error& e) {
            EXPECT_EQ(e.chain().front(), "Failed to connect to Redis");
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(RedisTime, Rfc3339UsesPlusZeroOffsetAndMinimalFraction) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{4};
    struct Case {
        nanoseconds fraction;
        const char* text;
    };
    const Case cases[] = {
        {nanoseconds{0}, "2024-03-09T07:05:04+00:00"},
        {milliseconds{120}, "2024-03-09T07:05:04.120+00:00"},
        {microseconds{1}, "2024-03-09T07:05:04.000001+00:00"},
        {microseconds{123456}, "2024-03-09T07:05:04.123456+00:00"},
        {nanoseconds{5}, "2024-03-09T07:05:04.000000005+00:00"},
        {nanoseconds{999999999}, "2024-03-09T07:05:04.999999999+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::format_rfc3339_utc(system_clock::time_point(
                      duration_cast<system_clock::duration>(base.time_since_epoch() + c.fraction))),
                  c.text);
    }
    EXPECT_EQ(db::format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(RedisKeys, PrefixIsFollowedDirectlyByTheKey) {
    EXPECT_EQ(db::redis_keys::job_status("quorvane:", "u1"), "quorvane:worker:job:u1");
    EXPECT_EQ(db::redis_keys::processor_status("quorvane:", "u1", "visual_chunk"),
              "quorvane:worker:job:u1:processor:visual_chunk");
    EXPECT_EQ(db::redis_keys::progress_channel("quorvane:", "u1"), "quorvane:progress:u1");
    EXPECT_EQ(db::redis_keys::job_status("", "u1"), "worker:job:u1");
    EXPECT_EQ(db::redis_keys::processor_status("", "u1", "asr"), "worker:job:u1:processor:asr");
    EXPECT_EQ(db::redis_keys::progress_channel("", "u1"), "progress:u1");
    // Both forms of one video UUID name one key; other text is kept as it is.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const std::string lower = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(db::redis_keys::job_status("p:", upper), "p:worker:job:" + lower);
    EXPECT_EQ(db::redis_keys::processor_status("p:", upper, "asr"),
              "p:worker:job:" + lower + ":processor:asr");
    EXPECT_EQ(db::redis_keys::progress_channel("p:", upper), "p:progress:" + lower);
    EXPECT_EQ(db::redis_keys::job_status("p:", "Job-X"), "p:worker:job:Job-X");
}

// ---- status hashes on a live server ----

class RedisStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "REDIS_URL");
        client_.emplace();  // reads REDIS_URL, as the system does
        conn_.emplace(client_->get_conn());
        uuid_ = unique_uuid();
    }
    void TearDown() override {
        if (client_) client_->delete_worker_job(uuid_);
    }

    std::string job_key() const { return db::redis_keys::job_status(prefix(), uuid_); }
    std::string proc_key(const std::string& p) const {
        return db::redis_keys::processor_status(prefix(), uuid_, p);
    }

    std::optional<RedisClient> client_;
    std::optional<RedisConnection> conn_;
    std::string uuid_;
};

TEST_F(RedisStatusTest, JobHashHoldsItsFieldsInOrderAndLivesOneDay) {
    client_->update_worker_job_status(uuid_, -7, "running", std::nullopt, 3, 10);
    Fields f = hgetall(*conn_, job_key());
    EXPECT_EQ(names(f), (std::vector<std::string>{"job_id", "status", "current_processor",
                                                  "progress_current", "progress_total",
                                                  "updated_at"}));
    EXPECT_EQ(field(f, "job_id"), "-7");
    EXPECT_EQ(field(f, "status"), "running");
    EXPECT_EQ(field(f, "current_processor"), "");
    EXPECT_EQ(field(f, "progress_current"), "3");
    EXPECT_EQ(field(f, "progress_total"), "10");
    EXPECT_TRUE(looks_like_rfc3339_utc(field(f, "updated_at"))) << field(f, "updated_at");
    auto t = ttl(*conn_, job_key());
    EXPECT_GT(t, 86400 - 60);
    EXPECT_LE(t, 86400);

    // Each write restarts the expiry and replaces the fields it carries.
    conn_->command({"EXPIRE", job_key(), "100"});
    client_->update_worker_job_status(uuid_, 42, "completed", std::string("asr"), 7, 7);
    f = hgetall(*conn_, job_key());
    EXPECT_EQ(field(f, "job_id"), "42");
    EXPECT_EQ(field(f, "current_processor"), "asr");
    EXPECT_EQ(field(f, "progress_current"), "7");
    EXPECT_GT(ttl(*conn_, job_key()), 100);
}

TEST_F(RedisStatusTest, ProcessorHashHoldsItsFieldsInOrderAndLivesOneDay) {
    // current, chunks_produced, total, retry_count, pid
    client_->update_worker_processor_status(uuid_, "face", "failed", std::string("boom: bad"), 11,
                                            22, 33, -1, 4567);
    Fields f = hgetall(*conn_, proc_key("face"));
    EXPECT_EQ(names(f), (std::vector<std::string>{"status", "updated_at", "current", "total",
                                                  "frames_processed", "chunks_produced",
                                                  "retry_count", "pid", "error"}));
    EXPECT_EQ(field(f, "status"), "failed");
    EXPECT_TRUE(looks_like_rfc3339_utc(field(f, "updated_at"))) << field(f, "updated_at");
    EXPECT_EQ(field(f, "current"), "11");
    EXPECT_EQ(field(f, "frames_processed"), "11");
    EXPECT_EQ(field(f, "chunks_produced"), "22");
    EXPECT_EQ(field(f, "total"), "33");
    EXPECT_EQ(field(f, "retry_count"), "-1");
    EXPECT_EQ(field(f, "pid"), "4567");
    EXPECT_EQ(field(f, "error"), "boom: bad");
    auto t = ttl(*conn_, proc_key("face"));
    EXPECT_GT(t, 86400 - 60);
    EXPECT_LE(t, 86400);
}

TEST_F(RedisStatusTest, NewRunDoesNotInheritTheErrorOfAFailedRun) {
    client_->update_worker_processor_status(uuid_, "ocr", "failed", std::string("crashed"), 0, 0,
                                            0, 0, 0);
    conn_->command({"EXPIRE", proc_key("ocr"), "100"});
    client_->update_worker_processor_status(uuid_, "ocr", "running", std::nullopt, 0, 0, 0, 0, 99);
    Fields f = hgetall(*conn_, proc_key("ocr"));
    EXPECT_EQ(field(f, "status"), "running");
    EXPECT_EQ(field(f, "pid"), "99");
    EXPECT_EQ(field(f, "error"), "<missing>");
    EXPECT_GT(ttl(*conn_, proc_key("ocr")), 100);
}

TEST_F(RedisStatusTest, SeveralProcessorHashesInOneWriteAreEachWrittenAsAloneWithTheirExpiry) {
    client_->update_worker_processor_status(uuid_, "ocr", "failed", std::string("crashed"), 0, 0, 0, 0, 0);
    conn_->command({"EXPIRE", proc_key("ocr"), "100"});
    client_->update_worker_processor_statuses(
        uuid_, {{.processor = "ocr", .status = "completed", .error = std::nullopt, .current = 7, .chunks_produced = 0,
                 .total = 7, .retry_count = 0, .pid = 0},
                {.processor = "yolo", .status = "failed", .error = std::string("boom"), .current = 1,
                 .chunks_produced = 2, .total = 3, .retry_count = 1, .pid = 5}});
    Fields ocr = hgetall(*conn_, proc_key("ocr"));
    EXPECT_EQ(field(ocr, "status"), "completed");
    EXPECT_EQ(field(ocr, "frames_processed"), "7");
    EXPECT_EQ(field(ocr, "error"), "<missing>");
    EXPECT_GT(ttl(*conn_, proc_key("ocr")), 100);
    Fields yolo = hgetall(*conn_, proc_key("yolo"));
    EXPECT_EQ(field(yolo, "error"), "boom");
    EXPECT_EQ(field(yolo, "retry_count"), "1");
    EXPECT_EQ(field(yolo, "chunks_produced"), "2");
    EXPECT_GT(ttl(*conn_, proc_key("yolo")), 0);
}

TEST(RedisTransaction, TransactionsSentTogetherStandOrFallEachOnItsOwn) {
    QV_REQUIRE_SERVICE(url, "REDIS_URL");
    RedisClient client(url);
    RedisConnection conn = client.get_conn();
    const std::string a = "quorvane-test:txs:" + unique_uuid();
    const std::string b = "quorvane-test:txs:" + unique_uuid();
    // The refused middle block applies nothing and is the error thrown; the others are applied.
    EXPECT_THROW(conn.transactions({{{"SET", a, "1"}}, {{"SET", b, "1"}, {"NOSUCHCOMMAND"}}, {{"INCR", a}}}),
                 quorvane::Error);
    EXPECT_EQ(conn.command({"GET", a}).text, "2");
    EXPECT_TRUE(conn.command({"GET", b}).is_nil());
    // Nothing is left unread on the connection.
    auto replies = conn.transactions({{{"DEL", a}}, {{"EXISTS", a}, {"EXISTS", b}}});
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[1].size(), 2u);
    EXPECT_EQ(replies[1][0].integer, 0);
    EXPECT_EQ(conn.command({"PING"}).text, "PONG");
}

// What a MONITOR connection saw of the commands on `key`, as their first words in order
// ("multi", "hmset", "expire", "exec"), MULTI and EXEC included. Only the connection that sent
// the first command on `key` counts: tests running beside this one send MULTI and EXEC too.
std::vector<std::string> monitored(redisContext* monitor, const std::string& key, int expect) {
    struct Seen {
        std::string client, word;
        bool on_key;
    };
    std::vector<Seen> seen;
    std::string ours;
    auto words = [&] {
        std::vector<std::string> out;
        for (const auto& s : seen) {
            if (s.client == ours && (s.on_key || s.word == "multi" || s.word == "exec")) out.push_back(s.word);
        }
        return out;
    };
    while (ours.empty() || static_cast<int>(words().size()) < expect) {
        void* raw = nullptr;
        if (redisGetReply(monitor, &raw) != REDIS_OK || !raw) break;
        std::string line(static_cast<redisReply*>(raw)->str, static_cast<redisReply*>(raw)->len);
        freeReplyObject(raw);
        // 1700000000.123456 [0 127.0.0.1:5555] "HMSET" "key" ...
        auto open = line.find('[');
        auto close = line.find(']', open);
        auto q = line.find('"', close);
        if (open == std::string::npos || close == std::string::npos || q == std::string::npos) continue;
        auto end = line.find('"', q + 1);
        Seen s{line.substr(open + 1, close - open - 1), line.substr(q + 1, end - q - 1),
               line.find("\"" + key + "\"") != std::string::npos};
        for (auto& ch : s.word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (s.on_key && ours.empty()) ours = s.client;
        seen.push_back(std::move(s));
    }
    return words();
}

TEST_F(RedisStatusTest, StatusWritesAreOneTransaction) {
    auto settings = db::parse_redis_url(*quorvane::testing::service_env("REDIS_URL"));
    timeval tv{10, 0};
    redisContext* monitor = redisConnectWithTimeout(settings.host.c_str(), settings.port, tv);
    ASSERT_TRUE(monitor && monitor->err == 0);
    redisSetTimeout(monitor, tv);
    if (settings.password) {  // the local services' Redis asks for its password
        auto* auth = static_cast<redisReply*>(
            settings.user ? redisCommand(monitor, "AUTH %s %s", settings.user->c_str(), settings.password->c_str())
                          : redisCommand(monitor, "AUTH %s", settings.password->c_str()));
        ASSERT_TRUE(auth && auth->type != REDIS_REPLY_ERROR);
        freeReplyObject(auth);
    }
    freeReplyObject(redisCommand(monitor, "MONITOR"));

    client_->update_worker_job_status(uuid_, 1, "running", std::nullopt, 0, 1);
    client_->update_worker_processor_status(uuid_, "ocr", "running", std::nullopt, 0, 0, 0, 0, 1);
    EXPECT_EQ(monitored(monitor, job_key(), 4),
              (std::vector<std::string>{"multi", "hmset", "expire", "exec"}));
    EXPECT_EQ(monitored(monitor, proc_key("ocr"), 5),
              (std::vector<std::string>{"multi", "hmset", "hdel", "expire", "exec"}));
    redisFree(monitor);
}

TEST(RedisTransaction, RefusedCommandAppliesNothing) {
    QV_REQUIRE_SERVICE(url, "REDIS_URL");
    RedisClient client(url);
    RedisConnection conn = client.get_conn();
    const std::string key = "quorvane-test:tx:" + unique_uuid();
    EXPECT_THROW(conn.transaction({{"SET", key, "1"}, {"NOSUCHCOMMAND"}}), quorvane::Error);
    EXPECT_TRUE(conn.command({"GET", key}).is_nil()) << "a refused transaction applied its SET";
    // A command failing inside EXEC is reported too.
    conn.command({"SET", key, "text"});
    EXPECT_THROW(conn.transaction({{"HSET", key, "f", "v"}}), quorvane::Error);
    auto replies = conn.transaction({{"DEL", key}, {"EXISTS", key}});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].integer, 0);
}

TEST_F(RedisStatusTest, DeleteRemovesTheJobHashAndEveryProcessorHashOfThatVideoOnly) {
    const char* kinds[] = {"asr",  "cut",  "yolo",         "ocr",   "face",
                           "pose", "asrx", "visual_chunk", "scene", "story"};
    client_->update_worker_job_status(uuid_, 1, "completed", std::nullopt, 7, 7);
    for (const char* k : kinds) {
        client_->update_worker_processor_status(uuid_, k, "completed", std::nullopt, 1, 1, 1, 0, 0);
    }
    const std::string other = unique_uuid();
    client_->update_worker_job_status(other, 2, "running", std::nullopt, 0, 7);
    client_->update_worker_processor_status(other, "asr", "running", std::nullopt, 0, 0, 0, 0, 0);

    client_->delete_worker_job(uuid_);
    EXPECT_EQ(conn_->command({"EXISTS", job_key()}).integer, 0);
    for (const char* k : kinds) {
        EXPECT_EQ(conn_->command({"EXISTS", proc_key(k)}).integer, 0) << k;
    }
    EXPECT_EQ(conn_->command({"EXISTS", db::redis_keys::job_status(prefix(), other)}).integer, 1);
    EXPECT_EQ(conn_->command({"EXISTS", db::redis_keys::processor_status(prefix(), other, "asr")})
                  .integer,
              1);
    client_->delete_worker_job(other);
    // Nothing left to delete is no error.
    EXPECT_NO_THROW(client_->delete_worker_job(uuid_));
}

TEST(RedisConnectionTest, CommandsAreSentAsWordsAndErrorsAreThrown) {
    QV_REQUIRE_SERVICE(url, "REDIS_URL");
    RedisConnection conn = RedisClient(url).get_conn();
    const std::string key = prefix() + "test:" + unique_uuid();
    // Spaces, quotes and binary bytes travel unchanged: there is no command text to inject into.
    const std::string value = std::string("a b \"c\"\r\n%s\0end", 16);
    EXPECT_EQ(conn.command({"SET", key, value, "EX", "60"}).text, "OK");
    RedisReply got = conn.command({"GET", key});
    EXPECT_EQ(got.type, RedisReply::Type::string);
    EXPECT_EQ(got.text, value);
    EXPECT_TRUE(conn.command({"GET", key + ":missing"}).is_nil());
    try {
        conn.command({"HGET", key, "f"});
        ADD_FAILURE() << "a WRONGTYPE reply was not thrown";
    } catch (const quorvane::Error& e) {
        EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos) << e.what();
    }
    conn.command({"DEL", key});
}

TEST(RedisConnectionTest, UnreachableServerFailsWithGetConnectionMessage) {
    int port;
    {
        quorvane::testing::PrivateRedis gone;  // a port that just stopped listening
        port = gone.port();
    }
    RedisClient client("redis://127.0.0.1:" + std::to_string(port));
    try {
        client.update_worker_job_status("u", 1, "running", std::nullopt, 0, 1);
        ADD_FAILURE() << "no error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().front(), "Failed to get Redis connection");
        EXPECT_GE(e.chain().size(), 2u);
    }
}

// ---- password, database ----

TEST(RedisAuth, RightPasswordWritesAndWrongPasswordIsRefused) {
    const std::string password = "p@ss:w/rd%";
    quorvane::testing::PrivateRedis server({"--requirepass", password});
    const std::string encoded = "p%40ss%3Aw%2Frd%25";

    RedisClient good(server.url(":" + encoded + "@"));
    good.update_worker_job_status("u-auth", 5, "running", std::nullopt, 0, 3);
    RedisConnection conn = good.get_conn();
    EXPECT_EQ(field(hgetall(conn, db::redis_keys::job_status(prefix(), "u-auth")), "job_id"), "5");

    // The user name form authenticates as that user.
    RedisClient named(server.url("default:" + encoded + "@"));
    EXPECT_EQ(named.get_conn().command({"PING"}).text, "PONG");

    RedisClient wrong(server.url(":wrong@"));
    try {
        wrong.update_worker_job_status("u-wrong", 5, "running", std::nullopt, 0, 3);
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().front(), "Failed to get Redis connection");
        EXPECT_EQ(std::string(e.what()).find("wrong@"), std::string::npos);
    }
    EXPECT_EQ(conn.command({"EXISTS", db::redis_keys::job_status(prefix(), "u-wrong")}).integer, 0);

    // Without a password the server refuses the write itself, and that error comes back.
    RedisClient anonymous(server.url());
    EXPECT_THROW(anonymous.update_worker_job_status("u-anon", 5, "running", std::nullopt, 0, 3),
                 quorvane::Error);
    EXPECT_EQ(conn.command({"EXISTS", db::redis_keys::job_status(prefix(), "u-anon")}).integer, 0);
}

TEST(RedisAuth, DatabaseNumberOfTheUrlIsSelected) {
    quorvane::testing::PrivateRedis server;
    RedisClient in_three(server.url("", "/3"));
    in_three.update_worker_job_status("u-db", 1, "running", std::nullopt, 0, 1);
    const std::string key = db::redis_keys::job_status(prefix(), "u-db");
    EXPECT_EQ(RedisClient(server.url()).get_conn().command({"EXISTS", key}).integer, 0);
    EXPECT_EQ(RedisClient(server.url("", "/3")).get_conn().command({"EXISTS", key}).integer, 1);
}

// ---- kept connections ----

namespace {

// Connections the server has accepted since it started (INFO stats).
std::int64_t connections_received(RedisConnection& conn) {
    const std::string info = conn.command({"INFO", "stats"}).text;
    const std::string name = "total_connections_received:";
    const auto at = info.find(name);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in INFO");
    return std::stoll(info.substr(at + name.size()));
}

}  // namespace

TEST(RedisKeptConnection, OneThreadsOperationsShareOneConnection) {
    quorvane::testing::PrivateRedis server;
    RedisConnection checker = RedisClient(server.url()).get_conn();
    RedisClient client(server.url());
    const std::int64_t before = connections_received(checker);
    for (int i = 0; i < 10; ++i) {
        client.update_worker_job_status("u-kept", i, "running", std::nullopt, i, 10);
        client.update_worker_processor_status("u-kept", "ocr", "running", std::nullopt, i, 0, 10, 0, 0);
        client.update_worker_processor_statuses(
            "u-kept", {{.processor = "yolo", .status = "running", .error = std::nullopt, .current = i,
                        .chunks_produced = 0, .total = 10, .retry_count = 0, .pid = 0}});
        client.command({"SET", prefix() + "kept", std::to_string(i)});
    }
    client.delete_worker_job("u-other");
    const RedisClient copy = client;  // a copy shares the kept connections
    copy.update_worker_job_status("u-kept", 99, "completed", std::nullopt, 10, 10);
    EXPECT_EQ(connections_received(checker) - before, 1);
    EXPECT_EQ(client.connections_opened(), 1u);
    EXPECT_EQ(field(hgetall(checker, db::redis_keys::job_status(prefix(), "u-kept")), "job_id"), "99");
    EXPECT_EQ(field(hgetall(checker, db::redis_keys::processor_status(prefix(), "u-kept", "yolo")), "current"),
              "9");
    EXPECT_EQ(checker.command({"GET", prefix() + "kept"}).text, "9");
}

TEST(RedisKeptConnection, ConnectionClosedByTheServerIsReplacedAndNoWriteIsLostOrRepeated) {
    quorvane::testing::PrivateRedis server;
    RedisConnection checker = RedisClient(server.url()).get_conn();
    RedisClient client(server.url());
    const std::string counter = prefix() + "kept-counter";
    EXPECT_EQ(client.command({"INCR", counter}).integer, 1);
    // The server drops every client but the checker, as on a timeout or an admin's kill.
    EXPECT_GE(checker.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).integer, 1);
    EXPECT_EQ(client.command({"INCR", counter}).integer, 2);
    client.update_worker_job_status("u-killed", 3, "running", std::nullopt, 0, 1);
    EXPECT_EQ(checker.command({"GET", counter}).text, "2");
    EXPECT_EQ(field(hgetall(checker, db::redis_keys::job_status(prefix(), "u-killed")), "job_id"), "3");
    EXPECT_EQ(client.connections_opened(), 2u);
}

TEST(RedisKeptConnection, ServerRestartBetweenWritesIsNoErrorAndServerGoneIsOne) {
    std::optional<quorvane::testing::PrivateRedis> server(std::in_place);
    const int port = server->port();
    RedisClient client(server->url());
    client.update_worker_job_status("u-restart", 1, "running", std::nullopt, 0, 2);
    server.reset();
    server.emplace(std::vector<std::string>{}, port);  // empty again: nothing persists
    client.update_worker_job_status("u-restart", 2, "running", std::nullopt, 1, 2);
    client.update_worker_processor_status("u-restart", "asr", "completed", std::nullopt, 2, 1, 2, 0, 0);
    RedisConnection checker = RedisClient(server->url()).get_conn();
    EXPECT_EQ(field(hgetall(checker, db::redis_keys::job_status(prefix(), "u-restart")), "job_id"), "2");
    EXPECT_EQ(field(hgetall(checker, db::redis_keys::processor_status(prefix(), "u-restart", "asr")), "status"),
              "completed");

    server.reset();
    try {
        client.update_worker_job_status("u-restart", 3, "running", std::nullopt, 2, 2);
        ADD_FAILURE() << "a write to a stopped server succeeded";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().front(), "Failed to get Redis connection") << e.what();
    }
}

// A Redis server of the test's own that speaks just enough of the protocol for the status
// writes: it answers MULTI, queues, EXEC, and plain commands, and records each command when
// it takes effect (at EXEC inside a transaction). Its first connection is closed after `cut`
// units (a plain command or a whole transaction) were answered on it, once it has read
// everything the client sent: what was sent after those units was not applied.
class CuttingRedis {
public:
    explicit CuttingRedis(std::size_t cut) : cut_(cut) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CuttingRedis() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    // Each applied command's words joined by spaces, with the connection's number (from 1).
    std::vector<std::pair<int, std::string>> applied() const {
        std::lock_guard lock(mutex_);
        return applied_;
    }

private:
    void serve() {
        int number = 0;
        while (!stop_) {
            pollfd pfd{listener_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // One client at a time is enough: the client under test uses one connection at once.
            talk(fd, ++number);
            ::close(fd);
        }
    }

    void talk(int fd, int number) {
        std::string in;
        std::size_t answered = 0;
        std::vector<std::vector<std::string>> queued;
        bool in_multi = false;
        char buf[4096];
        while (!stop_) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            std::string out;
            while (auto words = take_command(in)) {
                const std::string& name = words->at(0);
                if (name == "MULTI") {
                    in_multi = true;
                    out += "+OK\r\n";
                } else if (name == "EXEC") {
                    out += "*" + std::to_string(queued.size()) + "\r\n";
                    for (const auto& q : queued) {
                        record(number, q);
                        out += ":1\r\n";
                    }
                    queued.clear();
                    in_multi = false;
                    ++answered;
                } else if (in_multi) {
                    queued.push_back(*words);
                    out += "+QUEUED\r\n";
                } else {
                    record(number, *words);
                    out += ":1\r\n";
                    ++answered;
                }
                if (number == 1 && answered == cut_) {
                    // Whatever else comes is read and dropped, so that the close is an orderly
                    // end of stream after the answers, not a reset.
                    send_all(fd, out);
                    while (::poll(&pfd, 1, 200) > 0 && ::read(fd, buf, sizeof buf) > 0) {
                    }
                    ::shutdown(fd, SHUT_WR);
                    return;
                }
            }
            send_all(fd, out);
        }
    }

    static void send_all(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // One complete "*N\r\n$len\r\nword\r\n..." request off the front of `in`, if there is one.
    static std::optional<std::vector<std::string>> take_command(std::string& in) {
        std::size_t pos = 0;
        auto line = [&]() -> std::optional<std::string> {
            const auto end = in.find("\r\n", pos);
            if (end == std::string::npos) return std::nullopt;
            std::string l = in.substr(pos, end - pos);
            pos = end + 2;
            return l;
        };
        const auto head = line();
        if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
        std::vector<std::string> words;
        for (int i = std::stoi(head->substr(1)); i > 0; --i) {
            const auto size = line();
            if (!size) return std::nullopt;
            const std::size_t len = std::stoul(size->substr(1));
            if (in.size() < pos + len + 2) return std::nullopt;
            words.push_back(in.substr(pos, len));
            pos += len + 2;
        }
        in.erase(0, pos);
        return words;
    }

    void record(int number, const std::vector<std::string>& words) {
        std::string text;
        for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
        std::lock_guard lock(mutex_);
        applied_.emplace_back(number, text);
    }

    std::size_t cut_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> applied_;
};

// A kept connection that fails partway through a write: what was answered on it is not sent
// again, and what was not goes once more on a new connection, in order.
TEST(RedisKeptConnection, AFailureMidWriteRepeatsNothingAnsweredAndLosesNothing) {
    struct Case {
        const char* name;
        std::size_t cut;  // units answered on the first connection, the first write's one included
        std::function<void(const RedisClient&)> write;
        std::vector<std::string> applied_once;  // the second write's commands, each applied once
    };
    const std::string job = db::redis_keys::job_status(prefix(), "u-cut");
    auto proc = [&](const char* p) { return db::redis_keys::processor_status(prefix(), "u-cut", p); };
    auto write = [](const char* p, const char* status) {
        return RedisClient::ProcessorStatusWrite{.processor = p, .status = status, .error = std::string("e"),
                                                 .current = 1, .chunks_produced = 0, .total = 2,
                                                 .retry_count = 0, .pid = 0};
    };
    const std::vector<Case> cases = {
        {"cut after the first of three transactions", 2,
         [&](const RedisClient& c) {
             c.update_worker_processor_statuses(
                 "u-cut", {write("ocr", "s1"), write("yolo", "s2"), write("face", "s3")});
         },
         {"EXPIRE " + proc("ocr"), "EXPIRE " + proc("yolo"), "EXPIRE " + proc("face")}},
        {"cut after two of three transactions", 3,
         [&](const RedisClient& c) {
             c.update_worker_processor_statuses(
                 "u-cut", {write("ocr", "s1"), write("yolo", "s2"), write("face", "s3")});
         },
         {"EXPIRE " + proc("ocr"), "EXPIRE " + proc("yolo"), "EXPIRE " + proc("face")}},
        {"cut before any answer of a transaction", 1,
         [&](const RedisClient& c) { c.update_worker_job_status("u-cut", 2, "running", std::nullopt, 0, 1); },
         {"EXPIRE " + job}},
        {"cut after four deletions of eleven", 5,
         [&](const RedisClient& c) { c.delete_worker_job("u-cut"); },
         {"DEL " + job, "DEL " + proc("asr"), "DEL " + proc("cut"), "DEL " + proc("yolo"), "DEL " + proc("ocr"),
          "DEL " + proc("face"), "DEL " + proc("pose"), "DEL " + proc("asrx"), "DEL " + proc("visual_chunk"),
          "DEL " + proc("scene"), "DEL " + proc("story")}},
    };
    for (const auto& c : cases) {
        CuttingRedis server(c.cut);
        RedisClient client(server.url());
        client.command({"PING"});  // the first unit; the connection is kept
        EXPECT_NO_THROW(c.write(client)) << c.name;
        EXPECT_EQ(client.connections_opened(), 2u) << c.name;
        // Each wanted command (its first words) applied once, in the order written, across the
        // two connections.
        std::vector<std::string> seen;
        for (const auto& a : server.applied()) {
            for (const auto& want : c.applied_once) {
                if (a.second == want || a.second.rfind(want + " ", 0) == 0) seen.push_back(want);
            }
        }
        EXPECT_EQ(seen, c.applied_once) << c.name;
    }
}

TEST(RedisKeptConnection, ThreadsAtOnceNeverShareAConnection) {
    quorvane::testing::PrivateRedis server;
    RedisClient client(server.url());
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = prefix() + "threads:" + std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                try {
                    // A reply read by another thread would come back here as a wrong count.
                    if (client.command({"INCR", key}).integer != i) ++failures;
                    client.update_worker_job_status("u-thread-" + std::to_string(t), i, "running", std::nullopt,
                                                    i, kRounds);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(client.connections_opened(), static_cast<std::size_t>(kThreads));
    RedisConnection checker = client.get_conn();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(checker.command({"GET", prefix() + "threads:" + std::to_string(t)}).text,
                  std::to_string(kRounds));
    }
    // The connections kept at rest, plus the checker.
    const std::string list = checker.command({"CLIENT", "LIST"}).text;
    EXPECT_LE(static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')), RedisClient::kMaxKeptConnections + 1);
}

// ---- progress channel ----

TEST(RedisProgress, MessagesPublishedOnTheVideoChannelAreDecoded) {
    QV_REQUIRE_SERVICE(url, "REDIS_URL");
    RedisClient client;
    const std::string uuid = unique_uuid();
    db::RedisSubscription sub = client.subscribe_progress(uuid);
    EXPECT_EQ(sub.channel(), prefix() + "progress:" + uuid);
    RedisConnection pub = client.get_conn();

    struct Case {
        const char* name;
        std::string payload;
        bool decodes;
        db::ProgressMessage expected;
    };
    auto msg = [](std::string type, std::string proc, std::string u, std::int64_t ts,
                  db::ProgressData d) {
        return db::ProgressMessage{std::move(type), std::move(proc), std::move(u), ts, std::move(d)};
    };
    const Case cases[] = {
        {"full", R"({"type":"PROGRESS","processor":"asr","uuid":"v1","timestamp":1700000000123,"data":{"message":"half","current":5,"total":10}})",
         true, msg("PROGRESS", "asr", "v1", 1700000000123, {"half", 5, 10})},
        {"empty data, unknown members skipped, any order",
         R"({"extra":[1,{"x":2}],"data":{},"timestamp":-1,"uuid":"v1","processor":"face","type":"START"})",
         true, msg("START", "face", "v1", -1, {})},
        {"null members are absent",
         R"({"type":"INFO","processor":"ocr","uuid":"v1","timestamp":0,"data":{"message":null,"current":null,"total":7}})",
         true, msg("INFO", "ocr", "v1", 0, {std::nullopt, std::nullopt, 7})},
        {"32-bit limits", R"({"type":"PROGRESS","processor":"cut","uuid":"v1","timestamp":9223372036854775807,"data":{"current":-2147483648,"total":2147483647}})",
         true, msg("PROGRESS", "cut", "v1", INT64_MAX, {std::nullopt, INT32_MIN, INT32_MAX})},
        {"not JSON", "progress 50%", false, {}},
        {"not an object", "[1,2,3]", false, {}},
        {"truncated", R"({"type":"START","processor":"asr")", false, {}},
        {"no data", R"({"type":"START","processor":"asr","uuid":"v1","timestamp":1})", false, {}},
        {"no timestamp", R"({"type":"START","processor":"asr","uuid":"v1","data":{}})", false, {}},
        {"no type", R"({"processor":"asr","uuid":"v1","timestamp":1,"data":{}})", false, {}},
        {"null uuid", R"({"type":"START","processor":"asr","uuid":null,"timestamp":1,"data":{}})", false, {}},
        {"fractional timestamp", R"({"type":"START","processor":"asr","uuid":"v1","timestamp":1.5,"data":{}})", false, {}},
        {"exponent timestamp", R"({"type":"START","processor":"asr","uuid":"v1","timestamp":1e3,"data":{}})", false, {}},
        {"timestamp past 64 bits", R"({"type":"START","processor":"asr","uuid":"v1","timestamp":9223372036854775808,"data":{}})", false, {}},
        {"string timestamp", R"({"type":"START","processor":"asr","uuid":"v1","timestamp":"1","data":{}})", false, {}},
        {"current past 32 bits", R"({"type":"PROGRESS","processor":"asr","uuid":"v1","timestamp":1,"data":{"current":2147483648}})", false, {}},
        {"total below 32 bits", R"({"type":"PROGRESS","processor":"asr","uuid":"v1","timestamp":1,"data":{"total":-2147483649}})", false, {}},
        {"data not an object", R"({"type":"START","processor":"asr","uuid":"v1","timestamp":1,"data":[]})", false, {}},
        {"message not a string", R"({"type":"INFO","processor":"asr","uuid":"v1","timestamp":1,"data":{"message":5}})", false, {}},
        {"type given twice", R"({"type":"START","type":"ERROR","processor":"asr","uuid":"v1","timestamp":1,"data":{}})", false, {}},
        {"current given twice in data", R"({"type":"PROGRESS","processor":"asr","uuid":"v1","timestamp":1,"data":{"current":1,"current":2}})", false, {}},
        {"not UTF-8", std::string("{\"type\":\"INFO\",\"processor\":\"asr\",\"uuid\":\"v\xff\",\"timestamp\":1,\"data\":{}}"), false, {}},
    };

    // A message for another video goes to another channel and never arrives here.
    pub.command({"PUBLISH", db::redis_keys::progress_channel(prefix(), unique_uuid()),
                 R"({"type":"START","processor":"asr","uuid":"other","timestamp":1,"data":{}})"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pub.command({"PUBLISH", sub.channel(), c.payload}).integer, 1);
        auto got = sub.next_message(std::chrono::seconds(10));
        ASSERT_TRUE(got.has_value()) << "no message arrived";
        EXPECT_EQ(got->channel, sub.channel());
        ASSERT_EQ(got->payload, c.payload);
        if (!c.decodes) {
            EXPECT_THROW(db::parse_progress_message(got->payload), quorvane::Error);
            continue;
        }
        db::ProgressMessage m = db::parse_progress_message(got->payload);
        EXPECT_EQ(m.type, c.expected.type);
        EXPECT_EQ(m.processor, c.expected.processor);
        EXPECT_EQ(m.uuid, c.expected.uuid);
        EXPECT_EQ(m.timestamp, c.expected.timestamp);
        EXPECT_EQ(m.data.message, c.expected.data.message);
        EXPECT_EQ(m.data.current, c.expected.data.current);
        EXPECT_EQ(m.data.total, c.expected.data.total);
    }
}

TEST(RedisProgress, DecodeErrorNamesTheFault) {
    try {
        db::parse_progress_message(R"({"type":"START","processor":"asr","uuid":"v1","data":{}})");
        ADD_FAILURE() << "decoded";
    } catch (const quorvane::Error& e) {
        EXPECT_NE(std::string(e.what()).find("timestamp"), std::string::npos) << e.what();
    }
}

TEST(RedisProgress, StreamEndsWhenTheServerDropsTheSubscriber) {
    quorvane::testing::PrivateRedis server;
    RedisClient client(server.url());
    db::RedisSubscription sub = client.subscribe_progress("u-end");
    RedisConnection admin = client.get_conn();
    EXPECT_EQ(admin.command({"PUBLISH", sub.channel(), "first"}).integer, 1);
    auto first = sub.next_message(std::chrono::seconds(10));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->payload, "first");
    admin.command({"CLIENT", "KILL", "TYPE", "pubsub"});
    EXPECT_THROW(sub.next_message(std::chrono::seconds(10)), quorvane::Error);
}

TEST(RedisProgress, SubscribingToAnUnreachableServerFails) {
    int port;
    {
        quorvane::testing::PrivateRedis gone;
        port = gone.port();
    }
    RedisClient client("redis://127.0.0.1:" + std::to_string(port));
    EXPECT_THROW(client.subscribe_progress("u"), quorvane::Error);
}
