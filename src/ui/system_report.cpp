/*
 * Samples the CPU idle share, memory and GPU state, condenses them into one SystemResources value
 * and prints that as a boxed text report. The samplers run commands through a CommandRunner and
 * hand the captured text to the readers in `parse`, which answer unusable text with a fallback
 * instead of an error. from_readings then derives the used share, and the box is printed from that
 * finished snapshot alone, so its figures and its mode line rest on the same readings. The
 * optional GPU details come from a further command, run after the box has been written.
 */
#include "ui/system_report.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/platform/parse.hpp"

namespace quorvane::ui::system_report {

namespace pp = core::platform::parse;

namespace {

constexpr double kCpuFallback = 50.0;
// can_parallel applies this floor whatever its caller asks for, so a smaller `min_memory_mb`
// cannot lower it.
constexpr std::uint64_t kParallelMemoryFloorMb = 4096;
constexpr std::uint64_t kVisualModulesMemoryMb = 8192;
constexpr std::uint64_t kPageBytes = 4096;

const std::vector<std::string> kSystemProfiler = {"system_profiler", "SPDisplaysDataType",
                                                  "-detailLevel", "mini"};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The size test has to come first: with a text shorter than the suffix the unsigned subtraction
// would wrap and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads the count at the end of a vm_stat line: "Pages free: 1234." has the last piece "1234.",
// which gives 1234 once the dot is gone.
std::uint64_t last_count(std::string_view line) {
    auto pieces = pp::tokens(line);
    if (pieces.empty()) return 0;
    std::string_view piece = pieces.back();
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    return pp::to_u64(piece).value_or(0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against max - b, which cannot wrap, because a + b would already have wrapped before
    // it could be tested.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

const std::string kFrame = [] {
    std::string s;
    // Appended as a string because the character takes several bytes in UTF-8, so the
    // std::string(count, char) constructor cannot repeat it.
    for (int i = 0; i < 62; ++i) s += "═";
    return s;
}();

void frame_line(std::ostream& out, std::string_view left, std::string_view right) {
    out << left << kFrame << right << '\n';
}

void text_line(std::ostream& out, const std::string& text, std::size_t spaces) {
    out << text << std::string(spaces, ' ') << "║\n";
}

}  // namespace

CommandRunner default_runner() {
    return [](const std::vector<std::string>& argv) { return core::platform::run_command(argv); };
}

CommandRunner runner_with_timeout(std::chrono::milliseconds timeout) {
    // The time-out is captured by value, so the runner stays usable after this call has returned.
    return [timeout](const std::vector<std::string>& argv) { return core::platform::run_command(argv, timeout); };
}

// ---- parsers ----

namespace parse {

double top_idle(std::string_view output) {
    for (std::string_view line : pp::lines(output)) {
        if (!contains(line, "idle")) continue;
        for (std::string_view piece : pp::tokens(line)) {
            if (!ends_with(piece, "%idle")) continue;
            // Five is the length of "%idle": "89.3%idle" leaves "89.3" and gives 89.3.
            return pp::to_double(pp::trim(piece.substr(0, piece.size() - 5))).value_or(kCpuFallback);
        }
        // The first line that mentions "idle" settles the result; later lines are not tried, even
        // when this one had no usable piece.
        return kCpuFallback;
    }
    return kCpuFallback;
}

std::uint64_t sysctl_total_mb(std::string_view output) {
    auto pieces = pp::tokens(output);
    // For "hw.memsize: 17179869184" the second piece is the byte count, which comes out as 16384
    // MiB. The size test keeps the index in range for shorter output.
    std::uint64_t bytes = pieces.size() >= 2 ? pp::to_u64(pieces[1]).value_or(0) : 0;
    return bytes / 1024 / 1024;
}

std::uint64_t vm_stat_available_mb(std::string_view output) {
    std::uint64_t free = 0;
    std::uint64_t inactive = 0;
    for (std::string_view line : pp::lines(output)) {
        if (contains(line, "Pages free:")) {
            free = last_count(line);
        } else if (contains(line, "Pages inactive:")) {
            inactive = last_count(line);
        }
    }
    std::uint64_t pages = saturating_add(free, inactive);
    constexpr std::uint64_t kMaxPages = std::numeric_limits<std::uint64_t>::max() / kPageBytes;
    // The limit is tested before multiplying, since the product could wrap. With 100000 free and
    // 156000 inactive pages the sum is 256000 pages, or 1048576000 bytes, which gives 1000 MiB.
    std::uint64_t bytes = pages > kMaxPages ? std::numeric_limits<std::uint64_t>::max() : pages * kPageBytes;
    return bytes / 1024 / 1024;
}

std::optional<double> nvidia_smi_utilization(std::string_view output) {
    return pp::to_double(pp::trim(output));
}

GpuInfo system_profiler_gpu(std::string_view output) {
    // The 0.0 is a fixed value, not a measurement; print_report does not show a utilisation for
    // this kind of device.
    if (contains(output, "Metal") || contains(output, "Apple")) return {true, true, 0.0};
    return {};
}

}  // namespace parse

// ---- sampling ----

double macos_cpu_idle(const CommandRunner& run) {
    auto top = run({"top", "-l", "1", "-n", "1"});
    // Only a command that gave no result at all takes this exit. The exit status is not looked at,
    // so whatever a failing top printed still goes to the parser.
    if (!top) return kCpuFallback;
    return parse::top_idle(top->out);
}

MemoryInfo macos_memory_info(const CommandRunner& run) {
    auto sysctl = run({"sysctl", "hw.memsize"});
    // Both figures stay 0 here, which from_readings turns into 0% used and can_parallel refuses.
    if (!sysctl) return {};
    MemoryInfo memory;
    memory.total_mb = parse::sysctl_total_mb(sysctl->out);
    auto vm_stat = run({"vm_stat"});
    // The quarter is an estimate: a total of 16384 MiB gives 4096, just enough for the floor in
    // can_parallel, and a smaller total falls below it.
    memory.available_mb = vm_stat ? parse::vm_stat_available_mb(vm_stat->out) : memory.total_mb / 4;
    return memory;
}

double get_cpu_idle() {
#if defined(__APPLE__)
    return macos_cpu_idle(default_runner());
#else
    return core::platform::cpu_idle_pct();
#endif
}

MemoryInfo get_memory_info() {
#if defined(__APPLE__)
    return macos_memory_info(default_runner());
#else
    auto memory = core::platform::memory_info();
    return {memory.available_mb, memory.total_mb};
#endif
}

GpuInfo get_gpu_info(const CommandRunner& run) {
    auto nvidia = run({"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"});
    // Success is required here, so a failing nvidia-smi falls through to system_profiler. Output
    // that is not a number still counts as an NVIDIA card, only without a utilisation.
    if (nvidia && nvidia->success) return {true, false, parse::nvidia_smi_utilization(nvidia->out)};
    auto profiler = run(kSystemProfiler);
    if (!profiler) return {};
    return parse::system_profiler_gpu(profiler->out);
}

SystemResources SystemResources::check() { return check(default_runner()); }

SystemResources SystemResources::check(const CommandRunner& run) {
#if defined(__APPLE__)
    // Calls the macOS samplers directly because get_cpu_idle and get_memory_info would use the
    // default runner and ignore `run`.
    double idle = macos_cpu_idle(run);
    MemoryInfo memory = macos_memory_info(run);
#else
    double idle = get_cpu_idle();
    MemoryInfo memory = get_memory_info();
#endif
    GpuInfo gpu = get_gpu_info(run);
    return from_readings(idle, memory, gpu);
}

SystemResources SystemResources::from_readings(double cpu_idle_percent, MemoryInfo memory, GpuInfo gpu) {
    SystemResources r;
    r.cpu_idle_percent = cpu_idle_percent;
    r.memory_available_mb = memory.available_mb;
    r.memory_total_mb = memory.total_mb;
    // The zero total is handled first, as it would be the divisor below.
    if (memory.total_mb == 0) {
        r.memory_used_percent = 0.0;
    } else if (memory.available_mb > memory.total_mb) {
        r.memory_used_percent = 100.0;
    } else {
        double total = static_cast<double>(memory.total_mb);
        // Both values become doubles before the division, so the fraction is kept: 4096 available
        // of 16384 gives 12288 / 16384 × 100 = 75.0.
        r.memory_used_percent = (total - static_cast<double>(memory.available_mb)) / total * 100.0;
    }
    r.gpu_available = gpu.available;
    r.gpu_is_mps = gpu.is_mps;
    r.gpu_utilization = gpu.utilization;
    return r;
}

bool SystemResources::can_parallel(std::uint64_t min_memory_mb) const {
    // Written so that a NaN idle share fails the comparison.
    return cpu_idle_percent >= 30.0 && memory_available_mb >= min_memory_mb &&
           memory_available_mb >= kParallelMemoryFloorMb;
}

// Independent of can_parallel: the two conditions here are tested separately, and the list is
// empty without a GPU and with less than 8192 MiB available.
std::vector<std::string> SystemResources::recommend_parallel_modules() const {
    std::vector<std::string> modules;
    if (gpu_available) modules.emplace_back("yolo");
    if (memory_available_mb >= kVisualModulesMemoryMb) {
        modules.insert(modules.end(), {"ocr", "face", "pose"});
    }
    return modules;
}

// ---- the report ----

void print_report(const SystemResources& s, std::ostream& out) {
    frame_line(out, "╔", "╗");
    text_line(out, "║" + std::string(20, ' ') + "System Resources Report", 22);
    frame_line(out, "╠", "╣");
    text_line(out, fmt::format("║  CPU:     {:.1f}% idle", s.cpu_idle_percent), 42);
    text_line(out,
              fmt::format("║  Memory:  {:.1f}GB / {:.1f}GB available ({:.0f}% used)",
                          static_cast<double>(s.memory_available_mb) / 1024.0,
                          static_cast<double>(s.memory_total_mb) / 1024.0, s.memory_used_percent),
              11);
    if (!s.gpu_available) {
        text_line(out, "║  GPU:     None detected", 41);
    } else if (s.gpu_is_mps) {
        text_line(out, "║  GPU:     Apple MPS (Metal) - available", 24);
    } else {
        // A card whose utilisation could not be read is printed as 0%.
        text_line(out, fmt::format("║  GPU:     NVIDIA - {:.0f}% utilized", s.gpu_utilization.value_or(0.0)), 31);
    }
    frame_line(out, "╠", "╣");
    if (s.can_parallel(kParallelMemoryFloorMb)) {
        text_line(out, "║  Mode:    PARALLEL - Can run multiple modules together", 9);
        text_line(out, fmt::format("║  Recommended modules: {}", fmt::join(s.recommend_parallel_modules(), ", ")),
                  38);
    } else {
        text_line(out, "║  Mode:    SEQUENTIAL - Low resources, run one at a time", 7);
    }
    frame_line(out, "╚", "╝");
}

void print_gpu_details(const CommandRunner& run, std::ostream& out) {
    out << "\n=== GPU Details ===\n";
    // Flushed first so that the heading is handed on before the command blocks.
    out.flush();
    if (auto profiler = run(kSystemProfiler)) out << profiler->out << '\n';
}

int run_system_command(bool gpu, std::ostream& out) { return run_system_command(gpu, out, default_runner()); }

int run_system_command(bool gpu, std::ostream& out, const CommandRunner& run) {
    // One snapshot before anything is printed; the box shows only it.
    SystemResources snapshot = SystemResources::check(run);
    print_report(snapshot, out);
    if (gpu) print_gpu_details(run, out);
    out.flush();
    return 0;
}

}  // namespace quorvane::ui::system_report
