// test-labels: core
#include "core/error.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/logging.hpp"

namespace {

using quorvane::Error;

TEST(Error, PrintsContextsOutermostFirst) {
    Error e = Error("connection refused").with_context("Failed to connect to Redis").with_context("startup");
    EXPECT_STREQ(e.what(), "startup: Failed to connect to Redis: connection refused");
    EXPECT_EQ(e.cause(), "connection refused");
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.chain()[0], "startup");
}

TEST(Error, WithContextRethrowsAnyExceptionAsError) {
    EXPECT_EQ(quorvane::with_context("unused", [] { return 42; }), 42);
    try {
        quorvane::with_context("Failed to parse", []() -> int { throw std::out_of_range("bad index"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Failed to parse: bad index");
    }
    try {
        quorvane::with_context("outer", [] {
            quorvane::with_context("inner", [] { throw Error("cause"); });
        });
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "outer: inner: cause");
        EXPECT_EQ(e.chain().size(), 3u);
    }
}

TEST(LogFilter, ParsesDirectivesAsTheWorkbenchReadsThem) {
    namespace logging = quorvane::core::logging;
    using L = spdlog::level::level_enum;
    using O = logging::FilterOutcome;
    struct Case {
        std::optional<std::string> value;
        O outcome;
        L level;
    };
    const Case cases[] = {
        {std::nullopt, O::Default, L::info},
        {std::string("\xFF"), O::NotText, L::info},
        {std::string("debug"), O::Parsed, L::debug},
        {std::string("WARN"), O::Parsed, L::warn},
        {std::string("warn,quorvane=trace"), O::Parsed, L::trace},
        {std::string("hyper=debug"), O::Parsed, L::info},
        {std::string(""), O::Parsed, L::info},
        {std::string("loud"), O::Unparsable, L::off},
        {std::string("quorvane=loud"), O::Unparsable, L::off},
    };
    for (const auto& c : cases) {
        auto f = logging::parse_filter(c.value);
        EXPECT_EQ(f.outcome, c.outcome) << c.value.value_or("(unset)");
        EXPECT_EQ(f.level, c.level) << c.value.value_or("(unset)");
    }
}

}  // namespace
