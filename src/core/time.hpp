#pragma once

#include <cstdint>

namespace quorvane::core {

// A frame number at a frame rate. A plain copyable value; the frame rate is always a positive
// finite number, because building one replaces any other rate (zero, negative, infinite, not a
// number) by 30.
class FrameTime {
public:
    static constexpr double kFallbackFps = 30.0;

    // The frame `frames` at `fps` (after the frame-rate rule).
    static FrameTime from_frames(std::int64_t frames, double fps) noexcept;
    // The frame nearest to `seconds` at `fps` (after the frame-rate rule); see seconds_to_frames.
    static FrameTime from_seconds(double seconds, double fps) noexcept;

    std::int64_t frames() const noexcept { return frames_; }
    double fps() const noexcept { return fps_; }
    // frames / fps, unrounded.
    double seconds() const noexcept { return static_cast<double>(frames_) / fps_; }

    bool operator==(const FrameTime&) const = default;

private:
    FrameTime(std::int64_t frames, double fps) noexcept : frames_(frames), fps_(fps) {}

    std::int64_t frames_;
    double fps_;
};

// seconds × fps rounded to the nearest integer, halves away from zero, saturating at the limits
// of a 64-bit integer; a product that is not a number gives 0. Applies no frame-rate rule.
std::int64_t seconds_to_frames(double seconds, double fps) noexcept;

}  // namespace quorvane::core
