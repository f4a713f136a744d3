/*
 * Runs system tools or reads kernel files, hands the text to the functions in parse, and puts a
 * fixed fallback where they give no value. The preprocessor picks one of two sets of the same
 * functions, one for macOS and one for the rest; run_command and nvidia_smi serve both. Commands
 * go through run_command, which turns a time-out or an exception into nullopt, so callers test for
 * a missing result instead of catching. No reading is kept between calls.
 */
#include "core/platform/machine.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/file_text.hpp"
#include "core/process/child.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::platform {

namespace {

// The macOS branch reads no files, so without maybe_unused that build could warn about this
// helper.
[[maybe_unused]] std::optional<std::string> read_file(const std::filesystem::path& path) {
    return core::read_file(path);
}

// nvidia-smi is consulted on every platform when no other source gave a reading.
std::optional<parse::GpuReading> nvidia_smi() {
    auto run = run_command({"nvidia-smi", "--query-gpu=utilization.gpu,memory.used,memory.total",
                            "--format=csv,noheader,nounits"});
    // A non-zero exit counts as no reading, so error text on standard output is not parsed as
    // figures.
    if (!run || !run->success) return std::nullopt;
    return parse::nvidia_smi_gpu(run->out);
}

}  // namespace

std::optional<CommandOutput> run_command(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    try {
        auto result = process::run({.argv = argv, .timeout = timeout, .capture_stderr = false});
        if (result.timed_out) return std::nullopt;
        return CommandOutput{std::move(result.out), result.success()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

#if defined(__APPLE__)

std::string mac_address() {
    auto run = run_command({"ifconfig", "-a"});
    // A failed run counts as empty output.
    if (!run || !run->success) return "00:00:00:00:00:00";
    return parse::ifconfig_mac(run->out).value_or("00:00:00:00:00:00");
}

std::optional<parse::CpuTimes> cpu_times() { return std::nullopt; }

double cpu_idle_pct() {
    auto run = run_command({"top", "-l", "1", "-n", "1"});
    // Only a missing run is caught here; the exit status is not looked at, and whatever top
    // printed is parsed.
    if (!run) return 50.0;
    return parse::top_cpu_idle(run->out).value_or(50.0);
}

Memory memory_info() {
    Memory memory;
    std::uint64_t bytes = 0;
    if (auto run = run_command({"sysctl", "hw.memsize"})) {
        bytes = parse::sysctl_memsize(run->out).value_or(0);
    }
    memory.total_mb = bytes / 1024 / 1024;

    std::optional<double> free_pct;
    if (auto run = run_command({"memory_pressure"})) {
        free_pct = parse::memory_pressure_free_pct(run->out);
    }
    if (free_pct) {
        // With 17179869184 bytes the total is 16384 MiB; at 40.0 percent free this gives 6553.6,
        // kept as 6553.
        memory.available_mb = parse::truncate_to_u64(static_cast<double>(memory.total_mb) * *free_pct / 100.0);
    } else if (auto run = run_command({"vm_stat"})) {
        memory.available_mb = parse::vm_stat_available_mb(run->out);
    } else {
        // Reached only when vm_stat could not be run; if it ran but printed no known counts,
        // available is 0.
        memory.available_mb = memory.total_mb / 4;
    }
    return memory;
}

parse::GpuReading gpu_info() {
    if (auto run = run_command({"ioreg", "-r", "-c", "AppleM2ScalerCSCDriver"})) {
        if (auto reading = parse::ioreg_gpu(run->out)) return *reading;
    }
    return nvidia_smi().value_or(parse::GpuReading{});
}

#else  // Linux

std::string mac_address() {
    namespace fs = std::filesystem;
    // Interfaces in name order; those backed by a device (physical ones) before virtual ones,
    // so the address stays the same when bridges or containers come and go.
    std::vector<std::pair<bool, std::string>> interfaces;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception, and
    // the zero address is returned.
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        std::string name = entry.path().filename().string();
        if (name == "lo") continue;
        auto type = read_file(entry.path() / "type");
        if (type && parse::trim(*type) == "772") continue;  // ARPHRD_LOOPBACK
        bool physical = fs::exists(entry.path() / "device", ec);
        // The flag is negated because false sorts before true: {false, "eth0"} comes before {true,
        // "br0"}. Names compare by character, so eth10 precedes eth2.
        interfaces.emplace_back(!physical, name);
    }
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& [virtual_if, name] : interfaces) {
        auto text = read_file(fs::path("/sys/class/net") / name / "address");
        if (!text) continue;
        if (auto mac = parse::sys_net_address(*text)) return *mac;
    }
    return "00:00:00:00:00:00";
}

std::optional<parse::CpuTimes> cpu_times() {
    auto text = read_file("/proc/stat");
    if (!text) return std::nullopt;
    return parse::proc_stat_cpu(*text);
}

double cpu_idle_pct() {
    auto first = cpu_times();
    if (!first) return 50.0;
    // The counters are cumulative, so a current share exists only as the difference between two
    // readings.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto second = cpu_times();
    if (!second) return 50.0;
    return parse::cpu_idle_between(*first, *second).value_or(50.0);
}

Memory memory_info() {
    auto text = read_file("/proc/meminfo");
    if (!text) return {};
    auto info = parse::proc_meminfo(*text);
    if (!info) return {};
    // Memory lists available before total while MemInfo has them the other way round; both are the
    // same type, so a swap would compile unnoticed.
    return {info->available_mb, info->total_mb};
}

parse::GpuReading gpu_info() { return nvidia_smi().value_or(parse::GpuReading{}); }

#endif

}  // namespace quorvane::core::platform
