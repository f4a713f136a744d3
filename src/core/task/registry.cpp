/*
 * Runs named task bodies on detached threads and tracks them in a shared State until they end.
 * Spawning enters the task in the running map, its thread runs the body and then removes the
 * entry, and the waiting methods sleep until the map is empty. Each thread holds its own reference
 * to State, so the mutex and condition variable stay alive even if the registry is destroyed as
 * the last task finishes.
 */
#include "core/task/registry.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/error.hpp"

namespace quorvane::core::task {

struct TaskRegistry::State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::map<std::uint64_t, std::string> running;  // by spawn number, so names keep spawn order
    std::uint64_t next_id = 0;
    std::uint64_t failures = 0;
    // Used without the mutex, since a stop source does its own synchronisation; the map and the
    // counters need the lock.
    std::stop_source stop;
};

namespace {

// Takes the body by reference so that it can destroy the captures itself, before the entry is
// erased.
void run_task(const std::shared_ptr<TaskRegistry::State>& state, std::uint64_t id, const std::string& name,
              std::function<void(std::stop_token)>& body) {
    try {
        body(state->stop.get_token());
    } catch (const std::exception& e) {
        spdlog::error("Task {} failed: {}", name, e.what());
        std::lock_guard lock(state->mutex);
        ++state->failures;
    } catch (...) {
        spdlog::error("Task {} failed: unknown exception", name);
        std::lock_guard lock(state->mutex);
        ++state->failures;
    }
    // What the body captured goes before the task counts as ended. A destructor that throws
    // is caught as above.
    try {
        body = nullptr;
    } catch (...) {
        spdlog::error("Task {} failed while releasing its state", name);
    }
    std::lock_guard lock(state->mutex);
    state->running.erase(id);
    state->idle.notify_all();
}

}  // namespace

TaskRegistry::TaskRegistry() : state_(std::make_shared<State>()) {}

// Stopping is cooperative: a body that ignores its token, or came through spawn and got none,
// holds up destruction until it returns.
TaskRegistry::~TaskRegistry() {
    request_stop();
    wait_all();
}

void TaskRegistry::spawn(std::string name, std::function<void()> body) {
    spawn_stoppable(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
}

void TaskRegistry::spawn_stoppable(std::string name, std::function<void(std::stop_token)> body) {
    std::uint64_t id;
    {
        // Registered before the thread exists, so a wait_all straight after spawning sees the task
        // and a quick task cannot erase its entry before it is added.
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->running.emplace(id, name);
    }
    try {
        std::thread([state = state_, id, name, body = std::move(body)]() mutable {
            run_task(state, id, name, body);
        }).detach();
    } catch (const std::system_error& e) {
        {
            // No thread will run to remove this entry, and leaving it would make wait_all block
            // forever.
            std::lock_guard lock(state_->mutex);
            state_->running.erase(id);
            state_->idle.notify_all();
        }
        throw Error(e.what()).with_context("Failed to start task " + name);
    }
}

void TaskRegistry::request_stop() noexcept { state_->stop.request_stop(); }
bool TaskRegistry::stop_requested() const noexcept { return state_->stop.stop_requested(); }
std::stop_token TaskRegistry::stop_token() const noexcept { return state_->stop.get_token(); }

// Must not be called from inside a task of this registry: that task's own entry stays until its
// body returns, so the wait would never end.
void TaskRegistry::wait_all() const {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running.empty(); });
}

// Returns false if tasks are still running when the limit passes; they carry on regardless.
bool TaskRegistry::wait_all_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [&] { return state_->running.empty(); });
}

std::size_t TaskRegistry::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

std::vector<std::string> TaskRegistry::running_names() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [id, name] : state_->running) out.push_back(name);
    return out;
}

// Counts bodies that threw, not threads that failed to start.
std::uint64_t TaskRegistry::failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->failures;
}

}  // namespace quorvane::core::task
