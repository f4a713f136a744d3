/*
 * Records once when the server started, as steady-clock ticks in one atomic integer where
 * INT64_MIN means empty, and works out the uptime from it.
 */
#include "api/server/uptime.hpp"

namespace quorvane::api::server {

StartInstant SERVER_START;

bool StartInstant::fill() noexcept {
    std::int64_t expected = kEmpty;
    std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The exchange succeeds only while the cell is empty, so of several racing callers just one
    // sets the instant.
    return ticks_.compare_exchange_strong(expected, now);
}

std::optional<std::chrono::steady_clock::time_point> StartInstant::get() const noexcept {
    std::int64_t t = ticks_.load();
    if (t == kEmpty) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
}

std::uint64_t get_uptime_ms() noexcept {
    auto start = SERVER_START.get();
    if (!start) return 0;
    auto elapsed = std::chrono::steady_clock::now() - *start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace quorvane::api::server
