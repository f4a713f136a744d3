// test-labels: core
#include "core/text/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace text = quorvane::core::text;

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Bytes that form a correct beginning of a sequence are replaced together: E4 B8 before "b"
    // gives one U+FFFD. After ED a second byte above 9F is not allowed, so ED, A0 and 80 give one
    // each. C0 can begin no sequence, so it stands alone too.
    const Case cases[] = {
        {"valid text stays", "a\xE4\xB8\xAD" "b", "a\xE4\xB8\xAD" "b"},
        {"stray continuation byte", "a\x80" "b", "a" + kR + "b"},
        {"two stray bytes count twice", "\xFF\xFE", kR + kR},
        {"truncated three-byte sequence counts once", "a\xE4\xB8" "b", "a" + kR + "b"},
        {"truncated at the end", "a\xF0\x9F\x98", "a" + kR},
        {"surrogate lead and its bytes are separate", "\xED\xA0\x80", kR + kR + kR},
        {"overlong two-byte form", "\xC0\xAF", kR + kR},
        {"lead followed by ASCII", "\xE4" "a", kR + "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_utf8_lossy(c.in), c.out) << c.name;
        // Whatever came in, the output itself has to be valid UTF-8.
        EXPECT_TRUE(text::is_valid_utf8(text::to_utf8_lossy(c.in))) << c.name;
    }
    EXPECT_FALSE(text::is_valid_utf8("a\xE4\xB8"));
    EXPECT_TRUE(text::is_valid_utf8(""));
}

}  // namespace
