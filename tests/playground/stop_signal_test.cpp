// test-labels: workbench
#include "playground/stop_signal.hpp"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace pg = quorvane::playground;
using namespace std::chrono_literals;

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// One test, because a stop request lasts for the life of the process.
TEST(StopSignal, SigtermBecomesARequestThatEveryWaiterSees) {
    auto& stop = pg::StopSignal::install();
    EXPECT_EQ(&stop, &pg::StopSignal::install()) << "one instance per process";
    EXPECT_FALSE(stop.requested());
    EXPECT_FALSE(readable(stop.fd()));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop.wait_for(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

    // A waiter on another thread is woken by the signal long before its time-out.
    bool woken = false;
    std::thread waiter([&] { woken = stop.wait_for(60s); });
    std::this_thread::sleep_for(50ms);
    started = std::chrono::steady_clock::now();
    ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test process without the handler
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(stop.requested());
    EXPECT_TRUE(readable(stop.fd())) << "the descriptor stays readable for later waiters";
    EXPECT_TRUE(stop.wait_for(60s));
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(stop.requested());
}

}  // namespace
