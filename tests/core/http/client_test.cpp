// test-labels: http qdrant llm
#include "core/http/client.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"

namespace {

namespace http = quorvane::core::http;
using quorvane::testing::requests_matching;
using quorvane::testing::StandinServer;
using quorvane::testing::unique_name;
using quorvane::testing::what_of;

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest()
        : server_(quorvane::testing::source_dir() / "tests/standins/llm/llm_standin.py") {}

    // A chat-completions URL on the stand-in with the test's tag and `switches`.
    std::string chat_url(const std::string& switches = "") const {
        return server_.url() + "/" + tag_ + (switches.empty() ? "" : "/" + switches) +
               "/v1/chat/completions";
    }
    std::vector<nlohmann::json> requests() const {
        return requests_matching(server_.log_path(), tag_);
    }

    StandinServer server_;
    std::string tag_ = unique_name("t");
};

TEST(StatusText, CodeAndStandardReasonPhrase) {
    struct Case {
        long code;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {400, "400 Bad Request"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::status_text(c.code), c.text);
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswerNotAnError) {
    http::Client client;
    auto r = client.post_json(chat_url("status=503/body=busy"), "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_FALSE(r.is_success());
    EXPECT_EQ(r.body, "busy");
    EXPECT_EQ(r.status_text(), "503 Service Unavailable");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
    EXPECT_NO_THROW(r.require_body());
}

TEST_F(HttpClientTest, SendsHeadersIncludingEmptyOnes) {
    http::Client client;
    auto r = client.post_json(chat_url(), R"({"messages":[]})",
                              {{"api-key", ""}, {"X-Trace", "a b:c"}});
    EXPECT_TRUE(r.is_success()) << r.body;
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_TRUE(log[0]["headers"].contains("api-key"));
    EXPECT_EQ(log[0]["headers"]["api-key"], "");
    EXPECT_EQ(log[0]["headers"]["x-trace"], "a b:c");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(log[0]["headers"].contains("expect"));
    EXPECT_EQ(log[0]["body"], R"({"messages":[]})");
}

TEST_F(HttpClientTest, RefusesUnsafeHeadersAndUrlsBeforeSending) {
    http::Client client;
    struct Case {
        std::string url;
        http::Headers headers;
    };
    const std::string ok = chat_url();
    const std::vector<Case> cases = {
        {ok, {{"api-key", "k\r\nX-Injected: 1"}}},
        {ok, {{"api-key", "k\nX"}}},
        {ok, {{"api-key", std::string("k\0x", 3)}}},
        {ok, {{"bad name", "v"}}},
        {ok, {{"a:b", "v"}}},
        {ok, {{"", "v"}}},
        {"file:///etc/passwd", {}},
        {"ftp://127.0.0.1/x", {}},
        {"127.0.0.1:1/x", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        try {
            client.post_json(c.url, "{}", c.headers);
            ADD_FAILURE() << "sent: " << c.url;
        } catch (const http::TransportError& e) {
            EXPECT_EQ(e.failure(), http::TransportFailure::InvalidRequest) << e.what();
        }
    }
    EXPECT_TRUE(requests().empty());
}

TEST(RedactUrl, DropsUserPasswordAndQuery) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://admin:s3cret@127.0.0.1:6333/collections/x?key=abc",
         "http://127.0.0.1:6333/collections/x"},
        {"https://user@example.test/v1/chat#frag", "https://example.test/v1/chat"},
        {"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081/v1/chat/completions"},
        {"http://admin:s3cret@[::1]:80/?api_key=1&x=2", "http://[::1]:80/"},
        // Not parsable: cut anyway.
        {"not a url admin:s3cret@h/p?key=1", "h/p"},
        {"http://a:b@h:99999/p?key=1", "http://h:99999/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::redact_url(c.url), c.expected) << c.url;
}

TEST(HttpClientDown, ErrorTextsCarryNoCredentials) {
    http::Client client;
    const std::string port = std::to_string(quorvane::testing::unused_port());
    const std::string url = "http://admin:s3cret@127.0.0.1:" + port + "/x?key=k3y";
    const std::string bad_header_url = "http://admin:s3cret@127.0.0.1:" + port + "/y?key=k3y";
    for (const std::string& text :
         {what_of([&] { client.get(url); }),
          what_of([&] { client.get(bad_header_url, {{"X", "a\r\nb"}}); })}) {
        EXPECT_EQ(text.find("admin"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("k3y"), std::string::npos) << text;
        EXPECT_NE(text.find("127.0.0.1:" + port + "/"), std::string::npos) << text;
    }
}

TEST(HttpClientDown, ConnectionRefusedIsAConnectFailure) {
    http::Client client;
    const std::string url = "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port()) + "/x";
    try {
        client.get(url);
        ADD_FAILURE() << "no error";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(e.failure(), http::TransportFailure::Connect);
        EXPECT_EQ(std::string(e.what()).rfind("GET " + url + ": ", 0), 0u) << e.what();
    }
}

TEST_F(HttpClientTest, TotalTimeOutEndsASlowAnswer) {
    http::Client::Options options;
    options.total_timeout = std::chrono::milliseconds(500);
    http::Client client(options);
    try {
        client.post_json(chat_url("delay=4"), R"({"messages":[]})");
        ADD_FAILURE() << "a reply after the time-out was accepted";
    } catch (const http::TransportError& e) {
        EXPECT_TRUE(e.is_timeout()) << e.what();
    }
    // The client stays usable after a time-out.
    EXPECT_TRUE(client.post_json(chat_url(), R"({"messages":[]})").is_success());
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
    http::Client client;
    constexpr int kThreads = 8, kCalls = 15;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string reply = "r" + std::to_string(t) + "_" + std::to_string(i);
                try {
                    auto r = client.post_json(chat_url("reply=" + reply), R"({"messages":[]})");
                    auto doc = nlohmann::json::parse(r.body);
                    if (doc["choices"][0]["message"]["content"] == reply) ++good;
                } catch (...) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kCalls) << "every thread got its own answers";
}

}  // namespace
