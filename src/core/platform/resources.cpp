/*
 * Gathers CPU, memory and GPU readings into one snapshot and derives from it how many jobs may run
 * at once. check samples afresh, while check_recent shares a process-wide snapshot and CPU sampler
 * so that frequent callers seldom wait; both end in from_readings, which computes the used shares.
 * safe_max_concurrent then reads only the snapshot's own fields. The shared state sits behind two
 * mutexes, one in RecentCpuIdle and one in check_recent, and they are not held together.
 */
#include "core/platform/resources.hpp"

#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/platform/machine.hpp"

namespace quorvane::core::platform {

double SystemResources::get_cpu_idle() { return platform::cpu_idle_pct(); }

std::pair<std::uint64_t, std::uint64_t> SystemResources::get_memory_info() {
    auto memory = platform::memory_info();
    return {memory.available_mb, memory.total_mb};
}

platform::parse::GpuReading SystemResources::get_gpu_info() { return platform::gpu_info(); }

SystemResources SystemResources::from_readings(double cpu_idle_pct, std::uint64_t available_mb,
                                               std::uint64_t total_mb,
                                               const platform::parse::GpuReading& gpu) {
    SystemResources r;
    r.cpu_idle_pct = cpu_idle_pct;
    r.memory_available_mb = available_mb;
    r.memory_total_mb = total_mb;
    // An unknown total is reported as nothing used, which also keeps zero out of the division
    // below.
    if (total_mb == 0) {
        r.memory_used_pct = 0.0;
    } else if (available_mb > total_mb) {
        r.memory_used_pct = 100.0;
    } else {
        // With 4000 of 16000 MiB available this is 12000 / 16000, or 75 percent. The subtraction
        // is unsigned and needs available_mb no larger than total_mb, as the branch above ensures.
        r.memory_used_pct = static_cast<double>(total_mb - available_mb) /
                            static_cast<double>(total_mb) * 100.0;
    }
    r.gpu_available = gpu.available;
    r.gpu_utilization_pct = gpu.utilization_pct;
    r.gpu_memory_used_pct = gpu.memory_used_pct;
    r.cpu_used_pct = 100.0 - cpu_idle_pct;
    return r;
}

SystemResources SystemResources::check() {
    double idle = get_cpu_idle();
    auto [available, total] = get_memory_info();
    auto gpu = get_gpu_info();
    return from_readings(idle, available, total, gpu);
}

double RecentCpuIdle::sample(Clock::time_point now, const Reader& read, const Sleeper& sleep) {
    namespace parse = platform::parse;
    // Held through the sleep, so threads arriving meanwhile queue here instead of each taking
    // their own pair of readings.
    std::lock_guard lock(mutex_);
    // A caller that queued during a wait brings a now earlier than last_at_; the negative
    // difference is below kWindow, so it gets the fresh share.
    if (last_ && now - last_at_ < kWindow) return last_idle_;
    if (last_ && now - last_at_ <= kLongest) {
        if (auto current = read()) {
            // If the counters do not give a share, control falls through to a new pair of
            // readings.
            if (auto idle = parse::cpu_idle_between(*last_, *current)) {
                last_ = current;
                last_at_ = now;
                last_idle_ = *idle;
                return *idle;
            }
        }
    }
    auto first = read();
    // A failed reading returns without touching last_, last_at_ or last_idle_, so the fallback is
    // not remembered as a measurement.
    if (!first) return 50.0;
    sleep(kWindow);
    auto second = read();
    if (!second) return 50.0;
    last_ = second;
    // now was taken before the sleep, so the window is added to date the second reading.
    last_at_ = now + kWindow;
    last_idle_ = parse::cpu_idle_between(*first, *second).value_or(50.0);
    return last_idle_;
}

SystemResources SystemResources::check_recent() {
    static RecentCpuIdle recent;
    // Tested once per process; the answer holds for all later calls.
    static const bool readable = platform::cpu_times().has_value();
    if (!readable) return check();
    // The whole snapshot is reused within the CPU share's window: the GPU reading starts a
    // process (nvidia-smi), which a burst of slot tests would otherwise start each time.
    static std::mutex mutex;
    static std::optional<std::pair<RecentCpuIdle::Clock::time_point, SystemResources>> last;
    const auto now = RecentCpuIdle::Clock::now();
    {
        // The lock covers only the lookup and is released before sampling. Threads that miss
        // together each read memory and GPU, and the last to finish sets the stored snapshot.
        std::lock_guard lock(mutex);
        if (last && now - last->first < RecentCpuIdle::kWindow) return last->second;
    }
    const double idle =
        recent.sample(now, platform::cpu_times, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    auto [available, total] = get_memory_info();
    SystemResources snapshot = from_readings(idle, available, total, get_gpu_info());
    std::lock_guard lock(mutex);
    // Dated after the readings, not with now: a slow GPU query could otherwise make the snapshot
    // stale on arrival.
    last.emplace(RecentCpuIdle::Clock::now(), snapshot);
    return snapshot;
}

std::size_t SystemResources::safe_max_concurrent(std::size_t configured) const {
    std::size_t limit = configured;
    // Caps only lower the limit, so the order of the groups does not matter. With 8 configured,
    // 3500 MiB available caps at 3 and 25 percent idle at 2, giving 2.
    auto cap = [&](std::size_t value) { limit = std::min(limit, value); };

    const auto mem = memory_available_mb;
    if (mem < 1000) {
        spdlog::warn("Low memory ({}MB available), reducing concurrency to 1", mem);
        cap(1);
    } else if (mem < 2000) {
        spdlog::info("Moderate memory ({}MB available), limiting concurrency to 2", mem);
        cap(2);
    } else if (mem < 4000) {
        spdlog::info("Adequate memory ({}MB available), limiting concurrency to 3", mem);
        cap(3);
    } else if (mem < 8000) {
        spdlog::info("Good memory ({}MB available), limiting concurrency to 4", mem);
        cap(4);
    }

    // Bounds are strict: exactly 15.0 falls in the next row, and 30.0 sets no cap.
    if (cpu_idle_pct < 15.0) {
        spdlog::warn("High CPU load (idle={:.1f}%), reducing concurrency to 1", cpu_idle_pct);
        cap(1);
    } else if (cpu_idle_pct < 30.0) {
        spdlog::info("Moderate CPU load (idle={:.1f}%), limiting concurrency to 2", cpu_idle_pct);
        cap(2);
    }

    if (gpu_utilization_pct) {
        double gpu = *gpu_utilization_pct;
        if (gpu > 80.0) {
            spdlog::warn("High GPU utilization ({:.1f}%), reducing concurrency to 1", gpu);
            cap(1);
        } else if (gpu > 60.0) {
            spdlog::info("Moderate GPU utilization ({:.1f}%), limiting concurrency to 2", gpu);
            cap(2);
        }
    }

    if (gpu_memory_used_pct && *gpu_memory_used_pct > 90.0) {
        spdlog::warn("High GPU memory usage ({:.1f}%), reducing concurrency to 1", *gpu_memory_used_pct);
        cap(1);
    }

    // Only a configured value of 0 can bring the limit below 1, as the smallest cap is 1.
    return std::max<std::size_t>(limit, 1);
}

}  // namespace quorvane::core::platform
