// The translation endpoint against the LLM stand-in on a free port, through its route set served
// in-process; its place behind the API-key layer through the real route table.
// test-labels: agents
#include "api/routes/translation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/server.hpp"
#include "support/llm_standin_test.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace agent = quorvane::agents::translation;
namespace routes = quorvane::api::routes::translation;
namespace http = quorvane::api::http;
using nlohmann::json;
using quorvane::testing::HttpReply;
using quorvane::testing::LogCapture;
using quorvane::testing::TestServer;

namespace {

// Used both as the request header and as the exact value expected in replies, so a reply with a
// charset suffix would fail.
const std::string kJsonHeader = "application/json";

// Reads in binary mode so that no line ending is translated. A file that cannot be opened gives an
// empty string, which the size check in the prompt test then reports.
std::string fixture_system_prompt() {
    std::ifstream in(quorvane::testing::source_dir() / "tests/fixtures/translate/system_prompt.txt",
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The translation route set alone, aimed at `generate_url`, served on a free loopback port.
class ServedRoutes {
public:
    // The handler captures `this`, so the object has to stay where it was built. The URL and the
    // time limit are fixed here, which is why a test that needs other values builds another
    // instance.
    ServedRoutes(std::string generate_url, std::chrono::milliseconds timeout)
        : router_(routes::agent_routes(std::move(generate_url), timeout), {}, nullptr),
          server_([this](http::Request r) { return router_.handle(std::move(r)); },
                  http::Server::Options{.io_threads = 1, .workers = 4}) {
        // Port 0 lets the system choose a free port; translate() asks the server for the number it
        // got.
        server_.bind(http::SocketAddress{"127.0.0.1", 0, false});
        server_.start();
    }
    // Stops the server before any member is destroyed, so no worker can call into `router_` once
    // it is gone.
    ~ServedRoutes() { server_.stop(); }

    HttpReply translate(const std::string& body) const {
        return quorvane::testing::http_request("127.0.0.1", server_.local_port(), "POST",
                                               "/api/v1/agents/translate",
                                               {{"Content-Type", kJsonHeader}}, body);
    }

private:
    // Declared before `server_`, so it is built first and destroyed last; the server's handler
    // uses it.
    http::Router router_;
    http::Server server_;
};

class Translate : public quorvane::testing::LlmStandinTest {
protected:
    // The stand-in's generate endpoint under this test's tag, with `switches` ("status=500/...").
    std::string generate_url(const std::string& switches = "") const {
        // The switches travel as path segments between the tag and the endpoint: "status=404"
        // gives ".../<tag>/status=404/api/generate".
        std::string url = server_.url() + "/" + tag_;
        if (!switches.empty()) url += "/" + switches;
        return url + "/api/generate";
    }
    HttpReply translate(const std::string& body, const std::string& switches = "",
                        std::chrono::milliseconds timeout = agent::kDefaultGenerateTimeout) const {
        ServedRoutes routes(generate_url(switches), timeout);
        return routes.translate(body);
    }
};

// The last test of the file depends on this address too, since the real route table is served with
// the defaults.
TEST(TranslateDefaults, AimAtTheLocalGenerationServerWithAThreeMinuteLimit) {
    EXPECT_EQ(agent::kDefaultGenerateUrl, "http://127.0.0.1:11434/api/generate");
    EXPECT_EQ(agent::kDefaultGenerateTimeout, std::chrono::seconds(180));
}

TEST(TranslatePrompt, SystemPromptIsTheFixtureByteForByte) {
    std::string fixture = fixture_system_prompt();
    // Checked first, so that a changed fixture is reported as such and not as a wrong prompt in
    // the code.
    ASSERT_EQ(fixture.size(), 491u) << "fixture damaged";
    EXPECT_EQ(agent::translation_system_prompt(), fixture);
}

TEST_F(Translate, SendsTheRequestObjectInKeyOrderAndAnswersTheGeneratedText) {
    HttpReply reply = translate(R"({"text":"Hello","target_language":"fr"})", "response=Bonjour%20%20");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), kJsonHeader);
    // The generated text is taken unchanged, trailing spaces included.
    EXPECT_EQ(reply.body,
              R"({"success":true,"translated_text":"Bonjour  ","source_language_detected":"unknown",)"
              R"("model_used":"qwen3:latest"})");

    auto logged = requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["method"], "POST");
    EXPECT_EQ(logged[0]["headers"]["content-type"], kJsonHeader);
    // Compared as text to fix the key order. In the raw string "\n" is a backslash and a letter,
    // which is the JSON escape the body must hold; dump() escapes the system prompt in the same
    // way.
    std::string expected = R"({"model":"qwen3:latest","prompt":"Translate the following text to fr: \n\nHello",)"
                           R"("system":)" + json(fixture_system_prompt()).dump() + R"(,"stream":false})";
    EXPECT_EQ(logged[0]["body"], expected);
    // Once decoded, the prompt has its 491 bytes again, so the escaping lost nothing.
    EXPECT_EQ(logged[0]["json"]["system"].get<std::string>().size(), 491u);
}

TEST_F(Translate, SourceLanguageIsEchoedButNeverSent) {
    struct Case {
        const char* name;
        // Begins with its own comma because it is spliced in before the closing brace; the empty
        // string leaves the member out altogether.
        const char* source_member;  // appended to the body
        const char* detected;
    };
    // An explicit null counts as absent and is answered with "unknown", while an empty string is a
    // given value and comes back empty.
    const Case kCases[] = {
        {"absent", "", "unknown"},
        {"null", R"(,"source_language":null)", "unknown"},
        {"empty", R"(,"source_language":"")", ""},
        {"named", R"(,"source_language":"en")", "en"},
    };
    for (const auto& c : kCases) {
        HttpReply reply = translate(std::string(R"({"text":"Good morning","target_language":"German")") +
                                    c.source_member + "}");
        ASSERT_EQ(reply.status, 200u) << c.name << ": " << reply.body;
        EXPECT_EQ(json::parse(reply.body)["source_language_detected"], c.detected) << c.name;
    }
    auto logged = requests();
    ASSERT_EQ(logged.size(), std::size(kCases));
    // All four bodies equal the first, which was sent without a source language, so the member had
    // no influence on the request.
    for (const auto& entry : logged) EXPECT_EQ(entry["body"], logged[0]["body"]);
}

// Every translation spends model time: a text (or target language) longer than the cap of
// 2,000 characters is refused with 400 before the generation server is asked.
TEST_F(Translate, TextLongerThanTheCapNeverReachesTheModel) {
    auto repeated = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* what;
        json body;
        unsigned status;
        const char* message;
    };
    // The cap counts characters, not bytes: 2,000 characters of three bytes are 6,000 bytes and
    // pass, while one more letter makes 2,001 characters and is refused. The megabyte case is
    // 1,048,576 characters. The same cap holds for the target language, with its own name in the
    // message.
    const Case kCases[] = {
        {"2,000 characters of three bytes each", {{"text", repeated("\xe6\x97\xa5", 2000)}, {"target_language", "fr"}},
         200u, ""},
        {"2,001 characters", {{"text", repeated("\xe6\x97\xa5", 2000) + "a"}, {"target_language", "fr"}}, 400u,
         "text is longer than 2000 characters"},
        {"a megabyte", {{"text", std::string(1 << 20, 'x')}, {"target_language", "fr"}}, 400u,
         "text is longer than 2000 characters"},
        {"a target language past the cap", {{"text", "Hello"}, {"target_language", std::string(2001, 'x')}}, 400u,
         "target_language is longer than 2000 characters"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        HttpReply reply = translate(c.body.dump());
        // Only the start of the reply is printed, to keep a failure message short if the reply
        // carries a large text.
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        if (c.status == 400u) {
            EXPECT_EQ(reply.body, c.message);
        }
    }
    EXPECT_EQ(requests().size(), 1u) << "only the text within the cap may reach the generation server";
}

TEST_F(Translate, EmptyTextIsStillSent) {
    // Also carries an unknown member, which must neither cause a refusal nor change the prompt.
    HttpReply reply = translate(R"({"text":"","target_language":"ja","extra":[1,2]})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["translated_text"], "stand-in response");
    auto logged = requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["json"]["prompt"], "Translate the following text to ja: \n\n");
}

// A translation that did not come back answers 502 with success false and the reason, never a
// 200 whose text says it failed.
void expect_failed(const HttpReply& reply, const std::string& reason_start, const std::string& name) {
    EXPECT_EQ(reply.status, 502u) << name << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), kJsonHeader) << name;
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["success"], false) << name << ": " << reply.body;
    // Compares only the start of the reason, because what follows can be text from a library. A
    // missing "error" member reads as an empty string and fails the check as well.
    EXPECT_EQ(body.value("error", "").rfind(reason_start, 0), 0u) << name << ": " << reply.body;
    EXPECT_FALSE(body.contains("translated_text")) << name;
}

TEST_F(Translate, AnAnswerThatCannotBeReadIsAFailedTranslation) {
    struct Case {
        const char* name;
        const char* switches;
        std::string reason;
    };
    // An error status is reported as a failed call, a 200 with an unusable body as a failed parse.
    // The bodies are percent-encoded: the fourth is {"response":5}, the fifth {"done":true} and
    // the sixth ["x"]. All three are valid JSON without a text to take, so they share one reason;
    // "Bonjour" is not JSON at all and gives the parser's own message.
    const Case kCases[] = {
        {"404 error object", "status=404",
         "Failed to call LLM: the generation server answered 404 Not Found: stand-in error"},
        {"500 error object", "status=500",
         "Failed to call LLM: the generation server answered 500 Internal Server Error: stand-in error"},
        {"500 plain text", "status=500/body=overloaded",
         "Failed to call LLM: the generation server answered 500 Internal Server Error"},
        {"response not text", "status=200/body=%7B%22response%22%3A5%7D",
         "Failed to parse LLM response: the answer holds no text `response`"},
        {"no response", "status=200/body=%7B%22done%22%3Atrue%7D",
         "Failed to parse LLM response: the answer holds no text `response`"},
        {"not an object", "status=200/body=%5B%22x%22%5D",
         "Failed to parse LLM response: the answer holds no text `response`"},
        {"plain text", "status=200/body=Bonjour", "Failed to parse LLM response: [json.exception.parse_error"},
    };
    for (const auto& c : kCases) {
        // Opened before the request, so that the warning each failure must leave is caught.
        LogCapture log;
        expect_failed(translate(R"({"text":"Hello","target_language":"fr"})", c.switches), c.reason, c.name);
        bool warned = false;
        for (const auto& e : log.entries()) warned |= e.level == spdlog::level::warn;
        EXPECT_TRUE(warned) << c.name;
    }
}

TEST_F(Translate, GenerationServerSlowerThanTheTimeOutIsACallFailure) {
    auto start = std::chrono::steady_clock::now();
    HttpReply reply = translate(R"({"text":"Hello","target_language":"fr"})", "delay=20",
                                std::chrono::milliseconds(500));
    expect_failed(reply, "Failed to call LLM: ", "slow");
    // Generous: only that the call did not wait for the stand-in's answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(TranslateUnreachable, NothingListeningIsACallFailure) {
    ServedRoutes routes("http://127.0.0.1:1/api/generate", std::chrono::seconds(30));
    expect_failed(routes.translate(R"({"text":"Hello","target_language":"fr"})"),
                  "Failed to call LLM: POST http://127.0.0.1:1/api/generate: ", "unreachable");
}

TEST(TranslateUnreachable, BadBodiesAreRefusedBeforeAnyCall) {
    struct Case {
        const char* name;
        const char* body;
        unsigned status;
    };
    // Text that is not JSON gives 400; valid JSON with a missing or wrongly typed member gives
    // 422.
    const Case kCases[] = {
        {"not JSON", "{", 400},
        {"text missing", R"({"target_language":"fr"})", 422},
        {"target not text", R"({"text":"Hello","target_language":3})", 422},
    };
    // Nothing listens there: a call that went out would answer 502.
    ServedRoutes routes("http://127.0.0.1:1/api/generate", std::chrono::seconds(30));
    for (const auto& c : kCases) {
        EXPECT_EQ(routes.translate(c.body).status, c.status) << c.name;
    }
}

// ---- in the server's route table ----

bool something_listens_on(int port) {
    // Tries a real connection to the loopback address. Any failure, even to create the socket,
    // counts as nobody listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is stored first because the descriptor has to be closed whether or not the
    // connection succeeded.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

TEST(TranslateRoute, WithoutAKeyIsRefused) {
    // Default options leave the key layer closed. A 401 here, not a 502, shows that the request
    // was refused before any call to the generation server.
    TestServer server;
    HttpReply reply = server.request("POST", "/api/v1/agents/translate", {{"Content-Type", kJsonHeader}},
                                     R"({"text":"Hello","target_language":"fr"})");
    EXPECT_EQ(reply.status, 401u) << reply.body;
}

TEST(TranslateRoute, PastTheKeyLayerCallsTheLocalGenerationServer) {
    if (something_listens_on(11434)) GTEST_SKIP() << "a generation server listens on 11434 here";
    TestServer::Options options;
    options.key_layer = quorvane::testing::open_key_layer();
    TestServer server(std::move(options));
    HttpReply reply = server.request("POST", "/api/v1/agents/translate", {{"Content-Type", kJsonHeader}},
                                     R"({"text":"Hello","target_language":"fr"})");
    // A failed call naming the default address proves two things: the request got past the key
    // layer, and the route was set up with the default URL.
    expect_failed(reply, "Failed to call LLM: POST http://127.0.0.1:11434/api/generate: ", "route table");
}

}  // namespace
