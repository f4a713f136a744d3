// test-labels: core
#include "core/error.hpp"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/http/client.hpp"
#include "core/json/io.hpp"
#include "core/logging.hpp"
#include "core/process/child.hpp"

namespace {

using quorvane::Error;

TEST(Error, PrintsContextsOutermostFirst) {
    Error e = Error("connection refused").with_context("Failed to connect to Redis").with_context("startup");
    EXPECT_STREQ(e.what(), "startup: Failed to connect to Redis: connection refused");
    EXPECT_EQ(e.cause(), "connection refused");
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.chain()[0], "startup");
}

TEST(Error, OutermostMessageIsTheFailuresOwnText) {
    EXPECT_EQ(quorvane::outermost_message(Error("refused").with_context("Failed to get Redis connection")),
              "Failed to get Redis connection");
    EXPECT_EQ(quorvane::outermost_message(Error("refused")), "refused");
    EXPECT_EQ(quorvane::outermost_message(std::out_of_range("bad index")), "bad index");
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

// Each typed error, once it has passed through both ways of adding context, is still found as
// itself with its own data, and the text carries every context.
TEST(Error, ContextKeepsTheTypeOfTypedErrors) {
    namespace db = quorvane::core::db;
    namespace http = quorvane::core::http;
    using quorvane::find_error;
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::function<bool(const std::exception&)> found;
    };
    const Case cases[] = {
        {"TransportError",
         [] { throw http::TransportError(http::TransportFailure::Timeout, "GET http://x: slow"); },
         [](const std::exception& e) {
             auto* t = find_error<http::TransportError>(e);
             return t && t->is_timeout();
         }},
        {"DatabaseError", [] { throw db::DatabaseError("duplicate key", "23505"); },
         [](const std::exception& e) {
             auto* d = find_error<db::DatabaseError>(e);
             return d && d->sqlstate() == "23505" && !find_error<db::PoolTimeoutError>(e);
         }},
        {"PoolTimeoutError", [] { throw db::PoolTimeoutError("pool timed out"); },
         [](const std::exception& e) {
             return find_error<db::PoolTimeoutError>(e) && find_error<db::DatabaseError>(e);
         }},
        {"SpawnError", [] { throw quorvane::core::process::SpawnError(2, "No such file"); },
         [](const std::exception& e) {
             auto* s = find_error<quorvane::core::process::SpawnError>(e);
             return s && s->code() == 2;
         }},
        {"ReadError", [] { throw quorvane::core::json::ReadError("missing field `a`", 1, 2); },
         [](const std::exception& e) {
             auto* r = find_error<quorvane::core::json::ReadError>(e);
             return r && r->line() == 1 && r->column() == 2;
         }},
    };
    for (const auto& c : cases) {
        // The template keeps the dynamic type: a catch of the type still matches.
        try {
            quorvane::with_context("outer", [&] { quorvane::with_context("inner", c.raise); });
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.found(e)) << c.name << " lost through with_context: " << e.what();
            EXPECT_NE(std::string(e.what()).find("outer: inner: "), std::string::npos) << e.what();
        }
        // Error::with_context returns a plain Error that still holds the typed one.
        try {
            c.raise();
        } catch (const Error& e) {
            Error wrapped = e.with_context("inner").with_context("outer");
            EXPECT_TRUE(c.found(wrapped)) << c.name << " lost through Error::with_context";
            EXPECT_EQ(std::string(wrapped.what()).rfind("outer: inner: ", 0), 0u);
            try {
                wrapped.rethrow_with_context("top");
            } catch (const std::exception& again) {
                EXPECT_TRUE(c.found(again)) << c.name << " lost when rethrown";
            }
        }
    }
    EXPECT_EQ(find_error<db::DatabaseError>(Error("plain").with_context("x")), nullptr);
    EXPECT_EQ(find_error<Error>(std::runtime_error("other")), nullptr);
}

TEST(LogLines, ControlCharactersAreWrittenOut) {
    namespace logging = quorvane::core::logging;
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, a backslash \\ and \xc3\xa9", "plain text, a backslash \\ and \xc3\xa9"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"next \xc2\x85line and csi \xc2\x9b", "next \\u{85}line and csi \\u{9b}"},
        {"\xc2\xa0 stays, a lone \xc2", "\xc2\xa0 stays, a lone \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::escape_control_characters(c.text), c.shown) << c.text;
}

TEST(LogLines, OneEventIsOneLineWithItsColourRange) {
    namespace logging = quorvane::core::logging;
    auto formatter = logging::line_formatter();
    const std::string forged = "[REGISTER] Starting registration for: x\n2030-01-01T00:00:00.000000Z  INFO quorvane: forged";
    spdlog::details::log_msg msg("quorvane", spdlog::level::info, forged);
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    const std::string line(out.data(), out.size());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find(" quorvane: [REGISTER] Starting registration for: x\\n2030-01-01T"), std::string::npos)
        << line;
    // The level stays the coloured range.
    EXPECT_EQ(line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start), " info") << line;
    auto copy = formatter->clone();
    spdlog::memory_buf_t again;
    copy->format(msg, again);
    EXPECT_EQ(std::string(again.data(), again.size()), line);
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
