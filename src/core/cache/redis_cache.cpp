#include "core/cache/redis_cache.hpp"

#include <shared_mutex>

#include "core/config.hpp"

namespace quorvane::core::cache {

// The client sits behind a read-write lock shared by all copies; operations only read-lock it.
struct RedisCache::SharedClient {
    explicit SharedClient(db::RedisClient c) : client(std::move(c)) {}
    std::shared_mutex lock;
    db::RedisClient client;
};

RedisCache::RedisCache() : RedisCache(db::RedisClient()) {}

RedisCache::RedisCache(db::RedisClient client)
    : shared_(std::make_shared<SharedClient>(std::move(client))) {}

std::string RedisCache::prefixed_key(const std::string& key) const {
    return config::redis_key_prefix() + "cache:" + key;
}

void RedisCache::set_health(const std::string& value) const {
    const std::uint64_t ttl = config::cache::redis_cache_ttl_health();
    std::shared_lock guard(shared_->lock);
    db::RedisConnection conn = shared_->client.get_conn();
    // A lifetime of 0 means "do not cache": an earlier entry must not outlive that choice.
    if (ttl == 0) {
        conn.command({"DEL", prefixed_key("health")});
        return;
    }
    conn.command({"SETEX", prefixed_key("health"), std::to_string(ttl), value});
}

}  // namespace quorvane::core::cache
