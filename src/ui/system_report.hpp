#pragma once

// The workbench's own view of the machine for the `system` report: idle CPU share, memory, the
// GPU, whether several analysis modules may run at once and which ones. Not the job worker's
// probe (core::platform::SystemResources): other sources, other fallbacks, another rule, used by the
// report alone.
//
// Where the figures come from:
// - macOS: `top -l 1 -n 1`, `sysctl hw.memsize` and `vm_stat`, parsed by the functions of
//   `parse` below.
// - Linux: the platform layer's /proc readings (core::platform::cpu_idle_pct, memory_info).
// - GPU, on both: `nvidia-smi`, then `system_profiler SPDisplaysDataType -detailLevel mini`.
// Every command goes through a CommandRunner; the default one is the platform layer's
// run_command with its time-out, so a command that hangs counts as one that could not start.
//
// Nothing here fails: every figure that cannot be sampled takes the fallback named at its
// function. Sampling blocks while the commands run. No shared state: any function may be called
// from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/machine.hpp"

namespace quorvane::ui::system_report {

// Runs one machine command (argv[0] looked up on the PATH). nullopt when it could not be
// started or did not end in time.
using CommandRunner =
    std::function<std::optional<core::platform::CommandOutput>(const std::vector<std::string>& argv)>;

// core::platform::run_command with the platform layer's default time-out, or with `timeout`.
CommandRunner default_runner();
CommandRunner runner_with_timeout(std::chrono::milliseconds timeout);

struct MemoryInfo {
    std::uint64_t available_mb = 0;
    std::uint64_t total_mb = 0;
};

struct GpuInfo {
    bool available = false;
    bool is_mps = false;  // the Apple Metal device, not an NVIDIA card
    std::optional<double> utilization;  // percent
};

// Pure readers of what the macOS and GPU commands print. They never fail.
namespace parse {

// `top -l 1 -n 1`: in the first line containing "idle", the first white-space piece ending in
// "%idle", that ending removed and the rest read as a number. 50.0 when there is no such line
// or piece or the rest is no number; "89.3% idle" (two pieces) therefore gives 50.0.
double top_idle(std::string_view output);

// `sysctl hw.memsize`: the second white-space piece as bytes, in whole MiB; 0 when missing or
// not an unsigned integer.
std::uint64_t sysctl_total_mb(std::string_view output);

// `vm_stat`: (free + inactive pages) × 4096 bytes, in whole MiB. Each count is the last piece
// of the last line holding "Pages free:" or "Pages inactive:", trailing dots removed; a count
// that is missing or no unsigned integer is 0. Saturates instead of wrapping.
std::uint64_t vm_stat_available_mb(std::string_view output);

// A successful `nvidia-smi --query-gpu=utilization.gpu ...`: the whole output, trimmed, as a
// number; nullopt otherwise (several GPUs print several lines).
std::optional<double> nvidia_smi_utilization(std::string_view output);

// `system_profiler SPDisplaysDataType -detailLevel mini`: the MPS device at utilisation 0.0
// when the output mentions "Metal" or "Apple", else no GPU.
GpuInfo system_profiler_gpu(std::string_view output);

}  // namespace parse

// The macOS samplers, over any runner (so they can be checked on every machine).
// CPU: 50.0 when top cannot run. Memory: 0 and 0 when sysctl cannot run (vm_stat is then not
// run); available = total / 4 when vm_stat cannot run.
double macos_cpu_idle(const CommandRunner& run);
MemoryInfo macos_memory_info(const CommandRunner& run);

// This machine's idle CPU share in percent (fallback 50.0) and memory in MiB: the macOS
// samplers on macOS, the platform layer's /proc readings on Linux (0 and 0 when unreadable).
double get_cpu_idle();
MemoryInfo get_memory_info();

// nvidia-smi when it runs and succeeds (available, not MPS, its utilisation); otherwise
// system_profiler (see parse::system_profiler_gpu); no GPU when neither can run.
GpuInfo get_gpu_info(const CommandRunner& run = default_runner());

// One snapshot of the machine. A plain value.
struct SystemResources {
    double cpu_idle_percent = 50.0;
    std::uint64_t memory_available_mb = 0;
    std::uint64_t memory_total_mb = 0;
    double memory_used_percent = 0.0;
    bool gpu_available = false;
    bool gpu_is_mps = false;
    std::optional<double> gpu_utilization;

    // Samples CPU, memory and GPU, in that order. Never fails. The runner serves the macOS
    // commands and the GPU commands (on Linux only the latter).
    static SystemResources check();
    static SystemResources check(const CommandRunner& run);

    // The snapshot of these readings. Memory used: (total − available) / total × 100; 100.0
    // when available exceeds the total; 0.0 when the total is 0.
    static SystemResources from_readings(double cpu_idle_percent, MemoryInfo memory, GpuInfo gpu);

    // True when at least 30% of the CPU is idle and the available memory reaches both
    // `min_memory_mb` and 4096 MiB. An idle share that is not a number gives false.
    bool can_parallel(std::uint64_t min_memory_mb) const;

    // "yolo" with a GPU, then "ocr", "face", "pose" with at least 8192 MiB available.
    std::vector<std::string> recommend_parallel_modules() const;
};

// Writes the boxed report of `snapshot` to `out`, one line feed after each line.
void print_report(const SystemResources& snapshot, std::ostream& out);

// Writes a blank line and "=== GPU Details ===", then, when system_profiler could be run, its
// standard output and one line feed (its exit status is not looked at).
void print_gpu_details(const CommandRunner& run, std::ostream& out);

// The `system` sub-command: one snapshot, the box, and the GPU details when `gpu` is set (a
// second system_profiler run). Returns the exit status, always 0: nothing here fails.
int run_system_command(bool gpu, std::ostream& out);
int run_system_command(bool gpu, std::ostream& out, const CommandRunner& run);

}  // namespace quorvane::ui::system_report
