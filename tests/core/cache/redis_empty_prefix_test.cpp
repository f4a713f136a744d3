// test-labels: redis
// Settings are read once per process, so this file sets its own before any test reads them:
// an empty key prefix and a health TTL of 0.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/cache/redis_cache.hpp"
#include "core/db/redis_client.hpp"
#include "core/error.hpp"
#include "support/redis_server.hpp"

namespace {
const bool kSettings = [] {
    ::setenv("QUORVANE_REDIS_PREFIX", "", 1);
    ::setenv("REDIS_CACHE_TTL_HEALTH", "0", 1);
    return true;
}();
}  // namespace

using quorvane::core::cache::RedisCache;
using quorvane::core::db::RedisClient;

TEST(RedisEmptyPrefix, KeysAndChannelsBeginWithTheirOwnNames) {
    ASSERT_TRUE(kSettings);
    quorvane::testing::PrivateRedis server;
    RedisClient client(server.url());
    auto conn = client.get_conn();
    client.update_worker_job_status("u1", 1, "running", std::nullopt, 0, 1);
    client.update_worker_processor_status("u1", "asr", "running", std::nullopt, 0, 0, 0, 0, 0);
    EXPECT_EQ(conn.command({"EXISTS", "worker:job:u1"}).integer, 1);
    EXPECT_EQ(conn.command({"EXISTS", "worker:job:u1:processor:asr"}).integer, 1);
    EXPECT_EQ(client.subscribe_progress("u1").channel(), "progress:u1");
    client.delete_worker_job("u1");
    EXPECT_EQ(conn.command({"DBSIZE"}).integer, 0);

    EXPECT_EQ(RedisCache(client).prefixed_key("health"), "cache:health");
}

TEST(RedisEmptyPrefix, ZeroHealthTtlCachesNothing) {
    quorvane::testing::PrivateRedis server;
    RedisCache cache(RedisClient(server.url()));
    // A lifetime of 0 means "do not cache": no SETEX with 0, which the server would refuse.
    EXPECT_NO_THROW(cache.set_health("ok"));
    EXPECT_EQ(RedisClient(server.url()).get_conn().command({"EXISTS", "cache:health"}).integer, 0);
}
