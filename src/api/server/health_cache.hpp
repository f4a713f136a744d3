#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/server/records.hpp"

// The verdict of GET /health on the four service probes, and the cache the server keeps of it
// (AppState::health_cache).
namespace quorvane::api::server {

// "ok" when all four report exactly "ok", else "degraded".
std::string overall_status(const ServiceHealth& services);

// The verdict of GET /health between probe rounds. Under load every request used to open a
// connection to each service; now a round whose four probes all said "ok" serves every request
// for `lifetime` (REDIS_CACHE_TTL_HEALTH, the lifetime of the Redis mark that round writes), and
// requests that come while a round runs wait for that round instead of probing too. A degraded
// verdict is not kept: the next request probes again. Safe from any number of threads.
class HealthCache {
public:
    // A lifetime of zero or less keeps nothing: every call probes.
    explicit HealthCache(std::chrono::milliseconds lifetime);

    // The kept "ok" services while fresh; else the result of the round under way, or of a new
    // round of `probe` run on this thread. An exception of `probe` reaches its caller only.
    ServiceHealth services(const std::function<ServiceHealth()>& probe);

private:
    using Clock = std::chrono::steady_clock;

    const std::chrono::milliseconds lifetime_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::uint64_t round_ = 0;       // rounds ended, thrown ones included
    std::uint64_t last_round_ = 0;  // the round that gave last_
    std::optional<ServiceHealth> last_;
    Clock::time_point taken_;       // when the round that gave last_ began
};

}  // namespace quorvane::api::server
