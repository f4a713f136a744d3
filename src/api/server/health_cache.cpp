/*
 * Judges four services and keeps a fully healthy verdict for a limited time. With a positive
 * lifetime, one thread at a time probes with the mutex released, while others wait for the round
 * counter to move.
 */
#include "api/server/health_cache.hpp"

#include <memory>
#include <optional>

#include "api/server/app_state.hpp"
#include "core/config.hpp"

namespace quorvane::api::server {

std::string overall_status(const ServiceHealth& s) {
    for (const ServiceStatus* p : {&s.postgres, &s.redis, &s.qdrant, &s.mongodb}) {
        if (p->status != "ok") return "degraded";
    }
    return "ok";
}

HealthCache::HealthCache(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

ServiceHealth HealthCache::services(const std::function<ServiceHealth()>& probe) {
    if (lifetime_.count() <= 0) return probe();
    std::unique_lock lock(mutex_);
    while (true) {
        if (last_ && overall_status(*last_) == "ok" && Clock::now() - taken_ < lifetime_) return *last_;
        if (!running_) break;
        // A round is under way: its result serves this call too.
        const std::uint64_t round = round_;
        ended_.wait(lock, [&] { return round_ != round; });
        // A degraded result also serves those who waited for it. A round that threw raises round_
        // alone, say to 5 with last_round_ still 4, so the waiters loop and one of them probes.
        if (last_ && last_round_ == round_) return *last_;
    }
    running_ = true;
    // Age counts from before the probe: with a 30 s lifetime, a probe that takes 2 s leaves 28 s
    // of use.
    const auto started = Clock::now();
    lock.unlock();
    std::optional<ServiceHealth> result;
    try {
        result = probe();
    } catch (...) {
        lock.lock();
        running_ = false;
        ++round_;
        ended_.notify_all();
        throw;
    }
    lock.lock();
    last_ = *result;
    taken_ = started;
    running_ = false;
    last_round_ = ++round_;
    ended_.notify_all();
    return *result;
}

std::shared_ptr<HealthCache> make_health_cache() {
    return std::make_shared<HealthCache>(std::chrono::seconds(core::config::cache::redis_cache_ttl_health()));
}

}  // namespace quorvane::api::server
