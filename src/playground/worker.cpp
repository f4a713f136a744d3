#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "playground/dispatch.hpp"
#include "playground/stop_signal.hpp"
#include "workbench/common.hpp"
#include "worker/config.hpp"
#include "worker/job_worker.hpp"

namespace quorvane::playground {

namespace {

worker::config::WorkerConfig worker_config(const cli::Worker& args) {
    worker::config::WorkerConfig config;
    config.max_concurrent = args.max_concurrent.value_or(2);
    config.poll_interval = args.poll_interval.value_or(5);
    const std::int32_t batch_size = args.batch_size.value_or(10);
    // The job queries take the batch size as their row limit; a negative one would turn into
    // a limit of about four billion rather than a small batch.
    if (batch_size < 0) {
        throw Error("Batch size must not be negative: " + std::to_string(batch_size));
    }
    config.batch_size = static_cast<std::uint32_t>(batch_size);
    config.enabled = true;
    return config;
}

}  // namespace

// Opens the store and the Redis client, then runs the job worker until a stop request
// (SIGTERM or SIGINT) ends it: the loop finishes its step, the running processors are stopped
// (their rows return to pending), their children are reaped, and the command returns.
void run_worker(const cli::Worker& args) {
    const auto config = worker_config(args);
    auto db = core::db::PostgresDb::init();
    auto redis = std::make_shared<core::db::RedisClient>();
    // From here on SIGTERM and SIGINT ask the worker to stop instead of killing the process.
    auto& stop = StopSignal::install();
    worker::JobWorker job_worker(db, redis, config);
    workbench::print_line("Starting worker with max_concurrent=" +
                          std::to_string(config.max_concurrent) +
                          ", poll_interval=" + std::to_string(config.poll_interval) + "s");
    // Hands the signal on to the worker; ends when a stop is requested either way.
    std::thread relay([&] {
        while (!stop.wait_for(std::chrono::hours(1))) {
        }
        job_worker.request_stop();
    });
    job_worker.run();  // returns only once stopped (it catches everything)
    stop.request();
    relay.join();
}

}  // namespace quorvane::playground
