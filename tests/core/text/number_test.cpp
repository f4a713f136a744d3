// test-labels: core workbench
#include "core/text/number.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace text = quorvane::core::text;

namespace {

TEST(NumberReaders, IntegersReadOnlyPlainDecimalTextThatFits) {
    struct Case {
        const char* in;
        std::optional<std::int64_t> i64;
        std::optional<std::uint16_t> u16;
    };
    // The range is checked for each target type: 65536 is one past the largest uint16 and is
    // refused there, while the int64 reader takes it. A value out of range gives no value; it is
    // neither clamped nor wrapped. The whole text has to match, so a space on either side is
    // enough to refuse it.
    const Case cases[] = {
        {"0", 0, 0},
        {"65535", 65535, 65535},
        {"65536", 65536, std::nullopt},
        {"+7", 7, 7},
        {"-7", -7, std::nullopt},
        {"-0", 0, std::nullopt},  // a '-' is no sign of an unsigned number
        {"010", 10, 10},          // never octal
        {"0x10", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::parse_i64(c.in), c.i64) << '"' << c.in << '"';
        EXPECT_EQ(text::parse_u16(c.in), c.u16) << '"' << c.in << '"';
    }
    // The lowest int32 has no positive counterpart, so the digits cannot be read as a positive
    // int32 and then negated. The same digits without the minus are refused below.
    EXPECT_EQ(text::parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(text::parse_i32("2147483648"), std::nullopt);
    EXPECT_EQ(text::parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(text::parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(text::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(text::parse_u64("18446744073709551616"), std::nullopt);
}

TEST(NumberReaders, RealsTakeSignPointExponentAndTheNamedValues) {
    struct Case {
        const char* in;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Unlike integers, reals out of range are accepted: 1e400 becomes infinity and 1e-400 becomes
    // 0. Digits are needed on at least one side of the point, so "5." passes and "." does not, and
    // an exponent needs digits of its own. The named values match in either letter case, but only
    // as whole words.
    const Case cases[] = {
        {"2", 2.0},       {"-2.5", -2.5},      {"+.5", 0.5},        {"5.", 5.0},
        {"1e3", 1000.0},  {"1E-2", 0.01},      {"1.e2", 100.0},     {"89.3", 89.3},
        {"inf", inf},     {"-Infinity", -inf}, {"+INF", inf},       {"1e400", inf},
        {"-1e400", -inf}, {"1e-400", 0.0},     {".", std::nullopt}, {"e5", std::nullopt},
        {"1e", std::nullopt},     {"1e+", std::nullopt},   {"0x1p3", std::nullopt},
        {" 1", std::nullopt},     {"1 ", std::nullopt},    {"", std::nullopt},
        {"1,5", std::nullopt},    {"infinit", std::nullopt}, {"--1", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        // Compared exactly, so 89.3 must give the same double as the compiler's literal.
        EXPECT_EQ(text::parse_f64(c.in), c.value) << '"' << c.in << '"';
    }
    // NaN is unequal to itself, so it cannot be a row of the table.
    auto nan = text::parse_f64("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    // -0.0 == 0.0 holds, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(*text::parse_f64("-0")));
}

}  // namespace
