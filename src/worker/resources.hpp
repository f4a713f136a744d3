#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/platform/parse.hpp"

namespace quorvane::worker {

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

}  // namespace quorvane::worker
