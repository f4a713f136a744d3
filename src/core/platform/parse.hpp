#pragma once

// Pure parsers of what the machine-information commands and files print. They read text only,
// never run anything, and never fail: unusable text gives nullopt (or the documented fallback),
// so they can be checked on fixture outputs on every machine. Thread-safe (no state).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::platform::parse {

// The lines of `text`, split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines(std::string_view text);
// The pieces of `line` split at runs of white space.
std::vector<std::string_view> tokens(std::string_view line);
std::string_view trim(std::string_view text);
// Whole-text parses: nullopt unless the entire text is the number.
std::optional<double> to_double(std::string_view text);
std::optional<std::uint64_t> to_u64(std::string_view text);
// `value` truncated toward zero into an unsigned 64-bit integer, saturating: not a number and
// negative values give 0, values beyond the range the largest value.
std::uint64_t truncate_to_u64(double value) noexcept;

// ---- macOS ----

// `ifconfig -a`: the address of the preferred interface (en0, en1, en2, other en*, others; the
// first listed among equals), skipping 00:00:00:00:00:00 and ff:ff:ff:ff:ff:ff; nullopt when
// there is no candidate.
std::optional<std::string> ifconfig_mac(std::string_view output);

// `top -l 1 -n 1`: the idle percentage of the first line containing "idle", from its first
// token ending in "%idle" ("12.5%idle"), or from a token ending in '%' directly followed by the
// token "idle" ("76.92% idle", as real top prints it). nullopt when neither form is there.
std::optional<double> top_cpu_idle(std::string_view output);

// `sysctl hw.memsize`: bytes, from the second token.
std::optional<std::uint64_t> sysctl_memsize(std::string_view output);

// `memory_pressure`: the free percentage of the first line holding "free percentage" and ':'.
std::optional<double> memory_pressure_free_pct(std::string_view output);

// `vm_stat`: available MiB from the free, inactive and speculative page counts (16 KiB pages).
// Always a value: counts not seen are 0.
std::uint64_t vm_stat_available_mb(std::string_view output);

struct GpuReading {
    bool available = false;
    std::optional<double> utilization_pct;
    std::optional<double> memory_used_pct;
};

// `ioreg -r -c AppleM2ScalerCSCDriver`: a reading when the output holds
// "PerformanceStatistics", else nullopt.
std::optional<GpuReading> ioreg_gpu(std::string_view output);

// `nvidia-smi --query-gpu=utilization.gpu,memory.used,memory.total
// --format=csv,noheader,nounits` of a successful run: a reading when the output splits at ','
// into at least three pieces, else nullopt.
std::optional<GpuReading> nvidia_smi_gpu(std::string_view output);

// ---- Linux ----

// Cumulative CPU times of the "cpu" line of /proc/stat.
struct CpuTimes {
    std::uint64_t idle = 0;   // idle + iowait
    std::uint64_t total = 0;  // every field but guest time (already counted in user and nice)
};
std::optional<CpuTimes> proc_stat_cpu(std::string_view text);
// Idle percentage between two samples; nullopt when no time passed.
std::optional<double> cpu_idle_between(const CpuTimes& first, const CpuTimes& second);

struct MemInfo {
    std::uint64_t total_mb = 0;
    std::uint64_t available_mb = 0;
};
// /proc/meminfo: MemTotal and MemAvailable (kB), else MemFree + Buffers + Cached for kernels
// without MemAvailable. nullopt without MemTotal.
std::optional<MemInfo> proc_meminfo(std::string_view text);

// The text of /sys/class/net/*/address when it is a usable MAC (17 characters, five colons,
// not all zero, not broadcast), normalised to lower case; else nullopt.
std::optional<std::string> sys_net_address(std::string_view text);

}  // namespace quorvane::core::platform::parse
