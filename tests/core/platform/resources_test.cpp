// test-labels: core
#include "core/platform/resources.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

using quorvane::core::platform::RecentCpuIdle;
using quorvane::core::platform::SystemResources;
using CpuTimes = quorvane::core::platform::parse::CpuTimes;
using GpuReading = quorvane::core::platform::parse::GpuReading;

namespace {

// Captures what the default logger prints while it lives.
class LogCapture {
public:
    // Swaps the process-wide default logger, so two of these must end in the reverse order of
    // their creation, as nested scopes do.
    LogCapture() {
        // The sink keeps a reference to out_, so the stream has to live as long as this logger is
        // in use.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level and message only: without a time stamp the tests can compare the whole text
        // exactly.
        sink->set_pattern("%l %v");
        // Has to be read before the new logger is installed, or the destructor would put the
        // capturing logger back.
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        // The lowest level, so that no message is filtered out and an empty text really means
        // nothing was logged.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // The destructor's body runs before the members are destroyed, so the default logger stops
    // writing to out_ while the stream still exists.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Builds readings from just the figures a case is about. The total is fixed at 32000 MiB, so the
// available amount alone varies, and leaving out both GPU arguments means a machine without a GPU.
SystemResources snapshot(std::uint64_t available, double idle, std::optional<double> gpu = {},
                         std::optional<double> gpu_mem = {}) {
    GpuReading g;
    g.available = gpu || gpu_mem;
    g.utilization_pct = gpu;
    g.memory_used_pct = gpu_mem;
    return SystemResources::from_readings(idle, available, 32000, g);
}

}  // namespace

TEST(SafeMaxConcurrent, CapsByTheFirstMatchingRowOfEachGroup) {
    struct Case {
        const char* name;
        std::size_t configured;
        SystemResources r;
        std::size_t expected;
    };
    // Every ordered comparison with NaN is false, so an unknown idle share matches no row and sets
    // no cap.
    const double nan = std::nan("");
    // The smallest cap of the groups wins, and the result is at least 1 even when 0 is configured.
    // The exact values pin down which side of a limit is included: 999 MiB gives 1 but 1000 gives
    // 2, and a GPU at 80 % gives 2 but 80.5 % gives 1.
    const Case cases[] = {
        {"zero configured", 0, snapshot(16000, 50.0), 1},
        {"no caps", 8, snapshot(16000, 50.0), 8},
        {"good memory", 8, snapshot(5000, 50.0), 4},
        {"exactly 1000 MiB", 8, snapshot(1000, 50.0), 2},
        {"below 1000 MiB", 8, snapshot(999, 50.0), 1},
        {"exactly 2000 MiB", 8, snapshot(2000, 50.0), 3},
        {"exactly 8000 MiB", 8, snapshot(8000, 50.0), 8},
        {"idle exactly 15", 8, snapshot(16000, 15.0), 2},
        {"idle exactly 30", 8, snapshot(16000, 30.0), 8},
        {"idle not a number", 8, snapshot(16000, nan), 8},
        {"gpu exactly 80", 8, snapshot(16000, 50.0, 80.0), 2},
        {"gpu above 80", 8, snapshot(16000, 50.0, 80.5), 1},
        {"gpu exactly 60", 8, snapshot(16000, 50.0, 60.0), 8},
        {"gpu memory exactly 90", 8, snapshot(16000, 50.0, {}, 90.0), 8},
        {"gpu memory above 90", 8, snapshot(16000, 50.0, {}, 90.1), 1},
        {"everything low", 8, snapshot(500, 10.0, 95.0, 95.0), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.r.safe_max_concurrent(c.configured), c.expected) << c.name;
}

TEST(SafeMaxConcurrent, LogsEveryMatchingRowEvenBelowTheCap) {
    {
        // Each check has its own scope, so its capture starts empty and the former logger is back
        // before the next one begins.
        LogCapture log;
        // The memory row caps at 4 but only 2 are configured, so the result is 2; the line is
        // logged all the same.
        EXPECT_EQ(snapshot(5000, 50.0).safe_max_concurrent(2), 2u);
        EXPECT_EQ(log.text(), "info Good memory (5000MB available), limiting concurrency to 4\n");
    }
    {
        LogCapture log;
        snapshot(16000, 50.0).safe_max_concurrent(8);
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log;
        // All four groups match and each logs its own line, in the order memory, CPU, GPU use, GPU
        // memory. 95.25 is exact in binary and lies halfway, so one decimal rounds it to the even
        // digit, 95.2.
        snapshot(500, 10.0, 95.0, 95.25).safe_max_concurrent(8);
        EXPECT_EQ(log.text(),
                  "warning Low memory (500MB available), reducing concurrency to 1\n"
                  "warning High CPU load (idle=10.0%), reducing concurrency to 1\n"
                  "warning High GPU utilization (95.0%), reducing concurrency to 1\n"
                  "warning High GPU memory usage (95.2%), reducing concurrency to 1\n");
    }
}

TEST(SystemResources, DerivedFiguresFollowTheReadings) {
    // Used CPU is 100 - 37.5 = 62.5 %, and used memory is (16384 - 4096) / 16384 = 75 %.
    auto r = SystemResources::from_readings(37.5, 4096, 16384, GpuReading{});
    EXPECT_DOUBLE_EQ(r.cpu_used_pct, 62.5);
    EXPECT_DOUBLE_EQ(r.memory_used_pct, 75.0);
    EXPECT_FALSE(r.gpu_available);
    EXPECT_DOUBLE_EQ(SystemResources::from_readings(50, 9000, 8000, {}).memory_used_pct, 100.0);
    // A total of 0 has to give 0 % and not the NaN of 0 / 0.
    EXPECT_DOUBLE_EQ(SystemResources::from_readings(50, 0, 0, {}).memory_used_pct, 0.0);
}

TEST(SystemResources, ThisMachineHasMemoryAndAllowsAtLeastOneWithinTheCap) {
    auto r = SystemResources::check();
    // Printed because these figures differ from machine to machine, and a failure could not be
    // understood without them.
    std::cout << "cpu_idle_pct=" << r.cpu_idle_pct << " cpu_used_pct=" << r.cpu_used_pct
              << " memory_total_mb=" << r.memory_total_mb
              << " memory_available_mb=" << r.memory_available_mb
              << " memory_used_pct=" << r.memory_used_pct << " gpu_available=" << r.gpu_available
              << " limit(8)=" << r.safe_max_concurrent(8) << "\n";
    EXPECT_GT(r.memory_total_mb, 0u);
    EXPECT_GT(r.memory_available_mb, 0u);
    EXPECT_LE(r.memory_available_mb, r.memory_total_mb);
    EXPECT_GE(r.cpu_idle_pct, 0.0);
    EXPECT_LE(r.cpu_idle_pct, 100.0);
    // Whatever this shared machine has free right now, the live reading gives a usable limit;
    // the figures per amount of free memory are checked on fixed readings above.
    EXPECT_GE(r.safe_max_concurrent(8), 1u);
    EXPECT_LE(r.safe_max_concurrent(8), 8u);
}

TEST(RecentCpuIdle, MeasuresFromARecentReadingAndWaitsOnlyWithoutOne) {
    using namespace std::chrono_literals;
    // A share is the growth of idle over the growth of total since an earlier reading. In the
    // third step, {150, 1100} to {240, 1200} gives 90 / 100 = 90 %. In the fifth, {0, 0} lies
    // behind the stored counters and is useless, so a fresh pair gives 75 / 100 after three reads
    // in all.
    struct Step {
        const char* name;
        std::chrono::milliseconds at;  // since the first call
        std::vector<CpuTimes> readings;  // what the counters give, in order (then failures)
        double idle;
        int reads;
        int waits;
    };
    // {idle, total} counters.
    const Step steps[] = {
        {"first call: two readings a window apart", 0ms, {{100, 1000}, {150, 1100}}, 50.0, 2, 1},
        {"within the window of the last reading: its share, nothing read", 300ms, {}, 50.0, 0, 0},
        {"a recent reading: the share since it, no wait", 1000ms, {{240, 1200}}, 90.0, 1, 0},
        {"the last reading too old: two readings again", 5000ms, {{300, 2000}, {310, 2100}}, 10.0, 2, 1},
        {"a recent reading, counters gone back: two readings again", 6000ms, {{0, 0}, {320, 2200}, {395, 2300}},
         75.0, 3, 1},
        {"no counters: the fallback", 9000ms, {}, 50.0, 1, 0},
    };
    // One object goes through all the steps, each building on the reading kept from the one
    // before, so they cannot be reordered or run alone.
    RecentCpuIdle recent;
    // A made-up time, so the ages of readings are exact and nothing depends on the real clock. The
    // hour keeps the first call away from the clock's zero point.
    const auto start = RecentCpuIdle::Clock::time_point{} + 1h;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::deque<CpuTimes> given(step.readings.begin(), step.readings.end());
        int reads = 0, waits = 0;
        // Hands out the step's readings one by one and then fails, as a machine without these
        // counters would. The count is raised on failures too, which is why the last step expects
        // one read.
        auto read = [&]() -> std::optional<CpuTimes> {
            ++reads;
            if (given.empty()) return std::nullopt;
            CpuTimes t = given.front();
            given.pop_front();
            return t;
        };
        // Returns at once instead of sleeping, and checks that the requested pause is the sampling
        // window.
        auto wait = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d, RecentCpuIdle::kWindow);
            ++waits;
        };
        EXPECT_DOUBLE_EQ(recent.sample(start + step.at, read, wait), step.idle);
        EXPECT_EQ(reads, step.reads);
        EXPECT_EQ(waits, step.waits);
    }
}

TEST(SystemResources, RecentSnapshotsOfThisMachineDoNotEachWaitForASample) {
    // Each check() waits a quarter second for its CPU sample; back-to-back recent snapshots
    // share one window, so twenty of them take far less than twenty samples would.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        SystemResources s = SystemResources::check_recent();
        EXPECT_GE(s.cpu_idle_pct, 0.0);
        EXPECT_LE(s.cpu_idle_pct, 100.0);
        EXPECT_GT(s.memory_total_mb, 0u);
    }
    // Twenty separate samples of a quarter second would take 5 s, so half of that tells the two
    // apart with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
}
