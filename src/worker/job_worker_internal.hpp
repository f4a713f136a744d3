#pragma once

// Shared by the job worker's source files.

#include <cstdint>

#include "worker/job_worker.hpp"

namespace quorvane::worker {

// `n` as an int32 count of the status hashes, capped at INT32_MAX.
inline std::int32_t clamp32(std::uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
}

// A claim on one monitor_jobs row, released (when still ours) on destruction.
struct JobWorker::Claim {
    const core::db::PostgresDb& store;
    std::int32_t job_id;
    std::int64_t lease;
    ~Claim();
};

}  // namespace quorvane::worker
