#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::api::server {

// A process-wide cell holding one instant of the monotonic clock, filled at most once.
// Lock-free; safe from any thread.
class StartInstant {
public:
    // Fills the cell with now; a second call leaves the first instant (and returns false).
    bool fill() noexcept;
    // The instant, or nullopt while the cell is empty.
    std::optional<std::chrono::steady_clock::time_point> get() const noexcept;

private:
    std::atomic<std::int64_t> ticks_{kEmpty};
    static constexpr std::int64_t kEmpty = INT64_MIN;
};

// When the API server of this process started: filled by start_server as its first step.
extern StartInstant SERVER_START;

// Whole milliseconds on the monotonic clock since SERVER_START; 0 while it is empty.
std::uint64_t get_uptime_ms() noexcept;

}  // namespace quorvane::api::server
