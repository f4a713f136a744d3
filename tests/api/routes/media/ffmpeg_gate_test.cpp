// test-labels: media api
// The bound on the media routes' ffmpeg runs: a cap on runs at once with a short, bounded queue,
// a time-out on every run, a run that a cancelled request never starts, and spans cut at the
// video's end and refused beyond the maximum.
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http/errors.hpp"
#include "api/routes/media/ffmpeg_gate.hpp"
#include "core/process/scope.hpp"

namespace gate = quorvane::api::routes::media;
namespace http = quorvane::api::http;
namespace process = quorvane::core::process;
using namespace std::chrono_literals;

namespace {

process::Command sleep_for(const char* seconds) { return {.argv = {"sleep", seconds}}; }

bool wait_running(const gate::FfmpegGate& g, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (g.running() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return g.running() == n;
}

TEST(FfmpegGate, RunsBeyondTheCapWaitBrieflyThenAreTurnedAwayWithRetryAfter) {
    gate::FfmpegGate g({.max_runs = 1, .queue_wait = 400ms, .run_timeout = 30s, .max_span_seconds = 300});
    auto first = std::async(std::launch::async, [&] { return g.run(sleep_for("3")); });
    ASSERT_TRUE(wait_running(g, 1));

    // One may wait for the slot; it gives up after the queue wait.
    const auto started = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] {
        try {
            g.run(sleep_for("0"));
            return 0u;
        } catch (const http::ServiceBusy& busy) {
            return busy.retry_after();
        }
    });
    std::this_thread::sleep_for(100ms);
    // A second waiter is over the queue's bound: turned away at once.
    try {
        g.run(sleep_for("0"));
        ADD_FAILURE() << "a run beyond the cap and its queue started";
    } catch (const http::ServiceBusy& busy) {
        EXPECT_EQ(busy.status(), 503u);
        EXPECT_EQ(busy.retry_after(), gate::kRetryAfterSeconds);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms) << "the second waiter waited";
    }
    EXPECT_EQ(waiting.get(), gate::kRetryAfterSeconds);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(g.running(), 1u);
    EXPECT_TRUE(first.get().success());
    EXPECT_EQ(g.running(), 0u);
}

TEST(FfmpegGate, AWaiterTakesTheSlotThatIsFreedWithinTheQueueWait) {
    gate::FfmpegGate g({.max_runs = 2, .queue_wait = 10s, .run_timeout = 30s, .max_span_seconds = 300});
    auto a = std::async(std::launch::async, [&] { return g.run(sleep_for("0.3")); });
    auto b = std::async(std::launch::async, [&] { return g.run(sleep_for("0.3")); });
    ASSERT_TRUE(wait_running(g, 2));
    EXPECT_TRUE(g.run(sleep_for("0")).success());
    EXPECT_TRUE(a.get().success());
    EXPECT_TRUE(b.get().success());
}

TEST(FfmpegGate, EveryRunHasTheTimeOut) {
    gate::FfmpegGate g({.max_runs = 2, .queue_wait = 1s, .run_timeout = 300ms, .max_span_seconds = 300});
    const auto started = std::chrono::steady_clock::now();
    const auto r = g.run(sleep_for("30"));
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // A shorter time-out of the command's own stays.
    auto cmd = sleep_for("30");
    cmd.timeout = 100ms;
    EXPECT_TRUE(g.run(cmd).timed_out);
}

TEST(FfmpegGate, ARequestCancelledWhileWaitingStartsNothing) {
    gate::FfmpegGate g({.max_runs = 1, .queue_wait = 20s, .run_timeout = 30s, .max_span_seconds = 300});
    auto holder = std::async(std::launch::async, [&] { return g.run(sleep_for("2")); });
    ASSERT_TRUE(wait_running(g, 1));
    auto scope = std::make_shared<process::Scope>();
    auto waiter = std::async(std::launch::async, [&] {
        process::ScopeBinding bind(scope);
        return g.run(sleep_for("0"));
    });
    std::this_thread::sleep_for(100ms);
    const auto cancelled = std::chrono::steady_clock::now();
    scope->cancel();
    const auto r = waiter.get();
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.killed);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    EXPECT_TRUE(holder.get().success());
}

TEST(FfmpegGate, SpansAreCutAtTheVideosEndAndRefusedBeyondTheMaximum) {
    const gate::FfmpegGateSettings s{.max_runs = 1, .queue_wait = 1s, .run_timeout = 1s, .max_span_seconds = 300};
    struct Case {
        double start, span, length;
        double expected;  // 0: refused (400)
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case kCases[] = {
        {0, 10, 60, 10},
        {2.5, 10, 3, 0.5},      // cut at the end
        {0, 1e9, 60, 60},       // any length asked of a short video
        {0, 301, 0, 0},         // length not known: the maximum alone
        {0, 300, 0, 300},
        {100, 400, 1000, 0},    // longer than the maximum
        {10, 5, 8, 0},          // starts after the end
        {0, inf, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.span << " of " << c.length);
        if (c.expected == 0) {
            EXPECT_THROW(gate::bounded_span(c.start, c.span, c.length, s), http::BadRequest);
        } else {
            EXPECT_DOUBLE_EQ(gate::bounded_span(c.start, c.span, c.length, s), c.expected);
        }
    }
}

}  // namespace
