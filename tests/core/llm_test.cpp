// test-labels: llm
#include "core/llm.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/http/client.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/llm_standin_test.hpp"
#include "support/what_of.hpp"

namespace {

using quorvane::core::llm::generate_5w1h_summary;
using quorvane::core::llm::summary_prompt;
using quorvane::core::llm::SummarySettings;
using quorvane::testing::LogCapture;
using quorvane::testing::requests_matching;
using quorvane::testing::StandinServer;
using quorvane::testing::unique_name;
using quorvane::testing::what_of;
namespace http = quorvane::core::http;

// Only the config test needs this, because it starts a server of its own; the fixture's tests use
// server_.
std::filesystem::path standin_script() { return quorvane::testing::llm_standin_script(); }

// The switches travel in the URL path of each request, so a test chooses the reply it wants simply
// by the settings it passes to generate_5w1h_summary().
class SummaryTest : public quorvane::testing::LlmStandinTest {
protected:
    // Settings aimed at the stand-in, with the test's tag and `switches` in the path.
    SummarySettings settings(const std::string& switches = "", std::uint64_t timeout = 30) const {
        std::string url = server_.url() + "/" + tag_;
        // Added only when given, so a plain call has no empty path segment. With "delay=5" the
        // path becomes /<tag>/delay=5/v1/chat/completions.
        if (!switches.empty()) url += "/" + switches;
        // Filled by position: URL, model, enabled flag, time-out in seconds. A change in the order
        // of the struct's fields must be followed here.
        return SummarySettings{url + "/v1/chat/completions", "gemma4", true, timeout};
    }
};

TEST(SummaryPrompt, IsByteExact) {
    const std::string expected =
        "Analyze the following video scene transcript and provide a concise 5W1H+ summary in JSON format.\n"
        "        Focus on: Who, What, Where, When, Why, How, and Key Objects/Actions.\n"
        "        \n"
        "        Transcript:\n"
        "        \"He said \"go\"\nand left.\"\n"
        "\n"
        "        Output format:\n"
        "        {\n"
        "          \"who\": \"...\",\n"
        "          \"what\": \"...\",\n"
        "          \"where\": \"...\",\n"
        "          \"when\": \"...\",\n"
        "          \"why\": \"...\",\n"
        "          \"how\": \"...\",\n"
        "          \"summary\": \"...\"\n"
        "        }";
    // The transcript goes into the prompt as it is: its inner quotes and its line break are not
    // escaped, even though the prompt puts quotes around it.
    EXPECT_EQ(summary_prompt("He said \"go\"\nand left."), expected);
}

TEST_F(SummaryTest, SendsTheExactBodyAndReturnsTheTrimmedAnswer) {
    // Blanks of several kinds stand at both ends, so trimming on one side only, or of spaces only,
    // would fail.
    const std::string reply = "\n{\"who\": \"Ann\"}  \t\n";
    // Non-ASCII text, quotes and a line break make the body comparison below cover the JSON
    // escaping too.
    const std::string transcript = "第一句 \"quoted\"\nsecond line";
    EXPECT_EQ(generate_5w1h_summary(transcript, settings("reply=" + encoded(reply))),
              "{\"who\": \"Ann\"}");

    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    // The log holds the path still percent-encoded, so the expected path is built from the encoded
    // reply.
    EXPECT_EQ(log[0]["path"], "/" + tag_ + "/reply=" + encoded(reply) + "/v1/chat/completions");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(log[0]["headers"].contains("authorization"));

    // ordered_json keeps the keys in the order written here. Plain nlohmann::json sorts them by
    // name, and the text comparison below would then fail.
    nlohmann::ordered_json expected = {
        {"model", "gemma4"},
        {"messages",
         {{{"role", "system"}, {"content", "You are an expert video analyst assistant."}},
          {{"role", "user"}, {"content", summary_prompt(transcript)}}}},
        {"temperature", 0.1},
        {"max_tokens", 512},
        {"stream", false}};
    // Compared as text rather than as parsed JSON, so key order, spacing and number format all
    // count.
    EXPECT_EQ(log[0]["body"], expected.dump());
}

TEST_F(SummaryTest, ErrorTexts) {
    // Encoded because the JSON is carried inside the URL path, like the other switches.
    const std::string null_content =
        encoded(R"({"choices":[{"message":{"role":"assistant","content":null}}]})");
    struct Case {
        std::string switches;
        std::string expected;  // the whole what(), or its start when `prefix`
        bool prefix;
    };
    // An error status puts the reply's body, even an empty one, after "LLM API error: ". With
    // status 200, an empty `choices` array has its own message, while a missing one is a decoding
    // error. Decoding errors are compared by their start only, which leaves the parser's details
    // free.
    const std::vector<Case> cases = {
        {"choices=empty", "Empty response from LLM", false},
        {"status=404/body=", "LLM API error: ", false},
        {"status=500/body=overloaded", "LLM API error: overloaded", false},
        {"choices=none", "error decoding response body: missing field `choices`", true},
        {"status=200/body=" + null_content, "error decoding response body: invalid type: null", true},
        {"status=200/body=not%20json", "error decoding response body: ", true},
    };
    for (const auto& c : cases) {
        std::string what = what_of([&] { generate_5w1h_summary("t", settings(c.switches)); });
        if (c.prefix) {
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test.
            EXPECT_EQ(what.rfind(c.expected, 0), 0u) << c.switches << " gave: " << what;
        } else {
            EXPECT_EQ(what, c.expected) << c.switches;
        }
    }
}

TEST_F(SummaryTest, ErrorStatusIsLoggedWithItsReasonPhrase) {
    // Must exist before the call, since it can only catch lines logged during its lifetime.
    LogCapture logs;
    EXPECT_THROW(generate_5w1h_summary("t", settings("status=503/body=x")), quorvane::Error);
    // The log line carries the status code and its phrase, whereas the exception text, checked in
    // ErrorTexts, carries the body.
    EXPECT_EQ(logs.count_starting_with("LLM API error: 503 Service Unavailable"), 1);
}

TEST_F(SummaryTest, DisabledSendsNothingAndWarnsOnEachCall) {
    auto s = settings();
    // Being disabled is not an error: the call returns a fixed text instead of throwing, for an
    // empty transcript as well.
    s.enabled = false;
    LogCapture logs;
    EXPECT_EQ(generate_5w1h_summary("t", s), "LLM Disabled");
    EXPECT_EQ(generate_5w1h_summary("", s), "LLM Disabled");
    EXPECT_EQ(logs.count_starting_with("LLM Summary is disabled via config"), 2);
    EXPECT_TRUE(requests().empty());
}

TEST_F(SummaryTest, SlowServerEndsWithTheClientsTimeOut) {
    try {
        // The server answers after 5 s and the client gives up after 1 s, so the two cannot be
        // confused on a slow machine.
        generate_5w1h_summary("t", settings("delay=5", 1));
        ADD_FAILURE() << "a reply 4 s after the time-out was accepted";
    } catch (const http::TransportError& e) {
        EXPECT_TRUE(e.is_timeout()) << e.what();
    }
}

TEST(SummaryServerDown, TheTransportErrorPassesUnchanged) {
    // Nothing listens on this port, so the connection is refused long before the 5 s time-out
    // could matter.
    SummarySettings s{"http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port()) +
                          "/v1/chat/completions",
                      "gemma4", true, 5};
    try {
        generate_5w1h_summary("t", s);
        ADD_FAILURE() << "no error against a closed port";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(e.failure(), http::TransportFailure::Connect) << e.what();
        // The word "LLM" would show that the error had been caught and wrapped in one of the
        // summary's own messages.
        EXPECT_EQ(std::string(e.what()).find("LLM"), std::string::npos) << e.what();
    }
}

TEST(SummaryFromConfig, UsesTheSummarySettings) {
    // The settings are read once per process, so the check runs in a fresh one. That process
    // runs this test again from the start: it finds the parent's server through the
    // environment instead of starting one of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kInherited = "QV_TEST_SUMMARY_URL";
    std::unique_ptr<StandinServer> server;
    std::string url;
    // Set only in the re-run child process, which must use the parent's server; the parent takes
    // the other branch.
    if (const char* inherited = std::getenv(kInherited)) {
        url = inherited;
    } else {
        server = std::make_unique<StandinServer>(standin_script(),
                                                 std::vector<std::string>{"--reply", "  from config  "});
        url = server->url() + "/" + unique_name("cfg") + "/v1/chat/completions";
        // Must be set before EXPECT_EXIT starts the child, which inherits the environment as it is
        // at that moment.
        setenv(kInherited, url.c_str(), 1);
    }
    // The block runs in the child only. Its exit code reports whether the trimmed reply came back,
    // and with the enabled variable unset it also shows that summaries are on by default.
    EXPECT_EXIT(
        {
            setenv("QUORVANE_LLM_SUMMARY_URL", url.c_str(), 1);
            setenv("QUORVANE_LLM_SUMMARY_MODEL", "other-model", 1);
            unsetenv("QUORVANE_LLM_SUMMARY_ENABLED");
            setenv("QUORVANE_LLM_SUMMARY_TIMEOUT", "30", 1);
            std::_Exit(generate_5w1h_summary("t") == "from config" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Removed so that a repeated run in this process starts its own server instead of looking for
    // one that has gone.
    unsetenv(kInherited);
    ASSERT_TRUE(server);
    // Dropping the server's address leaves the path, of which at most 20 characters, starting at
    // "/cfg", serve to find this test's request.
    auto log = requests_matching(server->log_path(), url.substr(server->url().size(), 20));
    ASSERT_EQ(log.size(), 1u);
    // The child's settings cannot be seen from here, so the model name is checked in the request
    // that reached the server.
    EXPECT_EQ(log[0]["json"]["model"], "other-model");
}

}  // namespace
