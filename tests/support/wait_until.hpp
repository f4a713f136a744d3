#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvane::testing {

// Asks `ready` every `poll` until it answers true (returns true) or `limit` has passed (returns
// false); it is asked once more when the limit has passed, so a condition met at the last moment
// counts. For waiting on other processes and threads: machines are noisy, so callers give
// generous limits rather than timing anything closely. Passes on what `ready` throws.
inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace quorvane::testing
