/*
 * Each thread loops in run(), sleeping until a job is queued or stopping_ is set. mutex_ guards
 * the queue and that flag, and it is released before a job runs, so other threads can post and
 * take jobs meanwhile.
 */
#include "api/http/worker_pool.hpp"

namespace quorvane::api::http {

WorkerPool::WorkerPool(std::size_t threads) : size_(threads == 0 ? 1 : threads) {
    threads_.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    threads_.clear();
}

void WorkerPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue is touched: a stop also ends the wait, with jobs_ already
            // cleared, and front() on an empty deque is undefined.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
        }
    }
}

}  // namespace quorvane::api::http
