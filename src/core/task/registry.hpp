#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// Tracked background tasks: the system's detached work (processor runs, follow-up tasks) runs
// here instead of on bare detached threads.
//
//   auto tasks = std::make_shared<core::task::TaskRegistry>();
//   tasks->spawn("rule1 " + uuid, [=] { run_rule1(uuid); });
//   tasks->spawn_stoppable("poll", [](std::stop_token stop) { while (!stop.stop_requested()) ...; });
//   ...
//   tasks->request_stop();   // at shutdown: ask the stoppable ones to end
//   tasks->wait_all();       // and wait until every task has ended
namespace quorvane::core::task {

// Runs each task on a thread of its own, under a name. Whatever a task throws is caught and
// logged at error level as "Task {name} failed: {what}"; it never reaches the thread's end, and
// no task affects another. A task counts as running until its body has returned and everything
// the body captured has been destroyed, so a waiter that sees the registry empty also sees the
// resources of its tasks released.
//
// Thread-safe: any thread may spawn, wait and request stop. Not copyable; share it by
// shared_ptr. Destroying the registry requests stop and waits for every task; tasks must
// therefore not own the last reference to their registry's owner.
class TaskRegistry {
public:
    TaskRegistry();
    ~TaskRegistry();
    TaskRegistry(const TaskRegistry&) = delete;
    TaskRegistry& operator=(const TaskRegistry&) = delete;

    // Starts `body` on a new thread and returns at once. Throws quorvane::Error "Failed to start
    // task {name}" (with the system's error as cause) when no thread can be started; the body
    // is then destroyed without running.
    void spawn(std::string name, std::function<void()> body);
    // The same for a body that watches the registry's stop token.
    void spawn_stoppable(std::string name, std::function<void(std::stop_token)> body);

    // Asks every task, running or later spawned, to stop: their stop tokens report it. Nothing
    // is interrupted; tasks that do not look at the token run to their end. Idempotent.
    void request_stop() noexcept;
    bool stop_requested() const noexcept;
    std::stop_token stop_token() const noexcept;

    // Blocks until no task is running (tasks spawned meanwhile are waited for too).
    void wait_all() const;
    // The same with a limit; false when tasks were still running when it passed.
    bool wait_all_for(std::chrono::milliseconds limit) const;

    // The number and the names of the running tasks (names in spawn order).
    std::size_t running() const;
    std::vector<std::string> running_names() const;
    // How many tasks have ended by an exception since the registry was made.
    std::uint64_t failures() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::core::task
