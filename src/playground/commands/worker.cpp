#include <memory>
#include <string>

#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "playground/commands/commands.hpp"
#include "playground/stop_signal.hpp"
#include "worker/config.hpp"

namespace quorvane::playground::commands {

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
// (SIGTERM or SIGINT) ends it.
void run(const cli::Worker& args) {
    const auto config = worker_config(args);
    auto db = core::db::PostgresDb::init();
    auto redis = std::make_shared<core::db::RedisClient>();
    // From here on SIGTERM and SIGINT ask the worker to stop instead of killing the process.
    auto& stop = StopSignal::install();
    (void)db;
    (void)redis;
    (void)stop;
    // TODO(job worker): build JobWorker::new(db, redis, config) here, before the start line.
    print_line("Starting worker with max_concurrent=" + std::to_string(config.max_concurrent) +
               ", poll_interval=" + std::to_string(config.poll_interval) + "s");
    // TODO(job worker): run the worker's poll loop until `stop` is requested, stop or finish
    // its running processors, reap their children, and return normally (exit status 0).
    throw not_built("worker");
}

}  // namespace quorvane::playground::commands
