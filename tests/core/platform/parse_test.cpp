// test-labels: core
#include "core/platform/parse.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace p = quorvane::core::platform::parse;

namespace {

// What the tools print on an Apple silicon Mac (trimmed to the lines that matter plus some
// neighbours that must not match).
constexpr const char* kIfconfig = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>
	inet 127.0.0.1 netmask 0xff000000
gif0: flags=8010<POINTOPOINT,MULTICAST> mtu 1280
anpi0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	ether 5e:11:22:33:44:55
en1: flags=8963<UP,BROADCAST,SMART,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1500
	options=460<TSO4,TSO6,CHANNEL_IO>
	ether 36:5a:1b:00:00:01
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	options=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>
	ether 3c:22:fb:12:34:56
	inet6 fe80::1c%en0 prefixlen 64 secured scopeid 0xf
)";

// Three percentages share the CPU line; the parser has to take the one in front of "idle", 76.92,
// and not the first.
constexpr const char* kTop = R"(Processes: 612 total, 3 running, 609 sleeping, 2954 threads
2024/05/01 10:20:30
Load Avg: 2.10, 2.31, 2.40
CPU usage: 7.69% user, 15.38% sys, 76.92% idle
SharedLibs: 512M resident, 98M data, 41M linkedit.
PhysMem: 15G used (2100M wired, 900M compressor), 600M unused.
)";

// "Pages free: 36345" also speaks of free memory but must not match; only the last line holds
// "free percentage".
constexpr const char* kMemoryPressure = R"(The system has 17179869184 (1048576 pages with a page size of 16384).

Stats:
Pages free: 36345
Pages purgeable: 9437
Pages purged: 1230311

Swap I/O:
Swapins: 0
Swapouts: 0

System-wide memory free percentage: 37%
)";

// Counts are in pages of 16384 bytes, so 64 pages make 1 MiB, and each number ends in a full stop
// that has to be removed before parsing.
constexpr const char* kVmStat = R"(Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                              100000.
Pages active:                            300000.
Pages inactive:                           50000.
Pages speculative:                        10000.
Pages throttled:                              0.
Pages wired down:                        150000.
Pages purgeable:                           5000.
"Translation faults":                 123456789.
)";

// One statistic per line, one value in quotes and the other followed by the closing brace, so both
// kinds of trailing character have to be stripped.
constexpr const char* kIoreg = R"(+-o AppleM2ScalerCSCDriver  <class AppleM2ScalerCSCDriver, id 0x1000002a1, registered>
    {
      "IOClass" = "AppleM2ScalerCSCDriver"
      "PerformanceStatistics" = {
        "GPU Utilization" = "42"
        "GPU Memory Utilization" = 17.5}
    }
)";

}  // namespace

TEST(MacParsers, IfconfigPrefersEn0ThenEn1ThenOtherEn) {
    // en0 is listed after en1 in the sample, so this passes only if the interface name outranks
    // the order of the lines.
    EXPECT_EQ(p::ifconfig_mac(kIfconfig), "3c:22:fb:12:34:56");

    struct Case {
        const char* name;
        const char* output;
        std::optional<std::string> mac;
    };
    // A rejected address does not end the search: in the first case en0 offers only the broadcast
    // address, so the less preferred en3 supplies the result. The letter case of an accepted
    // address is left as printed.
    const Case cases[] = {
        {"broadcast skipped, upper case kept",
         "en0: flags=1\n\tether ff:ff:ff:ff:ff:ff\nen3: flags=1\n\tether AA:BB:CC:DD:EE:FF\n",
         "AA:BB:CC:DD:EE:FF"},
        {"lladdr counts like ether", "bridge0: flags=1\n\tlladdr 02:00:00:00:00:07\n", "02:00:00:00:00:07"},
        {"line before any header has priority 100, after an en* one",
         "\tether 02:00:00:00:00:01\nen5: flags=1\n\tether 02:00:00:00:00:05\n", "02:00:00:00:00:05"},
        {"first listed wins among equals",
         "awdl0: flags=1\n\tether 02:00:00:00:00:0a\nutun0: flags=1\n\tether 02:00:00:00:00:0b\n",
         "02:00:00:00:00:0a"},
        {"hex digits are not required", "en0: flags=1\n\tether zz:zz:zz:zz:zz:zz\n", "zz:zz:zz:zz:zz:zz"},
        {"wrong length or colon count skipped",
         "en0: flags=1\n\tether 3c:22:fb:12:34:5\n\tether 3c22:fb:12:34:56:7\n", std::nullopt},
        {"zero address skipped", "en0: flags=1\n\tether 00:00:00:00:00:00\n", std::nullopt},
        {"carriage returns dropped", "en0: flags=1\r\n\tether 02:00:00:00:00:0c\r\n", "02:00:00:00:00:0c"},
        {"empty output", "", std::nullopt},
    };
    // Both sides are optionals, so one comparison covers "found this address" and "found none".
    for (const auto& c : cases) EXPECT_EQ(p::ifconfig_mac(c.output), c.mac) << c.name;
}

TEST(MacParsers, TopIdleInBothForms) {
    EXPECT_EQ(p::top_cpu_idle(kTop), 76.92);
    struct Case {
        const char* output;
        std::optional<double> idle;
    };
    // The number is read from directly before "idle", with or without a space after the percent
    // sign, and a trailing comma does no harm. Text that is not a number gives nothing rather than
    // 0, which would look like a fully busy machine.
    const Case cases[] = {
        {"CPU usage: 50.0%user 37.5%sys 12.5%idle\n", 12.5},
        {"CPU usage: 1% user, 2% sys, 97% idle,\n", 97.0},
        {"CPU usage: 1% user, 2% sys, 97.0% idle\n", 97.0},
        {"CPU usage: abc%idle\n", std::nullopt},
        // Only the first line holding "idle" is read.
        {"idle threads: 3\nCPU usage: 10%idle\n", std::nullopt},
        {"CPU usage: 10% user\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(p::top_cpu_idle(c.output), c.idle) << c.output;
}

TEST(MacParsers, SysctlMemsize) {
    // This value, 16 GiB, does not fit in 32 bits, so it also proves that the result is 64 bits
    // wide.
    EXPECT_EQ(p::sysctl_memsize("hw.memsize: 17179869184\n"), 17179869184ull);
    EXPECT_EQ(p::sysctl_memsize("hw.memsize:\n"), std::nullopt);
    // A negative size is refused instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(p::sysctl_memsize("hw.memsize: -1\n"), std::nullopt);
    EXPECT_EQ(p::sysctl_memsize(""), std::nullopt);
}

TEST(MacParsers, MemoryPressureFreePercentage) {
    EXPECT_EQ(p::memory_pressure_free_pct(kMemoryPressure), 37.0);
    // The first line lacks the colon after "percentage" and is passed over; in the second, both
    // percent signs are stripped.
    EXPECT_EQ(p::memory_pressure_free_pct("free percentage 37%\nfree percentage: 12%%\n"), 12.0);
    // The first line with the colon decides. When its value does not parse, the valid 12 % on the
    // next line is not tried.
    EXPECT_EQ(p::memory_pressure_free_pct("free percentage: x\nfree percentage: 12%\n"), std::nullopt);
    // The value is the piece between the first and second colon. Here that piece is the label
    // itself, so nothing parses; without the leading "a:" the same piece is 20, as the next check
    // shows.
    EXPECT_EQ(p::memory_pressure_free_pct("a: free percentage: 20: 30\n"), std::nullopt);
    EXPECT_EQ(p::memory_pressure_free_pct("free percentage: 20: 30\n"), 20.0);
    EXPECT_EQ(p::memory_pressure_free_pct("nothing here\n"), std::nullopt);
}

TEST(MacParsers, FreePercentageOfTheTotalIsTruncatedAndSaturated) {
    // 16384 MiB at 37 % free is 6062.08 MiB.
    EXPECT_EQ(p::truncate_to_u64(16384.0 * 37.0 / 100.0), 6062u);
    // Converting a negative, NaN or too large double to an unsigned integer is undefined behaviour
    // in C++, so the helper has to settle these cases first: the first two give 0, the last the
    // largest value.
    EXPECT_EQ(p::truncate_to_u64(-5.0), 0u);
    EXPECT_EQ(p::truncate_to_u64(std::nan("")), 0u);
    EXPECT_EQ(p::truncate_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(MacParsers, VmStatAvailable) {
    // Free, inactive and speculative pages count: 100000 + 50000 + 10000 = 160000 pages, and
    // 160000 / 64 = 2500 MiB. Active, wired and purgeable pages are left out.
    EXPECT_EQ(p::vm_stat_available_mb(kVmStat), 2500u);
    // Output without a counted line gives 0 and not an absent value, so a caller cannot tell it
    // from a machine with no memory left.
    EXPECT_EQ(p::vm_stat_available_mb("Pages active: 5.\n"), 0u);
    // A repeated label replaces the earlier count: 128 pages are 2 MiB, while adding both lines
    // would give 3. The page size is 16384 here too, although no header states it.
    EXPECT_EQ(p::vm_stat_available_mb("Pages free: 64.\nPages free: 128.\n"), 2u) << "later line wins";
    // A count that does not parse adds nothing, and the 64 inactive pages still give 1 MiB.
    EXPECT_EQ(p::vm_stat_available_mb("Pages free: x.\nPages inactive: 64.\n"), 1u);
}

TEST(MacParsers, IoregGpu) {
    auto reading = p::ioreg_gpu(kIoreg);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->available);
    EXPECT_EQ(reading->utilization_pct, 42.0);
    EXPECT_EQ(reading->memory_used_pct, 17.5);

    // The statistics on one line: the text between the first two '=' does not parse.
    auto one_line = p::ioreg_gpu(
        R"("PerformanceStatistics" = {"GPU Utilization"=12,"GPU Memory Utilization"=34})");
    // Finding the statistics is enough for a reading marked available; the figures inside it are
    // separate optionals and may both be missing.
    ASSERT_TRUE(one_line);
    EXPECT_TRUE(one_line->available);
    EXPECT_FALSE(one_line->utilization_pct);
    EXPECT_FALSE(one_line->memory_used_pct);

    // Unlike the memory pressure parser, this one goes on after a value that does not parse, so
    // "x" is skipped and the 7 is used once its closing braces are stripped.
    auto first_parsable = p::ioreg_gpu("PerformanceStatistics\nGPU Utilization = x\nGPU Utilization = 7}}\n");
    ASSERT_TRUE(first_parsable);
    EXPECT_EQ(first_parsable->utilization_pct, 7.0);

    // Without the word "PerformanceStatistics" there is no reading at all, as opposed to a reading
    // with empty figures.
    EXPECT_FALSE(p::ioreg_gpu("+-o AppleM2ScalerCSCDriver\n"));
    EXPECT_FALSE(p::ioreg_gpu(""));
}

TEST(NvidiaSmi, ThreeFiguresGiveAReading) {
    struct Case {
        const char* output;
        bool reading;
        std::optional<double> util;
        std::optional<double> mem;
    };
    // The memory figure is used / total: 2048 / 8192 = 25 %. A total of 0 leaves it absent, which
    // avoids a division by zero. Fewer than three pieces give no reading, while a piece that does
    // not parse only empties its own figure.
    const Case cases[] = {
        {"35, 2048, 8192\n", true, 35.0, 25.0},
        {"35, 2048, 0\n", true, 35.0, std::nullopt},
        {"35, 2048\n", false, std::nullopt, std::nullopt},
        {"[N/A], 2048, 8192\n", true, std::nullopt, 25.0},
        // Two GPUs: the third piece holds a line break and does not parse.
        {"35, 2048, 8192\n10, 1, 2\n", true, 35.0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = p::nvidia_smi_gpu(c.output);
        // Has to be an ASSERT: on a mismatch, going on could dereference an empty optional below.
        ASSERT_EQ(r.has_value(), c.reading) << c.output;
        if (!r) continue;
        EXPECT_TRUE(r->available);
        EXPECT_EQ(r->utilization_pct, c.util) << c.output;
        EXPECT_EQ(r->memory_used_pct, c.mem) << c.output;
    }
}

TEST(LinuxParsers, ProcStatIdleBetweenSamples) {
    // The total is the sum of the fields, 100 + 0 + 100 + 700 + 100 = 1000. Idle is the fourth
    // plus the fifth field, 700 + 100 = 800. The cpu0 line must not be added, because the first
    // line already covers all cores.
    auto a = p::proc_stat_cpu("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    auto b = p::proc_stat_cpu("cpu  150 0 150 1000 100 0 0 0 0 0\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->total, 1000u);
    EXPECT_EQ(a->idle, 800u);
    // Between the samples idle grows from 800 to 1100 and the total from 1000 to 1400, so the
    // share is 300 / 400 = 75 %.
    EXPECT_DOUBLE_EQ(*p::cpu_idle_between(*a, *b), 75.0);
    // Two equal samples have no time between them, so there is no share to compute and no division
    // by zero.
    EXPECT_FALSE(p::cpu_idle_between(*a, *a));
    EXPECT_FALSE(p::proc_stat_cpu("intr 1 2 3\n"));
    // One bad field rejects the whole line, since a sum without it would be wrong.
    EXPECT_FALSE(p::proc_stat_cpu("cpu  1 x 3 4\n"));
}

TEST(LinuxParsers, MeminfoWithAndWithoutMemAvailable) {
    // Values in kB are divided by 1024 and cut off, not rounded: 16318164 / 1024 is 15935.7 and
    // gives 15935.
    auto m = p::proc_meminfo("MemTotal:       16318164 kB\nMemFree:         1000000 kB\n"
                             "MemAvailable:    8159082 kB\nBuffers:          200000 kB\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->total_mb, 15935u);
    EXPECT_EQ(m->available_mb, 7967u);
    // Without MemAvailable the estimate is MemFree + Buffers + Cached: 102400 + 102400 + 204800 =
    // 409600 kB, which is 400 MiB.
    auto old = p::proc_meminfo("MemTotal: 2048000 kB\nMemFree: 102400 kB\nBuffers: 102400 kB\nCached: 204800 kB\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->available_mb, 400u);
    // The total is required; free memory alone gives no result.
    EXPECT_FALSE(p::proc_meminfo("MemFree: 1 kB\n"));
}

TEST(LinuxParsers, SysNetAddress) {
    // Letters are turned to lower case here, whereas ifconfig_mac() keeps them as printed.
    EXPECT_EQ(p::sys_net_address("52:54:00:AB:cd:01\n"), "52:54:00:ab:cd:01");
    EXPECT_FALSE(p::sys_net_address("00:00:00:00:00:00\n"));
    EXPECT_FALSE(p::sys_net_address("ff:ff:ff:ff:ff:ff\n"));
    EXPECT_FALSE(p::sys_net_address("\n"));
    EXPECT_FALSE(p::sys_net_address("00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\n"));
}
