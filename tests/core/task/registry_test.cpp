// test-labels: pool core
#include "core/task/registry.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::core::task::TaskRegistry;
using quorvane::testing::LogCapture;

// Counts how many of its kind are alive, to see when a task's captures are gone.
struct Tracked {
    // The count goes up here and down in the destructor, on whichever thread drops the last owner,
    // which is why the counter is atomic.
    explicit Tracked(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Tracked() { --alive_; }
    std::atomic<int>& alive_;
};

TEST(TaskRegistry, ThrowingTasksAreLoggedByNameAndCountedWithoutStoppingOthers) {
    LogCapture log;
    TaskRegistry tasks;
    std::atomic<int> done{0};
    tasks.spawn("thrower", [] { throw std::runtime_error("boom"); });
    // An int is no std::exception and has no what() text, so the log line falls back to "unknown
    // exception".
    tasks.spawn("odd thrower", [] { throw 42; });
    tasks.spawn("worker", [&] { ++done; });
    // The counters and the log are read only after each task has ended. 30s is an upper limit, not
    // a pause.
    ASSERT_TRUE(tasks.wait_all_for(30s));
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(tasks.failures(), 2u);
    EXPECT_EQ(log.count_starting_with("Task thrower failed: boom"), 1);
    EXPECT_EQ(log.count_starting_with("Task odd thrower failed: unknown exception"), 1);
}

TEST(TaskRegistry, ATaskEndsOnlyAfterItsCapturesAreReleased) {
    TaskRegistry tasks;
    std::atomic<int> alive{0};
    for (int i = 0; i < 20; ++i) {
        // This local owner goes at the end of the iteration, so the task's closure is the last one
        // to hold the object.
        auto held = std::make_shared<Tracked>(alive);
        tasks.spawn("t" + std::to_string(i), [held] { std::this_thread::sleep_for(1ms); });
    }
    ASSERT_TRUE(tasks.wait_all_for(30s));
    // Read straight after the wait, with no grace time: a registry that reported a task as ended
    // before destroying its closure could leave this above 0.
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(tasks.running(), 0u);
}

TEST(TaskRegistry, NamesRunningTasksAndWaitsForThem) {
    TaskRegistry tasks;
    std::atomic<bool> release{false};
    // Both tasks loop until released, so they are sure to be running during the next two checks.
    tasks.spawn("first", [&] { while (!release) std::this_thread::sleep_for(1ms); });
    tasks.spawn("second", [&] { while (!release) std::this_thread::sleep_for(1ms); });
    EXPECT_EQ(tasks.running_names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(tasks.wait_all_for(50ms));
    release = true;
    EXPECT_TRUE(tasks.wait_all_for(30s));
    EXPECT_TRUE(tasks.running_names().empty());
}

TEST(TaskRegistry, StopRequestReachesStoppableTasksAndDestructionWaits) {
    // Lives outside the registry's scope, because the poller writes it while the registry is being
    // destroyed.
    std::atomic<bool> saw_stop{false};
    {
        TaskRegistry tasks;
        tasks.spawn_stoppable("poller", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            saw_stop = true;
        });
        EXPECT_FALSE(tasks.stop_requested());
        // Leaving the scope requests stop and waits for the poller.
    }
    EXPECT_TRUE(saw_stop.load());
}

}  // namespace
