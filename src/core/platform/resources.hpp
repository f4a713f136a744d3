#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "core/platform/parse.hpp"

namespace quorvane::core::platform {

// A snapshot of the machine's load (CPU idle share, memory, GPU) and the rule that turns it into
// a cap on concurrent analysis processors. A plain value; taking a snapshot never fails (a
// figure that cannot be sampled takes its fallback) and blocks while the machine is asked.
// Safe to use from any thread; snapshots share nothing.
struct SystemResources {
    double cpu_idle_pct = 50.0;
    double cpu_used_pct = 50.0;
    std::uint64_t memory_total_mb = 0;
    std::uint64_t memory_available_mb = 0;
    double memory_used_pct = 0.0;
    bool gpu_available = false;
    std::optional<double> gpu_utilization_pct;
    std::optional<double> gpu_memory_used_pct;

    // A fresh snapshot of this machine.
    static SystemResources check();
    // A snapshot whose CPU idle share is this process's RecentCpuIdle (below) over /proc/stat,
    // memory and GPU read with it; the last snapshot again while it is less than
    // RecentCpuIdle::kWindow old; check() where /proc/stat cannot be read. The worker's slot
    // tests and poll cycles take this one: they come many times a second while runs start, and
    // each check() would wait its 250 ms sample (and start nvidia-smi).
    static SystemResources check_recent();

    // The snapshot that these readings give (the derived figures computed as check does).
    static SystemResources from_readings(double cpu_idle_pct, std::uint64_t available_mb,
                                         std::uint64_t total_mb,
                                         const core::platform::parse::GpuReading& gpu);

    // The CPU idle percentage (fallback 50.0).
    static double get_cpu_idle();
    // (available MiB, total MiB).
    static std::pair<std::uint64_t, std::uint64_t> get_memory_info();
    static core::platform::parse::GpuReading get_gpu_info();

    // The cap for this snapshot, at least 1: `configured` lowered by the first matching row of
    // each of the memory, CPU, GPU-utilisation and GPU-memory groups, each matching row logged.
    std::size_t safe_max_concurrent(std::size_t configured) const;
};

// The CPU idle share over a recent window, measured without a wait where a reading of the CPU
// counters is recent enough to measure from:
//   - the last reading is less than kWindow old: the last idle share again, nothing read;
//   - it is kWindow to kLongest old: the share between it and a reading taken now;
//   - there is none, or it is older: two readings kWindow apart (the caller waits), as check().
// A reading that fails gives 50.0, check()'s fallback. Thread-safe; callers that come during a
// wait get its outcome after it.
class RecentCpuIdle {
public:
    using Clock = std::chrono::steady_clock;
    using Reader = std::function<std::optional<core::platform::parse::CpuTimes>()>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    static constexpr std::chrono::milliseconds kWindow{250};
    static constexpr std::chrono::milliseconds kLongest{2000};

    double sample(Clock::time_point now, const Reader& read, const Sleeper& sleep);

private:
    std::mutex mutex_;
    std::optional<core::platform::parse::CpuTimes> last_;
    Clock::time_point last_at_{};
    double last_idle_ = 50.0;
};

}  // namespace quorvane::core::platform
