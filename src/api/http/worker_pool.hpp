#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::api::http {

// A fixed number of threads that run posted jobs in order of posting, each job on one of them.
// A job that blocks (a slow handler) holds only its own thread. Safe to post from any thread.
// Jobs must not throw (an escaping exception is swallowed). Not copyable.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    // Stops: jobs not yet started are dropped, running ones are waited for.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; dropped when the pool is stopping.
    void post(std::function<void()> job);
    // Ends the threads after their running jobs; idempotent.
    void stop();

    std::size_t size() const noexcept { return size_; }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t size_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::api::http
