// test-labels: core qdrant
#include "core/db/point_ids.hpp"

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace db = quorvane::core::db;

namespace {

TEST(PointIds, DifferForEveryVideoAndItem) {
    const std::string a = "0123456789abcdef0123456789abcdef";
    const std::string b = "fedcba9876543210fedcba9876543210";
    // Every id below stands for a different thing, so no two may be equal.
    const std::uint64_t ids[] = {
        db::face_point_id(a, 10, 0),          db::face_point_id(a, 10, 1),  // two faces, one frame
        db::face_point_id(b, 10, 0),                                        // another video
        db::face_point_id(a, 100, 0),         db::face_point_id(a, 1, 0),   // "1"+"00" vs "10"+"0"
        db::voice_point_id(a, 0),             db::voice_point_id(a, 1),
        db::voice_point_id(b, 0),             db::face_detection_point_id(a, 7),
        db::face_detection_point_id(b, 7),    db::face_detection_point_id(a, -7),
        db::face_detection_point_id(a, 8),
    };
    std::set<std::uint64_t> seen(std::begin(ids), std::end(ids));
    EXPECT_EQ(seen.size(), std::size(ids)) << "two different items share a point id";
    // Stable: the same item always gets the same id.
    EXPECT_EQ(db::face_point_id(a, 10, 1), db::face_point_id(a, 10, 1));
    EXPECT_EQ(db::face_detection_point_id(b, 7), db::face_detection_point_id(b, 7));
}

TEST(PointIds, CollectionNamesComeFromTheRedisPrefix) {
    // The prefix is read once per process, so each case runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* prefix;
        const char* face;
        const char* voice;
    };
    const Case cases[] = {
        {"quorvane::", "quorvane_face", "quorvane_voice"},
        {"quorvane:", "quorvane_face", "quorvane_voice"},
        {"dev", "dev_face", "dev_voice"},
        {"", "_face", "_voice"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                setenv("QUORVANE_REDIS_PREFIX", c.prefix, 1);
                bool ok = db::face_collection_name() == c.face &&
                          db::voice_collection_name() == c.voice;
                std::_Exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "prefix \"" << c.prefix << "\"";
    }
}

}  // namespace
