// test-labels: workbench
#include "workbench/lookup.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// Checks that lookup_file_name picks the last real path component, ignoring trailing slashes and a
// final ".", and returns an empty name for "..", the root or an empty path.
TEST(LookupFileName, IsTheLastComponentThatNamesSomething) {
    struct Case {
        std::string path;
        std::string name;
    };
    // The invalid UTF-8 byte FF must come back as U+FFFD, encoded EF BF BD.
    const Case cases[] = {
        {"/videos/clip.mp4", "clip.mp4"},
        {"clip.mp4", "clip.mp4"},
        {"/videos/dir/", "dir"},
        {"/videos/dir/.", "dir"},
        {"a//b", "b"},
        {"/videos/..", ""},
        {"..", ""},
        {"/", ""},
        {".", ""},
        {"", ""},
        {"/v/bad\xFF.mp4", "bad\xEF\xBF\xBD.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorvane::workbench::lookup_file_name(c.path), c.name) << c.path;
    }
}

}  // namespace
