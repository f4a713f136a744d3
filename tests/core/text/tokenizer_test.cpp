// test-labels: core
#include "core/text/tokenizer.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace text = quorvane::core::text;

namespace {

// Joins without a separator, so a result equal to the input shows that no byte was lost, added or
// moved.
std::string joined(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (auto p : pieces) out += p;
    return out;
}

bool has_piece(const std::vector<std::string_view>& pieces, std::string_view piece) {
    return std::find(pieces.begin(), pieces.end(), piece) != pieces.end();
}

TEST(ContainsChinese, CountsOnlyTheTwoIdeographRanges) {
    struct Case {
        const char* text;
        bool chinese;
    };
    // U+3400, U+4DBF, U+4E00 and U+9FFF are the ends of the two ranges. U+33FF lies just before
    // the first, and U+4DC0 just after it, in the gap between the two.
    const Case cases[] = {
        {"", false},
        {"plain ASCII 123", false},
        {"\xE3\x90\x80", true},           // U+3400
        {"\xE4\xB6\xBF", true},           // U+4DBF
        {"\xE4\xB7\x80", false},          // U+4DC0 (hexagram symbol)
        {"\xE4\xB8\x80", true},           // U+4E00
        {"\xE9\xBF\xBF", true},           // U+9FFF
        {"\xE3\x8F\xBF", false},          // U+33FF
        {"\xEF\xA4\x80", false},          // U+F900 compatibility ideograph
        {"\xF0\xA0\x80\x80", false},      // U+20000 supplementary ideograph
        {"ひらがなカタカナ", false},
        {"한국어", false},
        {"\xE4\xB8", false},              // a cut-off sequence is no character
        {"abc 中 def", true},
    };
    for (const auto& c : cases) EXPECT_EQ(text::contains_chinese(c.text), c.chinese) << c.text;
}

TEST(TokenizeChineseText, LeavesTextWithoutIdeographsUnchanged) {
    for (const char* t : {"", "Hello, world!  twice", "12:30 3.5", "ひらがなカタカナ", "한국어 텍스트"}) {
        EXPECT_EQ(text::tokenize_chinese_text(t), t);
    }
}

TEST(TokenizeChineseText, CutsMixedTextIntoDictionaryWordsAndOwnRuns) {
    // The pieces are string_views, so the input is a named string that outlives them rather than a
    // temporary.
    const std::string input = "我们在2024年去北京大学学习Python编程。";
    auto pieces = text::segment_chinese(input);
    EXPECT_EQ(joined(pieces), input);
    EXPECT_TRUE(has_piece(pieces, "我们"));
    EXPECT_TRUE(has_piece(pieces, "学习"));
    EXPECT_TRUE(has_piece(pieces, "2024"));
    EXPECT_TRUE(has_piece(pieces, "Python"));
    std::string expected;
    // The tokenized text is the pieces with one space between neighbours; the separator is empty
    // only before the first piece.
    for (auto p : pieces) expected += (expected.empty() ? "" : " ") + std::string(p);
    EXPECT_EQ(text::tokenize_chinese_text(input), expected);
}

TEST(TokenizeChineseText, KeepsWhiteSpacePiecesBetweenJoiningSpaces) {
    // The space in the input is a piece of its own: it gets a joining space on each side, which
    // makes three in a row.
    EXPECT_EQ(text::tokenize_chinese_text("你好 world"), "你好   world");
    // The long name is cut into its shorter words and not kept as one dictionary entry.
    EXPECT_EQ(text::tokenize_chinese_text("中华人民共和国成立了"), "中华 人民 共和国 成立 了");
}

TEST(TokenizeChineseText, PiecesJoinBackForAwkwardInput) {
    const std::string inputs[] = {
        "用iPhone 15拍摄的视频，时长3.5分钟\n第二行\t",
        "  中  ",
        "中\xFF\xFE文",  // stray bytes are carried through untouched
        "😀中文😀",
    };
    for (const auto& in : inputs) {
        auto pieces = text::segment_chinese(in);
        EXPECT_EQ(joined(pieces), in);
        // An empty piece would not show in the joined text, yet it would put an extra space into
        // the tokenized one.
        for (auto p : pieces) EXPECT_FALSE(p.empty());
    }
}

TEST(TokenizeChineseText, GivesTheSameResultFromManyThreads) {
    const std::string input = "视频里有一辆红色的汽车 and a bike 在路上";
    // The reference result is made on this thread before the others start.
    const std::string expected = text::tokenize_chinese_text(input);
    std::vector<std::thread> threads;
    // One slot per thread, sized beforehand, so the threads share no counter and need no lock. The
    // slots are read only after the joins.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may be references,
        // since the threads are joined before those variables go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (text::tokenize_chinese_text(input) != expected) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
