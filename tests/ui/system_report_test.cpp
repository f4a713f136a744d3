// test-labels: workbench
#include "ui/system_report.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/platform/parse.hpp"

namespace sr = quorvane::ui::system_report;
using quorvane::core::platform::CommandOutput;

namespace {

// A stand-in for the machine's commands: each program name answers with its output, or is a
// program that cannot be started (absent from the map). Records every command asked for.
struct FakeMachine {
    // Keyed by argv[0] alone, so every call of one program gets the same answer whatever its
    // arguments. An entry with success false is a command that ran and failed, which is not the
    // same as an absent one.
    std::map<std::string, CommandOutput> programs;
    // Whole command lines, the words joined by single spaces, in the order asked.
    std::vector<std::string> asked;

    // The returned runner holds a pointer to this object, so the FakeMachine must outlive it.
    // Programs added after the runner is made are still seen.
    sr::CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) -> std::optional<CommandOutput> {
            std::string line;
            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
            // Recorded before the lookup, so a command that cannot be started is in the list too;
            // the tests rely on this to check which fallbacks were tried.
            asked.push_back(line);
            // at() throws on an empty argv instead of reading past its end.
            auto it = programs.find(argv.at(0));
            if (it == programs.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Blank lines are kept, but getline drops the line ends, so text with and without a final newline
// gives the same result. Tests that care about the last newline check it on the raw text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The frame and fixed lines of the box as the report must print them.
const std::string kTop = "╔══════════════════════════════════════════════════════════════╗";
// These literals are compared byte for byte, so the run of spaces before each right border is part
// of the expected output.
const std::string kTitle = "║                    System Resources Report                      ║";
const std::string kSeparator = "╠══════════════════════════════════════════════════════════════╣";
const std::string kBottom = "╚══════════════════════════════════════════════════════════════╝";
const std::string kParallel = "║  Mode:    PARALLEL - Can run multiple modules together         ║";
const std::string kSequential = "║  Mode:    SEQUENTIAL - Low resources, run one at a time       ║";
const std::string kNoGpu = "║  GPU:     None detected                                         ║";
const std::string kMpsGpu = "║  GPU:     Apple MPS (Metal) - available                        ║";

}  // namespace

// The parsers take plain text and run no command, so the cases work on every platform. The
// expected idle of 50.0 is the fallback for text without a usable figure.
TEST(SystemReportParsers, ReadTheFiguresOfTheMacCommands) {
    // top: only a piece ending in "%idle" counts; the first line naming idle decides.
    EXPECT_EQ(sr::parse::top_idle("CPU usage: 5.0% user, 5.7% sys, 89.3% idle\n"), 50.0);
    // The first line does not name idle and is passed over. In the second, "12.5%idle" is one
    // piece; with a space, as in the case above, "%" and "idle" fall into two pieces and neither
    // counts.
    EXPECT_EQ(sr::parse::top_idle("Processes: 3\nCPU usage: 80.0% user, 12.5%idle\n"), 12.5);
    EXPECT_EQ(sr::parse::top_idle("Load Avg: 1.0\n"), 50.0);
    // The piece has the right ending, but what precedes it is no number, so the fallback applies.
    EXPECT_EQ(sr::parse::top_idle("CPU usage: many%idle\n"), 50.0);
    // The first line names idle and so decides, though it holds no "%idle" piece; the 12.5 on the
    // next line is never used.
    EXPECT_EQ(sr::parse::top_idle("idle threads: 4\nCPU usage: 12.5%idle\n"), 50.0);

    // sysctl: the second piece in bytes.
    EXPECT_EQ(sr::parse::sysctl_total_mb("hw.memsize: 17179869184\n"), 16384u);
    // Empty text and a second piece that is not a number both give 0, not an error.
    EXPECT_EQ(sr::parse::sysctl_total_mb(""), 0u);
    EXPECT_EQ(sr::parse::sysctl_total_mb("hw.memsize: lots\n"), 0u);

    // vm_stat: free plus inactive pages at 4096 bytes, whatever page size it states; whole MiB
    // by integer division (12545 pages are 51384320 bytes, 49.004 MiB).
    EXPECT_EQ(sr::parse::vm_stat_available_mb("Pages free: 12345.\nPages inactive: 200.\n"), 49u);
    // 49 MiB is 12544 pages of 4096 bytes, so 12543 pages fall one page short and integer division
    // gives 48.
    EXPECT_EQ(sr::parse::vm_stat_available_mb("Pages free: 12543.\nPages inactive: 0.\n"), 48u);
    // Only free and inactive count: 150000 pages of 4096 bytes are 614400000 bytes, 585.9 MiB, cut
    // to 585. Counting active or speculative pages, or using the stated 16384 bytes, would give
    // another figure.
    EXPECT_EQ(sr::parse::vm_stat_available_mb("Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
                                              "Pages free:                              100000.\n"
                                              "Pages active:                            300000.\n"
                                              "Pages inactive:                           50000.\n"
                                              "Pages speculative:                        10000.\n"),
              585u);
    // A repeated label replaces the earlier figure: 512 pages are 2 MiB, while a sum of 768 would
    // be 3. The unreadable inactive count adds nothing and does not spoil the free one.
    EXPECT_EQ(sr::parse::vm_stat_available_mb("Pages free: 256.\nPages free: 512.\nPages inactive: x.\n"), 2u);
    EXPECT_EQ(sr::parse::vm_stat_available_mb(""), 0u);
    // The byte count must stop at the largest 64-bit value, not wrap. Wrapped, the page sum would
    // be 8, which is 32768 bytes and would read as 0 MiB.
    EXPECT_EQ(sr::parse::vm_stat_available_mb("Pages free: 18446744073709551615.\nPages inactive: 9.\n"),
              std::numeric_limits<std::uint64_t>::max() / 1024 / 1024);

    // nvidia-smi: one GPU's figure, or none for several.
    EXPECT_EQ(sr::parse::nvidia_smi_utilization("37\n"), 37.0);
    EXPECT_EQ(sr::parse::nvidia_smi_utilization("37\n40\n"), std::nullopt);
    // A figure that is not a number is no figure, which is kept apart from 0 percent.
    EXPECT_EQ(sr::parse::nvidia_smi_utilization("[N/A]\n"), std::nullopt);

    // system_profiler: Metal, else Apple, marks the MPS device.
    for (const char* text : {"      Metal Support: Metal 3\n", "    Chipset Model: Apple M2\n"}) {
        // Each text holds just one of the two words, so either is enough alone. The MPS device
        // reports a utilization of 0.0, not an empty one.
        auto gpu = sr::parse::system_profiler_gpu(text);
        EXPECT_TRUE(gpu.available && gpu.is_mps && gpu.utilization == 0.0) << text;
    }
    auto intel = sr::parse::system_profiler_gpu("    Chipset Model: Intel Iris\n");
    // The optional is tested for holding a value, so even a stored 0.0 would fail here: a display
    // that is not recognised has no utilization at all.
    EXPECT_FALSE(intel.available || intel.is_mps || intel.utilization);
}

TEST(SystemReportSampling, MacCommandsThatCannotRunGiveTheFallbacks) {
    // With an empty map no command can be started.
    FakeMachine none;
    EXPECT_EQ(sr::macos_cpu_idle(none.runner()), 50.0);
    // The same FakeMachine serves both calls, so its list of commands runs on from the CPU sample
    // to the memory sample.
    auto memory = sr::macos_memory_info(none.runner());
    EXPECT_EQ(memory.available_mb, 0u);
    EXPECT_EQ(memory.total_mb, 0u);
    // Without sysctl, vm_stat is not asked.
    EXPECT_EQ(none.asked, (std::vector<std::string>{"top -l 1 -n 1", "sysctl hw.memsize"}));

    FakeMachine no_vm_stat;
    no_vm_stat.programs["sysctl"] = {"hw.memsize: 17179869184\n", true};
    memory = sr::macos_memory_info(no_vm_stat.runner());
    EXPECT_EQ(memory.total_mb, 16384u);
    // A known total with no vm_stat to ask still gives an available figure of 4096 MiB, unlike the
    // missing sysctl above, where both figures are 0.
    EXPECT_EQ(memory.available_mb, 4096u);

    // Exit statuses of top, sysctl and vm_stat are not looked at.
    FakeMachine failing;
    // The false is the success flag. The output is well formed, so the figures below can only come
    // out right if the text is parsed despite the failed status.
    failing.programs["top"] = {"CPU usage: 3.0% user, 61.5%idle\n", false};
    failing.programs["sysctl"] = {"hw.memsize: 8589934592\n", false};
    failing.programs["vm_stat"] = {"Pages free: 262144.\nPages inactive: 262144.\n", false};
    EXPECT_EQ(sr::macos_cpu_idle(failing.runner()), 61.5);
    memory = sr::macos_memory_info(failing.runner());
    EXPECT_EQ(memory.total_mb, 8192u);
    // 262144 free and 262144 inactive pages are 524288 pages of 4096 bytes, which is 2048 MiB.
    EXPECT_EQ(memory.available_mb, 2048u);
}

// Each row sets what the two programs answer and checks both the resulting GPU and how far the
// search went. Unlike for the other commands, the exit status of nvidia-smi matters: a failed run
// sends the search on to system_profiler, whose own status is not looked at.
TEST(SystemReportSampling, GpuFromNvidiaSmiElseSystemProfiler) {
    struct Case {
        const char* name;
        // Empty means the program cannot be started; a value with success false means it ran and
        // failed.
        std::optional<CommandOutput> nvidia;
        std::optional<CommandOutput> profiler;
        bool available, mps;
        // Empty and 0.0 are different results: two NVIDIA GPUs give no figure, an Apple GPU gives
        // 0.0.
        std::optional<double> utilization;
        std::size_t commands;  // how many were asked
    };
    // In the second row system_profiler would answer "Metal", but the expected count of 1 shows
    // that a successful nvidia-smi settles the matter even without a single usable figure.
    const Case kCases[] = {
        {"one NVIDIA GPU", CommandOutput{"37\n", true}, std::nullopt, true, false, 37.0, 1},
        {"two NVIDIA GPUs", CommandOutput{"37\n12\n", true}, CommandOutput{"Metal", true}, true, false,
         std::nullopt, 1},
        {"nvidia-smi fails, a Mac", CommandOutput{"", false}, CommandOutput{"Metal Support: Metal 3\n", false},
         true, true, 0.0, 2},
        {"no nvidia-smi, a Mac", std::nullopt, CommandOutput{"Chipset Model: Apple M1\n", true}, true, true, 0.0,
         2},
        {"no nvidia-smi, other display", std::nullopt, CommandOutput{"Chipset Model: Intel\n", true}, false,
         false, std::nullopt, 2},
        {"neither command", std::nullopt, std::nullopt, false, false, std::nullopt, 2},
    };
    for (const auto& c : kCases) {
        // A new machine for each row, so that the count of commands starts from zero.
        FakeMachine machine;
        if (c.nvidia) machine.programs["nvidia-smi"] = *c.nvidia;
        if (c.profiler) machine.programs["system_profiler"] = *c.profiler;
        auto gpu = sr::get_gpu_info(machine.runner());
        EXPECT_EQ(gpu.available, c.available) << c.name;
        EXPECT_EQ(gpu.is_mps, c.mps) << c.name;
        EXPECT_EQ(gpu.utilization, c.utilization) << c.name;
        // This must stop the test on a mismatch, because the lines below index into the list.
        ASSERT_EQ(machine.asked.size(), c.commands) << c.name;
        EXPECT_EQ(machine.asked[0], "nvidia-smi --query-gpu=utilization.gpu --format=csv,noheader,nounits");
        if (c.commands == 2) {
            EXPECT_EQ(machine.asked[1], "system_profiler SPDisplaysDataType -detailLevel mini");
        }
    }
}

// Runs real processes through /bin/sh, since the time limit cannot be shown with FakeMachine. The
// outcomes kept apart are a command that ends, with whatever status, and one that gives nothing
// because it timed out or does not exist.
TEST(SystemReportSampling, ACommandThatDoesNotEndInTimeCountsAsNotStarted) {
    using namespace std::chrono_literals;
    // Short for the commands that hang, ample for those that end (the machine may be loaded).
    auto impatient = sr::runner_with_timeout(500ms);
    auto run = sr::runner_with_timeout(60s);
    // The shell prints a line before it hangs, so this also checks that output gathered before the
    // limit is dropped and not returned as a result.
    auto slow = impatient({"/bin/sh", "-c", "echo partial; sleep 30"});
    EXPECT_FALSE(slow) << "a timed-out command gave output";
    // A non-zero exit is still an answer: the text is returned, with success false.
    auto failing = run({"/bin/sh", "-c", "echo 'Metal'; exit 3"});
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->out, "Metal\n");
    EXPECT_FALSE(failing->success);
    EXPECT_FALSE(run({"quorvane-no-such-command"}));

    // A hanging nvidia-smi is one that could not start: system_profiler is asked next.
    std::vector<std::string> asked;
    // Puts a shell command behind each program name, so get_gpu_info runs its normal search while
    // the first program really hangs and the second really answers.
    auto machine = [&](const std::vector<std::string>& argv) -> std::optional<CommandOutput> {
        asked.push_back(argv.at(0));
        // The 50 would be taken as a utilization if the runner waited for the command to end.
        if (argv.at(0) == "nvidia-smi") return impatient({"/bin/sh", "-c", "sleep 30; echo 50"});
        return run({"/bin/sh", "-c", "echo 'Chipset Model: Apple M3'"});
    };
    auto started = std::chrono::steady_clock::now();
    auto gpu = sr::get_gpu_info(machine);
    // Below the 30 seconds the shell sleeps, so passing means the hang was cut short, and far
    // above the 500 ms limit, so a loaded machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_TRUE(gpu.available && gpu.is_mps);
    EXPECT_EQ(asked, (std::vector<std::string>{"nvidia-smi", "system_profiler"}));
}

// The share is what is not available: (16384 - 4096) / 16384 is 75 percent. An available figure
// above the total gives 100, and a total of 0 gives 0 instead of a division by zero.
TEST(SystemResources, MemoryUsedShare) {
    EXPECT_EQ(sr::SystemResources::from_readings(50, {4096, 16384}, {}).memory_used_percent, 75.0);
    EXPECT_EQ(sr::SystemResources::from_readings(50, {20000, 16384}, {}).memory_used_percent, 100.0);
    EXPECT_EQ(sr::SystemResources::from_readings(50, {100, 0}, {}).memory_used_percent, 0.0);
}

// Checks two separate answers for each reading. can_parallel depends on idle time, available
// memory and the floor passed in; the module list follows memory and GPU, and is given even when
// parallel mode is refused, as in the first row.
TEST(SystemResources, ParallelModeAndRecommendedModules) {
    using Modules = std::vector<std::string>;
    // NaN compares false with every number, so an unknown idle share must come out as not
    // parallel.
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double idle;
        std::uint64_t available_mb;
        bool gpu;
        // Goes to can_parallel only; recommend_parallel_modules takes no floor.
        std::uint64_t floor_mb;
        bool parallel;
        Modules modules;
    };
    // The limits are inclusive: 30.0 idle with 4096 MiB is parallel, while 29.9 idle or 4095 MiB
    // is not. At 8192 MiB ocr, face and pose are recommended, at 5000 they are not; yolo appears
    // in the rows with a GPU, even at 4095 MiB.
    const Case kCases[] = {
        {kNaN, 20000, true, 4096, false, {"yolo", "ocr", "face", "pose"}},
        {29.9, 20000, false, 4096, false, {"ocr", "face", "pose"}},
        {30.0, 4096, false, 4096, true, {}},
        {35.0, 4095, true, 4096, false, {"yolo"}},
        {35.0, 5000, false, 4096, true, {}},
        {35.0, 5000, true, 4096, true, {"yolo"}},
        {35.0, 9000, true, 4096, true, {"yolo", "ocr", "face", "pose"}},
        {35.0, 8192, false, 4096, true, {"ocr", "face", "pose"}},
        // The 4096 MiB floor holds whatever the caller asks for; a higher ask holds too.
        {90.0, 4000, false, 0, false, {}},
        {90.0, 5000, false, 6000, false, {}},
    };
    for (const auto& c : kCases) {
        sr::GpuInfo gpu{c.gpu, false, std::nullopt};
        // The total is the same in every row, so that the rows differ only in the values they
        // list.
        auto s = sr::SystemResources::from_readings(c.idle, {c.available_mb, 32768}, gpu);
        EXPECT_EQ(s.can_parallel(c.floor_mb), c.parallel) << c.idle << " " << c.available_mb << " " << c.floor_mb;
        EXPECT_EQ(s.recommend_parallel_modules(), c.modules) << c.available_mb << " gpu " << c.gpu;
    }
}

TEST(SystemReport, PrintsTheBoxLineByLine) {
    struct Case {
        const char* name;
        sr::SystemResources snapshot;
        std::vector<std::string> lines;
    };
    // Builds the snapshot through from_readings, so the used share printed in the box is computed,
    // not set by hand.
    auto snap = [](double idle, std::uint64_t available, std::uint64_t total, sr::GpuInfo gpu) {
        return sr::SystemResources::from_readings(idle, {available, total}, gpu);
    };
    // Memory is MiB divided by 1024 to one decimal, and the used share is rounded to a whole
    // number. For 6000 of 24576 MiB that is 5.859, printed 5.9, and 75.59 percent, printed 76. The
    // spaces after a value do not shrink as it grows, so "100.0%" moves the right border one
    // column further than "35.0%". The line of recommended modules appears only in parallel mode,
    // even when the list is empty.
    const Case kCases[] = {
        {"NVIDIA, parallel",
         snap(35.0, 9000, 16384, {true, false, 37.0}),
         {kTop, kTitle, kSeparator,
          "║  CPU:     35.0% idle                                          ║",
          "║  Memory:  8.8GB / 16.0GB available (45% used)           ║",
          "║  GPU:     NVIDIA - 37% utilized                               ║",
          kSeparator, kParallel,
          "║  Recommended modules: yolo, ocr, face, pose                                      ║",
          kBottom}},
        {"NVIDIA without a figure, sequential",
         snap(12.34, 2048, 8192, {true, false, std::nullopt}),
         {kTop, kTitle, kSeparator,
          "║  CPU:     12.3% idle                                          ║",
          "║  Memory:  2.0GB / 8.0GB available (75% used)           ║",
          "║  GPU:     NVIDIA - 0% utilized                               ║",
          kSeparator, kSequential, kBottom}},
        {"Apple MPS, parallel",
         snap(76.9, 6000, 24576, {true, true, 0.0}),
         {kTop, kTitle, kSeparator,
          "║  CPU:     76.9% idle                                          ║",
          "║  Memory:  5.9GB / 24.0GB available (76% used)           ║",
          kMpsGpu, kSeparator, kParallel,
          "║  Recommended modules: yolo                                      ║",
          kBottom}},
        {"no GPU, parallel with nothing to recommend",
         snap(100.0, 5000, 16384, {}),
         {kTop, kTitle, kSeparator,
          "║  CPU:     100.0% idle                                          ║",
          "║  Memory:  4.9GB / 16.0GB available (69% used)           ║",
          kNoGpu, kSeparator, kParallel,
          "║  Recommended modules:                                       ║",
          kBottom}},
        {"nothing sampled, sequential",
         snap(50.0, 0, 0, {}),
         {kTop, kTitle, kSeparator,
          "║  CPU:     50.0% idle                                          ║",
          "║  Memory:  0.0GB / 0.0GB available (0% used)           ║",
          kNoGpu, kSeparator, kSequential, kBottom}},
    };
    for (const auto& c : kCases) {
        std::ostringstream out;
        sr::print_report(c.snapshot, out);
        // Checked on the raw text because lines_of cannot tell whether the last line was ended.
        EXPECT_EQ(out.str().back(), '\n') << c.name;
        auto got = lines_of(out.str());
        // Stops here on a different count, since the loop below indexes the expected lines by the
        // position in the printed ones.
        ASSERT_EQ(got.size(), c.lines.size()) << c.name << ":\n" << out.str();
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.lines[i]) << c.name << ", line " << i;
    }
}

// No reading can be assumed for CPU and memory, so only lines that do not depend on them are
// compared: the frame, the GPU line and the end of the output.
TEST(SystemReport, GpuDetailsWithoutSystemProfilerEndAfterTheHeading) {
    FakeMachine machine;  // no command can be started
    std::ostringstream out;
    // The command returns 0 although the details could not be fetched.
    EXPECT_EQ(sr::run_system_command(true, out, machine.runner()), 0);
    auto got = lines_of(out.str());
    // Nine lines of box, a blank one and the heading make 11; a machine that allows parallel mode
    // adds the line of modules.
    ASSERT_GE(got.size(), 11u) << out.str();
    EXPECT_EQ(got[0], kTop);
    EXPECT_EQ(got[5], kNoGpu);
    // Counted from the end, because the optional modules line shifts the positions from the front.
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
              (std::vector<std::string>{kBottom, "", "=== GPU Details ==="}));
    // The 21 characters are the 19 of the heading and the line end on either side of it. This
    // shows that the heading ends with its newline and nothing follows.
    EXPECT_EQ(out.str().substr(out.str().size() - 21), "\n=== GPU Details ===\n");
}

TEST(SystemReport, GpuDetailsShowSystemProfilerFromASecondRun) {
    FakeMachine machine;
    // Has no newline at its end, and the word Metal in it makes the report name the MPS device.
    const std::string profile = "Graphics/Displays:\n\n    Apple M2:\n      Metal Support: Metal 3";
    // The failed status does not keep the text from being shown.
    machine.programs["system_profiler"] = {profile, false};
    std::ostringstream out;
    EXPECT_EQ(sr::run_system_command(true, out, machine.runner()), 0);
    const std::string text = out.str();
    EXPECT_NE(text.find(kMpsGpu + "\n"), std::string::npos) << text;
    // Everything from the bottom frame on must match exactly, including the one newline added
    // after the profile.
    EXPECT_EQ(text.substr(text.find(kBottom)), kBottom + "\n\n=== GPU Details ===\n" + profile + "\n");
    std::size_t profiler_runs = 0;
    // rfind with position 0 matches only at the start of the string; the true or false result is
    // added as 1 or 0.
    for (const auto& asked : machine.asked) profiler_runs += asked.rfind("system_profiler", 0) == 0;
    // One run finds the GPU for the box, as nvidia-smi cannot be started, and another fetches the
    // text for the details.
    EXPECT_EQ(profiler_runs, 2u);

    // Without the flag the box is all.
    std::ostringstream plain;
    sr::run_system_command(false, plain, machine.runner());
    // size() counts bytes, not the columns seen on screen, which suits substr; the extra 1 is the
    // final newline.
    EXPECT_EQ(plain.str().substr(plain.str().size() - kBottom.size() - 1), kBottom + "\n");
}

#if !defined(__APPLE__)
// Compares the report with the real machine, by reading /proc/meminfo separately and parsing it
// with the platform code.
TEST(SystemReport, ShowsThisMachinesFiguresFromProc) {
    std::ifstream meminfo("/proc/meminfo");
    auto from_proc = quorvane::core::platform::parse::proc_meminfo(
        std::string(std::istreambuf_iterator<char>(meminfo), {}));
    ASSERT_TRUE(from_proc);

    auto snapshot = sr::SystemResources::check();
    // The total stays the same between the two readings and can be compared exactly. Available
    // memory moves from moment to moment, so it is only held to a range.
    EXPECT_EQ(snapshot.memory_total_mb, from_proc->total_mb);
    EXPECT_GT(snapshot.memory_available_mb, 0u);
    EXPECT_LE(snapshot.memory_available_mb, snapshot.memory_total_mb);
    EXPECT_GE(snapshot.cpu_idle_percent, 0.0);
    EXPECT_LE(snapshot.cpu_idle_percent, 100.0);

    std::ostringstream out;
    EXPECT_EQ(sr::run_system_command(false, out), 0);
    auto got = lines_of(out.str());
    char total[64];
    // Uses the report's own rounding, MiB divided by 1024 to one decimal, and leaves out the
    // available figure before it because that one changes.
    std::snprintf(total, sizeof total, "GB / %.1fGB available", static_cast<double>(from_proc->total_mb) / 1024.0);
    // Index 4 is the memory line, after the top frame, the title, the separator and the CPU line.
    EXPECT_NE(got.at(4).find(total), std::string::npos) << got.at(4) << " lacks " << total;
    std::size_t mode_lines = 0;
    // Whether this machine counts as parallel is unknown, so the test only asks for exactly one
    // mode line of either kind.
    for (const auto& line : got) mode_lines += line.rfind("║  Mode:", 0) == 0;
    EXPECT_EQ(mode_lines, 1u) << out.str();
    std::cout << out.str();
}
#endif
