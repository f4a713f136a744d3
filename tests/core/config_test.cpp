// test-labels: core
#include "core/config.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"

namespace config = quorvane::core::config;
namespace parse = quorvane::core::config::parse;
using Value = std::optional<std::string>;

namespace {

// Stands for a variable that is not set, which the tables keep apart from one set to the empty
// string: text() gives "fallback" for the first and "" for the second.
const Value kUnset = std::nullopt;
// The bytes 0xFF and 0xFE cannot occur in UTF-8, so this value is present but not readable as
// text. Wherever a table uses it, the expected result is the one for an unset variable.
const Value kNotUtf8 = std::string("\xFF\xFE");

TEST(Settings, TextKeepsTheValueUnchanged) {
    struct Case {
        Value value;
        const char* expected;
    };
    const Case cases[] = {
        {kUnset, "fallback"},
        {kNotUtf8, "fallback"},
        {std::string(""), ""},
        {std::string("  spaced  "), "  spaced  "},
        {std::string("/data/out"), "/data/out"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse::text(c.value, "fallback"), c.expected) << c.value.value_or("(unset)");
}

TEST(Settings, ServerPortTakesOnlyA16BitDecimal) {
    struct Case {
        Value value;
        std::uint16_t expected;
    };
    // The bounds are those of std::uint16_t: 65535 is kept, while 65536 gives the default 3002
    // rather than wrapping round to 0. One leading plus sign is accepted, but blanks are not
    // trimmed and "0x50" is not read as hexadecimal.
    const Case cases[] = {
        {std::string("8080"), 8080},  {std::string("+8080"), 8080}, {std::string("0"), 0},
        {std::string("65535"), 65535}, {std::string("65536"), 3002}, {std::string("70000"), 3002},
        {std::string("-1"), 3002},    {std::string(" 8080"), 3002}, {std::string("8080 "), 3002},
        {std::string(""), 3002},      {std::string("+"), 3002},     {std::string("80a"), 3002},
        {std::string("0x50"), 3002},  {kUnset, 3002},               {kNotUtf8, 3002},
    };
    for (const auto& c : cases) EXPECT_EQ(parse::port(c.value, 3002), c.expected) << c.value.value_or("(unset)");
}

TEST(Settings, CacheSwitchIsOffOnlyForExactFalse) {
    struct Case {
        Value value;
        bool expected;
    };
    // The cache stays on unless the text is "false" in lower case with nothing around it. So "0"
    // and "no" leave it on here, although flag() reads "0" as false.
    const Case cases[] = {
        {std::string("false"), false}, {std::string("FALSE"), true}, {std::string("0"), true},
        {std::string("no"), true},     {std::string(""), true},      {std::string("false "), true},
        {std::string("true"), true},   {kUnset, true},               {kNotUtf8, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse::cache_switch(c.value), c.expected) << c.value.value_or("(unset)");
    }
}

TEST(Settings, LifetimesFallBackWhenUnparsable) {
    struct Case {
        Value value;
        std::uint64_t expected;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more overflows and gives
    // the default of 3600, not a clamped maximum. A plain "0" is a valid lifetime and is not
    // replaced by the default.
    const Case cases[] = {
        {std::string("0"), 0},
        {std::string("+7"), 7},
        {std::string("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()},
        {std::string("18446744073709551616"), 3600},
        {std::string("letters"), 3600},
        {std::string("-5"), 3600},
        {std::string("1.5"), 3600},
        {std::string(""), 3600},
        {kUnset, 3600},
        {kNotUtf8, 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(parse::seconds(c.value, 3600), c.expected) << c.value.value_or("(unset)");
}

TEST(Settings, FlagsAreTrueOnlyForTrueOrOne) {
    struct Case {
        Value value;
        bool fallback;
        bool expected;
    };
    // The fallback counts only when there is no readable value. A value that is present but not
    // recognised, such as "yes" or "", gives false even when the fallback is true.
    const Case cases[] = {
        {kUnset, true, true},   {kUnset, false, false},  {kNotUtf8, true, true},
        {std::string("1"), true, true}, {std::string("true"), true, true},
        {std::string("TRUE"), true, false}, {std::string("yes"), true, false},
        {std::string(""), true, false}, {std::string("1"), false, true},
        {std::string("0"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse::flag(c.value, c.fallback), c.expected)
            << c.value.value_or("(unset)") << " with default " << c.fallback;
    }
}

TEST(Settings, RedisUrlCarriesNoBuiltInPasswordAndEncodesTheGivenOne) {
    struct Case {
        Value url;
        Value password;
        const char* expected;
    };
    // A given URL is taken whole and the password beside it is ignored. Otherwise the password
    // goes into the default URL percent-encoded, because a raw '@', ':', '/' or '#' would be read
    // as URL syntax: '@' becomes %40 and a blank %20, while '-', '_', '.' and '~' stay. An empty
    // password adds no ":@" part.
    const Case cases[] = {
        {std::string("redis://elsewhere:1/2"), std::string("ignored"), "redis://elsewhere:1/2"},
        {kUnset, kUnset, "redis://127.0.0.1:6379"},
        {kUnset, std::string(""), "redis://127.0.0.1:6379"},
        {kNotUtf8, kUnset, "redis://127.0.0.1:6379"},
        {kUnset, kNotUtf8, "redis://127.0.0.1:6379"},
        {kUnset, std::string("hunter2"), "redis://:hunter2@127.0.0.1:6379"},
        {kUnset, std::string("p@ss:w/o#r%d"), "redis://:p%40ss%3Aw%2Fo%23r%25d@127.0.0.1:6379"},
        {kUnset, std::string("a b~c-d_e.f"), "redis://:a%20b~c-d_e.f@127.0.0.1:6379"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse::redis_url(c.url, c.password), c.expected) << c.password.value_or("(unset)");
    }
}

TEST(Settings, SchemaIsPublicWhenEmptyAndRefusedUnlessAnIdentifier) {
    EXPECT_EQ(parse::schema(kUnset), "public");
    EXPECT_EQ(parse::schema(std::string("")), "public");
    EXPECT_EQ(parse::schema(kNotUtf8), "public");
    // The last name has 63 characters, the most PostgreSQL keeps of an identifier; the last one in
    // the refused list has 64.
    for (const char* ok : {"public", "tenant_1", "_x", "Tenant$2", "a23456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_EQ(parse::schema(std::string(ok)), ok);
    }
    for (const char* bad : {"1abc", "$x", "a-b", "a b", "x;DROP TABLE videos", "\"q\"", "s.t", "caf\xC3\xA9",
                            "a234567890123456789012345678901234567890123456789012345678901234"}) {
        try {
            parse::schema(std::string(bad));
            // ADD_FAILURE does not leave the test, so the remaining names are still tried after
            // one is wrongly accepted.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const quorvane::Error& e) {
            // The message has to name the variable, so that whoever reads the error knows which
            // setting to change.
            EXPECT_NE(std::string(e.what()).find("DATABASE_SCHEMA"), std::string::npos) << e.what();
        }
    }
}

// The remaining tests read the process environment; nothing else in this executable starts
// threads, so setting variables here is safe.

TEST(Settings, AreReadOnceAndKeepTheirFirstValue) {
    ::setenv("QUORVANE_REDIS_PREFIX", "first:", 1);
    ::setenv("MONGODB_CACHE_TTL_VIDEO_META", "letters", 1);
    // This must be the first read of both settings in the process, since the first read fixes the
    // value. The unparsable "letters" is fixed as the default 3600.
    EXPECT_EQ(config::redis_key_prefix(), "first:");
    EXPECT_EQ(config::cache::mongodb_cache_ttl_video_meta(), 3600u);
    ::setenv("QUORVANE_REDIS_PREFIX", "second:", 1);
    ::setenv("MONGODB_CACHE_TTL_VIDEO_META", "5", 1);
    // The environment now holds "second:" and "5", yet both settings answer as before.
    EXPECT_EQ(config::redis_key_prefix(), "first:");
    EXPECT_EQ(config::cache::mongodb_cache_ttl_video_meta(), 3600u);
}

TEST(Settings, BadSchemaStopsValidation) {
    ::setenv("DATABASE_SCHEMA", "x; DROP SCHEMA public", 1);
    // A refused name has to fail on the direct read as well as in validate(), so it cannot quietly
    // turn into "public" later on.
    EXPECT_THROW(config::validate(), quorvane::Error);
    EXPECT_THROW(config::database_schema(), quorvane::Error);
}

TEST(Settings, SetCacheEnabledStoresTheSwitchAndLogs) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    config::set_cache_enabled(false);
    EXPECT_FALSE(config::runtime_cache_enabled());
    config::set_cache_enabled(true);
    EXPECT_TRUE(config::runtime_cache_enabled());
    // The old logger goes back before the first ASSERT, which returns from the test on failure and
    // would otherwise leave the capturing logger as the default for later tests.
    spdlog::set_default_logger(previous);
    auto lines = sink->last_raw();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(std::string(lines[0].payload.begin(), lines[0].payload.end()), "Cache enabled set to: false");
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(std::string(lines[1].payload.begin(), lines[1].payload.end()), "Cache enabled set to: true");
}

}  // namespace

TEST(Settings, ZeroSummaryTimeOutMeansTheDefault) {
    // Read once per process: each value in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        std::uint64_t expected;
    };
    // "0" and "+0" both parse to zero and are replaced by 120, while "1" stands: the default
    // replaces zero and does not act as a lower limit.
    const Case cases[] = {{"0", 120}, {"+0", 120}, {"1", 1}, {"45", 45}};
    for (const auto& c : cases) {
        // The child sets the variable, reads it for the first time and reports the comparison
        // through its exit code. The parent's environment and settings stay untouched, so each
        // case starts unread.
        EXPECT_EXIT(
            {
                setenv("QUORVANE_LLM_SUMMARY_TIMEOUT", c.value, 1);
                std::_Exit(quorvane::core::config::llm::summary_timeout_secs() == c.expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.value;
    }
}
