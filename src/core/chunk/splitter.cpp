#include "core/chunk/splitter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace quorvane::core::chunk::splitter {

ChunkSplitter ChunkSplitter::create(double window_seconds) noexcept {
    ChunkSplitter s;
    s.window_seconds = window_seconds;
    return s;
}

std::vector<Chunk> ChunkSplitter::split_time_based(const std::string& file_uuid,
                                                   double duration) const {
    std::vector<Chunk> out;
    // A window that is not positive never moves on, and an endless duration never ends: both
    // would loop for ever. A window that is not a number falls through: its first window ends
    // at the duration.
    if (window_seconds <= 0.0 || !std::isfinite(duration)) return out;
    double t = 0.0;
    std::int32_t index = 0;
    while (t < duration) {
        const double next = t + window_seconds;
        const double end = std::isnan(next) ? duration : std::min(next, duration);
        if (!(end > t)) break;  // the window no longer adds to t
        nlohmann::json content = {{"source", "time_based"}, {"duration", window_seconds}};
        out.push_back(Chunk::from_seconds(0, file_uuid, std::to_string(index), ChunkType::time_based,
                                          ChunkRule::rule1, std::move(content), t, end, fps));
        t = end;
        ++index;
    }
    return out;
}

}  // namespace quorvane::core::chunk::splitter
