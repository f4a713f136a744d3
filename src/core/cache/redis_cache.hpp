#pragma once

#include <memory>
#include <string>

#include "core/db/redis_client.hpp"

namespace quorvane::core::cache {

// A small keyed store on the Redis server under "{prefix}cache:"; it keeps the service health
// verdict. Copies share one client; safe to use from any number of threads at once (every call
// opens its own connection).
class RedisCache {
public:
    // Builds the client for the REDIS_URL setting; opens nothing. Throws the client's
    // quorvane::Error when the URL cannot be used.
    RedisCache();

    // Wraps an existing client (for an explicit server).
    explicit RedisCache(db::RedisClient client);

    // "{prefix}cache:{key}", the prefix being REDIS_KEY_PREFIX.
    std::string prefixed_key(const std::string& key) const;

    // Stores `value` under "{prefix}cache:health" for REDIS_CACHE_TTL_HEALTH seconds, replacing
    // any earlier value and its time to live; with a TTL of 0 nothing is cached and an earlier
    // entry is removed. Throws quorvane::Error: RedisClient::get_conn's error, or the
    // command's error unchanged.
    void set_health(const std::string& value) const;

private:
    struct SharedClient;
    std::shared_ptr<SharedClient> shared_;
};

}  // namespace quorvane::core::cache
