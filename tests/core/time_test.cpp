// test-labels: core
#include "core/time.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using quorvane::core::FrameTime;

namespace {

TEST(FrameTime, FromSecondsRoundsHalvesAwayFromZero) {
    struct Case {
        double seconds, fps;
        std::int64_t frames;
    };
    // 1.5 s at 25 is 37.5 frames and gives 38; 2.5 gives 3, where rounding halves to even would
    // give 2. 10 s at 29.97 is 299.7 and gives 300. Products too large for an int64 stop at its
    // limits, because converting such a double directly is undefined.
    const Case cases[] = {
        {1.5, 25.0, 38}, {2.5, 1.0, 3},    {-2.5, 1.0, -3}, {0.49, 1.0, 0},
        {-0.49, 1.0, 0}, {10.0, 29.97, 300}, {1e300, 1.0, std::numeric_limits<std::int64_t>::max()},
        {-1e300, 1.0, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        auto t = FrameTime::from_seconds(c.seconds, c.fps);
        EXPECT_EQ(t.frames(), c.frames) << c.seconds << " s at " << c.fps;
        EXPECT_EQ(t.fps(), c.fps);
    }
}

TEST(FrameTime, RateThatIsNotPositiveAndFiniteBecomesThirty) {
    // NaN fails each ordered comparison, so testing for fps <= 0 alone would let it through.
    const double bad[] = {0.0, -5.0, -0.0, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double fps : bad) {
        auto s = FrameTime::from_seconds(1.0, fps);
        EXPECT_EQ(s.frames(), 30) << fps;
        EXPECT_EQ(s.fps(), 30.0) << fps;
        // The frame count is kept as given and only the rate is replaced: 90 frames at 30 are 3
        // seconds.
        auto f = FrameTime::from_frames(90, fps);
        EXPECT_EQ(f.frames(), 90);
        EXPECT_EQ(f.seconds(), 3.0) << fps;
    }
}

TEST(FrameTime, SecondsAreNotRounded) {
    EXPECT_DOUBLE_EQ(FrameTime::from_frames(1, 3.0).seconds(), 1.0 / 3.0);
    // Negative frame numbers are valid: -50 / 25 is -2 seconds.
    EXPECT_EQ(FrameTime::from_frames(-50, 25.0).seconds(), -2.0);
}

TEST(FrameTime, SecondsOfNotANumberGiveFrameZero) {
    // Converting NaN to an integer is undefined, so it has to be caught before the conversion.
    EXPECT_EQ(FrameTime::from_seconds(std::nan(""), 25.0).frames(), 0);
}

}  // namespace
