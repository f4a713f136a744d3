// test-labels: core
#include "core/text/ascii.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/text/case.hpp"

namespace text = quorvane::core::text;

namespace {

TEST(Ascii, HexValueTakesOnlyHexDigits) {
    EXPECT_EQ(text::hex_value('0'), 0);
    EXPECT_EQ(text::hex_value('9'), 9);
    EXPECT_EQ(text::hex_value('a'), 10);
    EXPECT_EQ(text::hex_value('F'), 15);
    // The explicit length 8 keeps the embedded NUL in the string. The characters sit just outside
    // the accepted ranges: '/' and ':' around the digits, '@' and 'G' around A-F, '`' and 'g'
    // around a-f.
    for (char c : std::string("gG/:@`\0\xC3", 8)) EXPECT_EQ(text::hex_value(c), -1) << int(c);
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(text::iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(text::iequals("abc", "abcd"));
    EXPECT_FALSE(text::iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit only
    EXPECT_FALSE(text::iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
    EXPECT_EQ(text::ascii_lower("ReDiS://\xC3\x89"), "redis://\xC3\x89");
}

TEST(Ascii, TrimDropsTheGivenCharactersAtTheEnds) {
    struct Case {
        // `both` is what trim returns and `end` is what trim_end returns, which leaves the front
        // alone.
        std::string in, chars, both, end;
    };
    // Trimming stops at the first character not in the set: with " \t", the text "x\n " loses its
    // last space but keeps the newline.
    const Case kCases[] = {
        {" \t\r\n x y \v\f", std::string(text::kAsciiSpace), "x y", " \t\r\n x y"},
        {" \t x\n ", " \t", "x\n", " \t x\n"},
        {"   ", " ", "", ""},
        {"", " ", "", ""},
        {"x", " ", "x", "x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::trim(c.in, c.chars), c.both);
        EXPECT_EQ(text::trim_end(c.in, c.chars), c.end);
    }
}

TEST(UnicodeCase, UsesTheFullLanguageIndependentMapping) {
    // Six characters become seven, so the mapping cannot work one character to one. The literal is
    // split because "\x9Fe" would read the e as a further hex digit.
    EXPECT_EQ(text::unicode_upper("stra\xC3\x9F" "e"), "STRASSE");   // ß -> SS
    EXPECT_EQ(text::unicode_upper("\xC5\xBF"), "S");                  // long s
    EXPECT_EQ(text::unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(text::unicode_lower("I"), "i");                          // no Turkish dotless i
}

}  // namespace
