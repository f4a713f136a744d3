// test-labels: redis
#include "core/cache/redis_cache.hpp"

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "support/redis_server.hpp"
#include "support/test_env.hpp"

using quorvane::core::cache::RedisCache;
using quorvane::core::db::RedisClient;

namespace {
const std::string& prefix() { return quorvane::core::config::redis_key_prefix(); }
}  // namespace

TEST(RedisCacheTest, KeysLiveUnderTheCacheNamespace) {
    RedisCache cache(RedisClient("redis://127.0.0.1:1"));  // opens nothing
    EXPECT_EQ(cache.prefixed_key("health"), prefix() + "cache:health");
    EXPECT_EQ(cache.prefixed_key("a:b"), prefix() + "cache:a:b");
}

TEST(RedisCacheTest, HealthEntryHoldsTheValueForTheConfiguredTtl) {
    quorvane::testing::PrivateRedis server;
    RedisCache cache(RedisClient(server.url()));
    auto conn = RedisClient(server.url()).get_conn();
    const std::string key = prefix() + "cache:health";
    const auto ttl_setting = static_cast<std::int64_t>(
        quorvane::core::config::cache::redis_cache_ttl_health());

    cache.set_health("ok");
    EXPECT_EQ(conn.command({"GET", key}).text, "ok");
    auto ttl = conn.command({"TTL", key}).integer;
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, ttl_setting);

    // A second write within the TTL replaces the value and restarts the TTL; a copy shares the
    // client.
    conn.command({"EXPIRE", key, "1000000"});
    RedisCache copy = cache;
    copy.set_health("degraded");
    EXPECT_EQ(conn.command({"GET", key}).text, "degraded");
    EXPECT_LE(conn.command({"TTL", key}).integer, ttl_setting);

    // Once the TTL has run out the key is gone (made to run out at once here).
    conn.command({"PEXPIRE", key, "1"});
    for (int i = 0; i < 1000 && conn.command({"EXISTS", key}).integer == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(conn.command({"GET", key}).is_nil());
}

TEST(RedisCacheTest, UnreachableServerFailsWithGetConnectionMessage) {
    int port;
    {
        quorvane::testing::PrivateRedis gone;
        port = gone.port();
    }
    RedisCache cache(RedisClient("redis://127.0.0.1:" + std::to_string(port)));
    try {
        cache.set_health("ok");
        ADD_FAILURE() << "no error";
    } catch (const quorvane::Error& e) {
        EXPECT_EQ(e.chain().front(), "Failed to get Redis connection");
    }
}

TEST(RedisCacheTest, DefaultCacheUsesTheRedisUrlSetting) {
    QV_REQUIRE_SERVICE(url, "REDIS_URL");
    RedisCache cache;
    EXPECT_NO_THROW(cache.set_health("ok"));
    // Written on the server the setting names, with its lifetime.
    auto conn = RedisClient(url).get_conn();
    const std::string key = prefix() + "cache:health";
    EXPECT_EQ(conn.command({"GET", key}).text, "ok");
    auto ttl = conn.command({"TTL", key}).integer;
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, static_cast<std::int64_t>(
                       quorvane::core::config::cache::redis_cache_ttl_health()));
}

TEST(RedisCacheTest, ZeroTtlCachesNothing) {
    // The setting is read once per process, so it is set in a fresh one, which runs this test
    // again from the start: it finds the server of the first run through the environment.
    constexpr const char* kInherited = "QV_TEST_ZERO_TTL_REDIS_URL";
    std::unique_ptr<quorvane::testing::PrivateRedis> server;
    std::string url;
    if (const char* inherited = std::getenv(kInherited)) {
        url = inherited;
    } else {
        server = std::make_unique<quorvane::testing::PrivateRedis>();
        url = server->url();
        setenv(kInherited, url.c_str(), 1);
    }
    auto conn = RedisClient(url).get_conn();
    const std::string key = prefix() + "cache:health";
    if (server) conn.command({"SET", key, "stale"});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("REDIS_CACHE_TTL_HEALTH", "0", 1);
            try {
                RedisCache(RedisClient(url)).set_health("ok");
            } catch (const std::exception& e) {
                std::fprintf(stderr, "error: %s\n", e.what());
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv(kInherited);
    EXPECT_TRUE(conn.command({"GET", key}).is_nil()) << "a health entry was kept with TTL 0";
}
