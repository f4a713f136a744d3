// test-labels: api server
// The machine figures of the detailed health report: one resource snapshot turned into the
// `resources` member, written with every member present, floats in their shortest form with a
// whole number keeping ".0", and non-finite figures as null.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/http/response.hpp"
#include "api/routes/health.hpp"
#include "core/platform/parse.hpp"
#include "core/platform/resources.hpp"

namespace routes = quorvane::api::routes;
using quorvane::core::platform::parse::GpuReading;
using quorvane::core::platform::SystemResources;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const GpuReading kNoGpu{};

TEST(ResourceStatus, SnapshotsAsTheReportWritesThem) {
    struct Case {
        const char* what;
        SystemResources snapshot;
        std::string json;
    };
    const Case cases[] = {
        {"an idle share of 87.5; 16384 MB of which 4096 available; no GPU",
         SystemResources::from_readings(87.5, 4096, 16384, kNoGpu),
         R"({"cpu_used_percent":12.5,"cpu_idle_percent":87.5,"memory_available_mb":4096,"memory_total_mb":16384,)"
         R"("memory_used_percent":75.0,"gpu_available":false,"gpu_utilization":null,"gpu_memory_used_pct":null})"},
        {"no CPU sample and no memory total: the probe's defaults",
         SystemResources::from_readings(50.0, 0, 0, kNoGpu),
         R"({"cpu_used_percent":50.0,"cpu_idle_percent":50.0,"memory_available_mb":0,"memory_total_mb":0,)"
         R"("memory_used_percent":0.0,"gpu_available":false,"gpu_utilization":null,"gpu_memory_used_pct":null})"},
        {"a GPU whose utilisation is read but not its memory",
         SystemResources::from_readings(100.0, 1000, 3000, GpuReading{true, 42.25, std::nullopt}),
         R"({"cpu_used_percent":0.0,"cpu_idle_percent":100.0,"memory_available_mb":1000,"memory_total_mb":3000,)"
         R"("memory_used_percent":66.66666666666666,"gpu_available":true,"gpu_utilization":42.25,)"
         R"("gpu_memory_used_pct":null})"},
        {"a GPU with neither figure; more available than installed",
         SystemResources::from_readings(0.0, 9000, 8000, GpuReading{true, std::nullopt, std::nullopt}),
         R"({"cpu_used_percent":100.0,"cpu_idle_percent":0.0,"memory_available_mb":9000,"memory_total_mb":8000,)"
         R"("memory_used_percent":100.0,"gpu_available":true,"gpu_utilization":null,"gpu_memory_used_pct":null})"},
        {"an idle share that is not a number, a GPU memory figure only",
         SystemResources::from_readings(kNaN, std::numeric_limits<std::uint64_t>::max(),
                                        std::numeric_limits<std::uint64_t>::max(), GpuReading{true, std::nullopt, 7.0}),
         R"({"cpu_used_percent":null,"cpu_idle_percent":null,"memory_available_mb":18446744073709551615,)"
         R"("memory_total_mb":18446744073709551615,"memory_used_percent":0.0,"gpu_available":true,)"
         R"("gpu_utilization":null,"gpu_memory_used_pct":7.0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorvane::api::http::to_compact_json(routes::health::resource_status(c.snapshot)), c.json) << c.what;
    }
}

// CPU used is always 100 minus the idle share of the same snapshot, never a figure of its own.
TEST(ResourceStatus, CpuUsedIsTheComplementOfTheSnapshotsIdleShare) {
    SystemResources snapshot = SystemResources::from_readings(30.0, 1, 2, kNoGpu);
    snapshot.cpu_used_pct = 99.0;  // a figure the report must not pass on
    auto r = routes::health::resource_status(snapshot);
    EXPECT_DOUBLE_EQ(r.cpu_used_percent, 70.0);
    EXPECT_DOUBLE_EQ(r.cpu_idle_percent, 30.0);
}

}  // namespace
