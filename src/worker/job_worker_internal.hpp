#pragma once

// Shared by the job worker's two source files.

#include <cstdint>

#include "worker/job_worker.hpp"

namespace quorvane::worker {

// A claim on one monitor_jobs row, released (when still ours) on destruction.
struct JobWorker::Claim {
    const core::db::PostgresDb& store;
    std::int32_t job_id;
    std::int64_t lease;
    ~Claim();
};

}  // namespace quorvane::worker
