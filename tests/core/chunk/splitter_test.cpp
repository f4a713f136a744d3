// The fixed-window splitter.
// test-labels: pipeline

#include "core/chunk/splitter.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace chunk = quorvane::core::chunk;
using chunk::splitter::ChunkSplitter;

namespace {

// Cuts durations given in seconds into fixed windows and checks the frame bounds, ids and constant
// fields of the resulting chunks. The first test walks a table of window and duration pairs, while
// the second takes one ordinary split and looks at the fields that do not depend on position. Both
// work at the splitter's rate of 24 fps, and the two constants here supply the table's non-finite
// inputs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Splitter, WindowsMeetWithoutGapAndTheLastEndsAtTheDuration) {
    struct Case {
        const char* name;
        double window;
        double duration;
        std::vector<std::pair<std::int64_t, std::int64_t>> frames;  // at 24 fps
    };
    // Frame bounds are seconds times 24, so 25 s in 10 s windows breaks at 240 and 480 and ends at
    // 600, leaving 120 frames for the last chunk. Each chunk starts on the frame number where the
    // one before ended, so the end must be exclusive for frame_count to be end minus start.
    const Case cases[] = {
        {"25 s in 10 s windows", 10, 25, {{0, 240}, {240, 480}, {480, 600}}},
        {"exactly two windows, no empty third", 10, 20, {{0, 240}, {240, 480}}},
        {"shorter than the window", 10, 4.5, {{0, 108}}},
        {"zero duration", 10, 0, {}},
        {"negative duration", 10, -5, {}},
        {"duration not a number", 10, kNaN, {}},
        {"endless duration", 10, kInf, {}},
        {"window not a number: one chunk over the whole duration", kNaN, 25, {{0, 600}}},
        {"zero window", 0, 25, {}},
        {"negative window", -10, 25, {}},
    };
    for (const auto& c : cases) {
        const auto chunks = ChunkSplitter::create(c.window).split_time_based("vid", c.duration);
        // The size check has to be fatal: the loop indexes c.frames by chunk position and would
        // read past its end if extra chunks came back.
        ASSERT_EQ(chunks.size(), c.frames.size()) << c.name;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].chunk_id, std::to_string(i)) << c.name;
            EXPECT_EQ(chunks[i].start_frame, c.frames[i].first) << c.name << " #" << i;
            EXPECT_EQ(chunks[i].end_frame, c.frames[i].second) << c.name << " #" << i;
            EXPECT_EQ(chunks[i].frame_count, c.frames[i].second - c.frames[i].first) << c.name;
        }
    }
}

TEST(Splitter, ChunksAreTimeBasedWithTheConfiguredWindowAsDuration) {
    const auto splitter = ChunkSplitter::create(10);
    EXPECT_EQ(splitter.fps, 24.0);
    const auto chunks = splitter.split_time_based("vid-7", 25);
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& c : chunks) {
        EXPECT_EQ(c.file_id, 0);
        EXPECT_EQ(c.uuid, "vid-7");
        EXPECT_EQ(c.chunk_type, chunk::ChunkType::time_based);
        EXPECT_EQ(c.rule, chunk::ChunkRule::rule1);
        EXPECT_EQ(c.fps, 24.0);
        // Also the shorter last window carries the configured length.
        EXPECT_EQ(c.content, (nlohmann::json{{"source", "time_based"}, {"duration", 10.0}}));
        EXPECT_FALSE(c.text_content || c.metadata || c.vector_id || c.parent_chunk_id ||
                     c.visual_stats);
        EXPECT_TRUE(c.pre_chunk_ids.empty() && c.child_chunk_ids.empty());
    }
}

}  // namespace
