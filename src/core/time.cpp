/*
 * Converts seconds to whole frame numbers; both FrameTime factories first replace an unusable
 * rate, so the stored rate can be divided by.
 */
#include "core/time.hpp"

#include <cmath>
#include <limits>

namespace quorvane::core {
namespace {

double usable_fps(double fps) noexcept {
    return std::isfinite(fps) && fps > 0.0 ? fps : FrameTime::kFallbackFps;
}

}  // namespace

std::int64_t seconds_to_frames(double seconds, double fps) noexcept {
    double frames = std::round(seconds * fps);
    // Zero seconds at an infinite rate gives NaN, which fails both range tests below and would
    // reach a cast that is undefined for it.
    if (std::isnan(frames)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (frames >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    // Strict, because -2^63 itself fits in the result type.
    if (frames < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(frames);
}

FrameTime FrameTime::from_frames(std::int64_t frames, double fps) noexcept {
    return FrameTime(frames, usable_fps(fps));
}

FrameTime FrameTime::from_seconds(double seconds, double fps) noexcept {
    double rate = usable_fps(fps);
    return FrameTime(seconds_to_frames(seconds, rate), rate);
}

}  // namespace quorvane::core
