#pragma once

#include <string>
#include <vector>

#include "core/chunk/types.hpp"

// The fixed-window splitter: a video's running time cut into consecutive time-based chunks.
namespace quorvane::core::chunk::splitter {

// Cuts [0, duration) into windows of window_seconds: [0, w), [w, 2w), ..., the last one ending
// exactly at the duration. A plain value without state between calls; touches no store; safe
// to share between threads.
class ChunkSplitter {
public:
    // A splitter with that window and a frame rate of 24. Cannot fail.
    static ChunkSplitter create(double window_seconds) noexcept;

    // One chunk per window, in time order: file id 0, the UUID, chunk ids "0", "1", ...,
    // time_based, rule1, frames from the window's bounds at `fps`, content
    // {"source": "time_based", "duration": window_seconds} (the configured window also for a
    // shorter last window), nothing else. Cannot fail. No chunks when the duration is not a
    // positive finite number or the window is zero or negative; a window that is not a number
    // gives one chunk over the whole duration. Splitting stops where a window no longer moves
    // the time forward (a window too small to add to the time reached).
    std::vector<Chunk> split_time_based(const std::string& file_uuid, double duration) const;

    double window_seconds = 0.0;
    double fps = 24.0;
};

}  // namespace quorvane::core::chunk::splitter
