// test-labels: core workbench
#include "core/text/display.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text = quorvane::core::text;

namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharactersOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a,b", R"("a,b")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"tab\there", R"("tab\there")"},
        {"line\nfeed\r", R"("line\nfeed\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7F", R"("del\u{7f}")"},
        {"c1\xC2\x85", R"("c1\u{85}")"},
        {"caf\xC3\xA9 \xE4\xB8\xAD 'q'", "\"caf\xC3\xA9 \xE4\xB8\xAD 'q'\""},
        {"bad\xFF\xE4\xB8", R"("bad\xFF\xE4\xB8")"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.out) << c.out;
}

TEST(DebugQuote, OptionalsAndListsTakeTheirDebugForm) {
    EXPECT_EQ(text::debug_optional(std::nullopt), "None");
    EXPECT_EQ(text::debug_optional(std::string("/a,/b")), R"(Some("/a,/b"))");
    // An empty string stays distinct from an absent one, which prints None.
    EXPECT_EQ(text::debug_optional(std::string("")), R"(Some(""))");
    EXPECT_EQ(text::debug_list({}), "[]");
    EXPECT_EQ(text::debug_optional_list(std::vector<std::string>{"asr", "cut"}),
              R"(Some(["asr", "cut"]))");
    EXPECT_EQ(text::debug_optional_list(std::nullopt), "None");
}

TEST(Padding, CountsCharactersNotBytes) {
    struct Case {
        std::string in;
        std::size_t width;
        std::string right, left;
    };
    // Widths are in code points: "été" is 5 bytes but 3 characters, so width 5 adds two spaces.
    // The two ideographs count as 2, however wide a terminal draws them. Text longer than the
    // width comes back whole, not cut.
    const Case cases[] = {
        {"ab", 4, "ab  ", "  ab"},
        {"\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9  ", "  \xC3\xA9t\xC3\xA9"},
        {"\xE4\xB8\xAD\xE6\x96\x87", 3, "\xE4\xB8\xAD\xE6\x96\x87 ", " \xE4\xB8\xAD\xE6\x96\x87"},
        {"toolong", 3, "toolong", "toolong"},
        {"", 2, "  ", "  "},
        {"x\xFF", 3, "x\xFF ", " x\xFF"},  // an ill-formed byte shows as one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::pad_right(c.in, c.width), c.right) << c.in;
        EXPECT_EQ(text::pad_left(c.in, c.width), c.left) << c.in;
    }
    // Eight bytes in three characters: 3 for the ideograph, 1 for the letter, 4 for the emoji.
    EXPECT_EQ(text::char_count("\xE4\xB8\xAD" "a\xF0\x9F\x98\x80"), 3u);
    // The cut falls between characters: three of them take 5 bytes here.
    EXPECT_EQ(text::take_chars("\xC3\xA9t\xC3\xA9s", 3), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(text::take_chars("ab", 5), "ab");
}

}  // namespace
