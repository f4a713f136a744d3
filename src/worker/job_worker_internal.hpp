#pragma once

// Shared by the job worker's source files.

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/processor_types.hpp"
#include "worker/job_worker.hpp"

namespace quorvane::worker {

// `n` as an int32 count of the status hashes, capped at INT32_MAX.
inline std::int32_t clamp32(std::uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
}

// What a job's processor list plans: the kinds in order, each once, and what was dropped.
struct ProcessorPlan {
    std::vector<core::db::ProcessorType> kinds;
    bool default_order = false;         // the job named no processor
    std::vector<std::string> unknown;   // names no kind has, in list order
    std::vector<std::string> repeated;  // names given again after their first place
};

// The plan of a job's processor list (pure; logs nothing).
ProcessorPlan plan_processors(const std::vector<std::string>& names);

// A claim on one monitor_jobs row, released (when still ours) on destruction.
struct JobWorker::Claim {
    const core::db::PostgresDb& store;
    std::int32_t job_id;
    std::int64_t lease;
    ~Claim();
};

}  // namespace quorvane::worker
