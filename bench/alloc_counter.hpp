#pragma once

// Heap accounting for the benchmark program: it replaces the global operator new and delete
// with counting forms, so that a benchmark can measure the allocation high-water mark of one
// piece of work. Counting is off until start_counting() and costs one flag test per call
// while off, so timed runs are not slowed by it; blocks carry no header, so the heap sees the
// same requests either way.
//
// Sizes are the allocator's usable sizes of the blocks (what the heap really hands out, not
// the requested sizes). A block freed while counting is subtracted whenever it was made, so
// the measured work should build what it uses from scratch (freeing older blocks would lower
// the figure). Meant for one measuring thread: counting periods must not overlap.

#include <cstdint>

namespace quorvane::bench {

struct AllocStats {
    std::int64_t peak_bytes = 0;   // highest live total since start_counting(), from 0
    std::int64_t allocations = 0;  // blocks allocated since start_counting()
};

// Starts counting from zero live bytes.
void start_counting() noexcept;
// Stops counting and returns what was seen since start_counting().
AllocStats stop_counting() noexcept;

}  // namespace quorvane::bench
