// test-labels: llm
#include "core/embedding.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "support/llm_standin_test.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"

namespace {

using quorvane::core::embedding::Embedder;
using quorvane::core::embedding::request_form_for;
using quorvane::core::embedding::RequestForm;
using quorvane::testing::ScopedEnv;
using quorvane::testing::StandinServer;
using quorvane::testing::what_of;

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

// A stand-in of 16 dimensions per test.
class EmbedderTest : public quorvane::testing::LlmStandinTest {
protected:
    EmbedderTest() : LlmStandinTest({"--dim", "16"}) {}

    // Base URL with the test's tag and `switches` ("status=500/body=x"); `openai` adds ":1143".
    std::string base(bool openai, const std::string& switches = "") const {
        std::string url = server_.url() + "/" + tag_ + (openai ? ":1143" : "");
        if (!switches.empty()) url += "/" + switches;
        return url;
    }
};

TEST(RequestForm, ColonAnd1143AnywhereSelectsTheOpenAiForm) {
    struct Case {
        const char* url;
        RequestForm form;
    };
    // The cases follow a substring match, not a comparison of ports. 11434 and 11439 hit because
    // their digits begin with 1143; 21143 misses because a 2 follows the colon, and 11443 misses
    // at its fourth digit. A match in the path counts, and an empty URL falls to Ollama.
    const Case cases[] = {
        {"http://localhost:11434", RequestForm::OpenAi},
        {"http://127.0.0.1:1143", RequestForm::OpenAi},
        {"http://127.0.0.1:11430", RequestForm::OpenAi},
        {"http://127.0.0.1:11439/", RequestForm::OpenAi},
        {"http://127.0.0.1:8080/proxy:1143", RequestForm::OpenAi},
        {"http://127.0.0.1:8080", RequestForm::Ollama},
        {"http://127.0.0.1:21143", RequestForm::Ollama},
        {"http://127.0.0.1:11443", RequestForm::Ollama},
        {"http://127.0.0.1:114", RequestForm::Ollama},
        {"", RequestForm::Ollama},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_form_for(c.url), c.form) << c.url;
    }
}

TEST(EmbedderUrl, FromTheEnvironmentAtEachConstruction) {
    {
        ScopedEnv unset("QUORVANE_EMBED_URL", std::nullopt);
        EXPECT_EQ(Embedder("m").base_url(), "http://localhost:11434");
    }
    ScopedEnv first("QUORVANE_EMBED_URL", "http://127.0.0.1:9/a");
    Embedder a("m");
    // Changed after a is built and before b, so a keeping its URL shows that the variable is read
    // in the constructor and not again at use.
    setenv("QUORVANE_EMBED_URL", "", 1);
    Embedder b("m");
    EXPECT_EQ(a.base_url(), "http://127.0.0.1:9/a");
    EXPECT_EQ(b.base_url(), "") << "an empty value is used, not the default";
    // The byte 0xFF occurs in no valid UTF-8 text. Such a value falls back to the default, unlike
    // the empty one above.
    setenv("QUORVANE_EMBED_URL", "\xff", 1);
    EXPECT_EQ(Embedder::default_url(), "http://localhost:11434") << "invalid UTF-8";
}

TEST_F(EmbedderTest, OllamaFormPathAndBody) {
    Embedder e("nomic-embed-text-v2-moe:latest", base(false));
    auto q = e.embed_query("");
    auto d = e.embed_document("abc");
    EXPECT_EQ(q.size(), 16u);
    EXPECT_EQ(d.size(), 16u);

    auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/" + tag_ + "/api/embeddings");
    // The body is compared as text, so key order and the lack of spaces count too. An empty query
    // is still sent, as its prefix alone.
    EXPECT_EQ(log[0]["body"], R"({"model":"nomic-embed-text-v2-moe:latest","prompt":"search_query: "})");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[1]["body"], R"({"model":"nomic-embed-text-v2-moe:latest","prompt":"search_document: abc"})");
}

TEST_F(EmbedderTest, OpenAiFormPathAndBody) {
    Embedder e("embeddinggemma-300m", base(true));
    // The caller's prefix takes the place of the search_query and search_document ones, and the
    // quotes and newline in the text must arrive as JSON escapes.
    auto v = e.embed_with_prefix("text \"quoted\"\n", "P: ");
    EXPECT_EQ(v.size(), 16u);
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/" + tag_ + ":1143/v1/embeddings");
    EXPECT_EQ(log[0]["body"], R"({"input":"P: text \"quoted\"\n","model":"embeddinggemma-300m"})");
}

TEST_F(EmbedderTest, TrailingSlashGivesADoubleSlash) {
    // The endpoint path is appended to the base URL as it stands, without trimming: "/tag/" and
    // "/api/embeddings" give "/tag//api/embeddings".
    Embedder e("m", base(false) + "/");
    e.embed_query("x");
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/" + tag_ + "//api/embeddings");
}

TEST_F(EmbedderTest, StandInVectorsFollowTheWords) {
    // What other tests rely on: equal texts give equal vectors whatever the prefix and form,
    // shared words bring texts closer.
    Embedder ollama("m", base(false));
    Embedder openai("m", base(true));
    auto a = ollama.embed_query("red car on the road");
    EXPECT_EQ(a, ollama.embed_document("red car on the road"));
    EXPECT_EQ(a, openai.embed_query("red car on the road"));
    // This text shares "red" and "car" with the query and the next one shares no word with it,
    // which is what sets the order of the two cosines.
    auto near = ollama.embed_document("a red car");
    auto far = ollama.embed_document("green tree in a park");
    EXPECT_GT(cosine(a, near), cosine(a, far));
}

TEST_F(EmbedderTest, EmptyDataGivesAnEmptyVectorAndDoubledDataTheFirst) {
    Embedder plain("m", base(true));
    Embedder empty("m", base(true, "data=empty"));
    Embedder doubled("m", base(true, "data=double"));
    // An empty data list is a valid reply and throws nothing, whereas a missing data field is a
    // parse error, as ErrorTexts shows.
    EXPECT_TRUE(empty.embed_query("abc").empty());
    EXPECT_EQ(doubled.embed_query("abc def"), plain.embed_query("abc def"));
}

TEST_F(EmbedderTest, ErrorTexts) {
    // The reply body travels inside the URL, so it is encoded first. A repeated key has to be
    // written out as text like this, and the parser must reject it instead of keeping one of the
    // values.
    const std::string dup = encoded(R"({"embedding":[1],"embedding":[2]})");
    const std::string null_data = encoded(R"({"data":null})");
    struct Case {
        bool openai;
        std::string switches;
        std::string prefix;  // what() must start with this
    };
    // The wording before the status tells the forms apart: "Ollama API error" against "Embedding
    // API error". 599 has no standard reason phrase, hence the placeholder in the expected text.
    const std::vector<Case> cases = {
        {false, "status=500/body=boom", "Ollama API error (500 Internal Server Error): boom"},
        {true, "status=500/body=boom", "Embedding API error (500 Internal Server Error): boom"},
        {true, "status=404/body=", "Embedding API error (404 Not Found): "},
        {false, "status=599/body=x", "Ollama API error (599 <unknown status code>): x"},
        {false, "embedding=none", "Failed to parse Ollama response: missing field `embedding`"},
        {true, "data=none", "Failed to parse embedding response: missing field `data`"},
        {false, "status=200/body=" + dup, "Failed to parse Ollama response: duplicate field `embedding`"},
        {true, "status=200/body=" + null_data, "Failed to parse embedding response: invalid type"},
    };
    for (const auto& c : cases) {
        Embedder e("m", base(c.openai, c.switches));
        std::string what = what_of([&] { e.embed_query("q"); });
        // Only the start is compared, because a parse error may go on with details after the
        // expected part.
        EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << c.switches << " gave: " << what;
    }
    // Exact texts where the whole message is known.
    Embedder e404("m", base(true, "status=404/body="));
    // With an empty body the message ends in the colon and space; the prefix check above would
    // also accept extra text after them.
    EXPECT_EQ(what_of([&] { e404.embed_query("q"); }), "Embedding API error (404 Not Found): ");
}

TEST_F(EmbedderTest, ArrayFormOfTheReplyIsRead) {
    // The switch decodes to [[0.5,1]]: the outer array stands in for the reply object, and its
    // first element for the embedding field. Both numbers are exact in float, so comparing with ==
    // is sound.
    Embedder e("m", base(false, "status=200/body=%5B%5B0.5%2C1%5D%5D"));
    EXPECT_EQ(e.embed_query("q"), (std::vector<float>{0.5f, 1.0f}));
}

TEST(EmbedderDown, SendFailuresNameTheForm) {
    const std::string url = "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port());
    Embedder ollama("m", url);
    // The marker sits in the path, so this goes to the same closed port as the client above and
    // differs only in form.
    Embedder openai("m", url + "/x:1143");
    // An empty URL selects the Ollama form and cannot be requested, so it surfaces as a send
    // failure in that form's wording and not as an error of its own.
    Embedder empty("m", "");
    Embedder relative("m", "127.0.0.1:11434");  // not absolute, though it holds ":1143"
    EXPECT_EQ(what_of([&] { ollama.embed_query("q"); }).rfind("Failed to send embedding request to Ollama: ", 0), 0u);
    const std::string o = what_of([&] { openai.embed_query("q"); });
    // The colon right after "request" rules out the Ollama text, which has "to Ollama" at that
    // place.
    EXPECT_EQ(o.rfind("Failed to send embedding request: ", 0), 0u) << o;
    EXPECT_EQ(what_of([&] { empty.embed_query("q"); }).rfind("Failed to send embedding request to Ollama: ", 0), 0u);
    const std::string r = what_of([&] { relative.embed_query("q"); });
    EXPECT_EQ(r.rfind("Failed to send embedding request: ", 0), 0u) << r;
}

}  // namespace
