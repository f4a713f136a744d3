#pragma once

#include <cstdint>

namespace quorvane::worker::config {

// The settings of one job worker; a plain copyable record filled by the workbench's `worker`
// sub-command.
struct WorkerConfig {
    std::uint64_t max_concurrent = 2;  // processors the pool may run at once (resources may lower it)
    std::uint64_t poll_interval = 5;   // seconds between two poll passes
    bool enabled = true;               // false: idle in 60-second sleeps instead of polling
    std::uint32_t batch_size = 10;     // jobs each planning phase takes per pass
};

}  // namespace quorvane::worker::config
