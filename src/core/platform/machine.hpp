#pragma once

// Facts about this machine: network hardware address, CPU idle share, memory, GPU load.
// On macOS they come from the commands ifconfig, top, sysctl, memory_pressure, vm_stat and
// ioreg; on Linux from /proc/stat, /proc/meminfo and /sys/class/net; nvidia-smi is asked on
// both when there is no other GPU reading. Every command runs with a time-out (a command that
// does not end in time counts as not run). Nothing here fails: a fact that cannot be sampled
// gives the fallback named at each function. Blocking; thread-safe (no shared state).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/parse.hpp"

namespace quorvane::core::platform {

// What a machine command printed on standard output (decoded as UTF-8, invalid sequences
// replaced) and whether it exited with status 0. nullopt when it could not be started or did
// not end within `timeout` (its group is then killed).
struct CommandOutput {
    std::string out;
    bool success = false;
};
std::optional<CommandOutput> run_command(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The machine's MAC address as "aa:bb:cc:dd:ee:ff"; "00:00:00:00:00:00" when none is found.
std::string mac_address();

// The cumulative CPU times now (the "cpu" line of /proc/stat); nullopt where they cannot be
// read (always on macOS, whose share comes from top).
std::optional<parse::CpuTimes> cpu_times();

// CPU idle share in percent; 50.0 when it cannot be sampled. Takes about a quarter of a second
// on Linux (two samples of /proc/stat).
double cpu_idle_pct();

struct Memory {
    std::uint64_t available_mb = 0;
    std::uint64_t total_mb = 0;
};
// Physical and available memory in MiB. Fallbacks (macOS): total 0 when sysctl gives nothing;
// available from vm_stat when memory_pressure gives nothing, else a quarter of the total.
// Linux: both 0 when /proc/meminfo is unreadable.
Memory memory_info();

// The GPU reading; not available when no source gives one.
parse::GpuReading gpu_info();

}  // namespace quorvane::core::platform
