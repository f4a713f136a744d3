// test-labels: agents
// The 5W1H background run (scene loop and sentence re-embedding) and the 5W1H endpoints,
// against a real PostgreSQL schema and the LLM (chat and embedding) and Qdrant stand-ins.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/five_w1h/agent.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/error.hpp"
#include "support/app_state_fixture.hpp"
#include "support/llm_qdrant_standins.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace agent = quorvane::agents::five_w1h;
namespace db = quorvane::core::db;
namespace t = quorvane::testing;
using nlohmann::json;

namespace {

constexpr const char* kVideo = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// At 45 bytes this is above the 20-byte length that still counts as unsummarised, so a scene that
// has stored it is left alone by the next run. A shorter text here would break the tests that
// expect a second run to send nothing.
const std::string kSummary = "A presenter introduces the topic in a studio.";

TEST(FiveW1hStory, LinesCarryTheStartInWholeSeconds) {
    // 75.6 tells rounding from truncation: it gives 76, where cutting the fraction off would give
    // 75.
    EXPECT_EQ(agent::story_line(75.6, "A summary"), "Scene (t=76s): A summary");
    EXPECT_EQ(agent::story_line(0.0, "x"), "Scene (t=0s): x");
    EXPECT_EQ(agent::story_line(2.5, "x"), "Scene (t=2s): x");  // halfway goes to the even one
}

class FiveW1hRun : public t::WithLlmAndQdrant<t::AppStateFixture> {
protected:
    void SetUp() override {
        AppStateFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check the body would go on and use a fixture that was not fully set up.
        if (IsSkipped() || HasFatalFailure()) return;
        tag_ = t::unique_name("w");
        collection_ = t::unique_name("main");
        env_.push_back(std::make_unique<t::ScopedEnv>("QUORVANE_EMBED_URL", llm_->url() + "/" + tag_));
        env_.push_back(std::make_unique<t::ScopedEnv>("QUORVANE_LLM_SUMMARY_URL", chat_url()));
        env_.push_back(std::make_unique<t::ScopedEnv>("QDRANT_URL", qdrant_->url()));
        env_.push_back(std::make_unique<t::ScopedEnv>("QDRANT_COLLECTION", collection_));
    }

    // The chat answer: a scene summary and its 5W1H record, no sentence items (so every
    // sentence is rewritten as "{sentence} Scene: {summary}").
    std::string chat_url() const {
        const std::string reply = json{{"scene_summary", kSummary}, {"5w1h", {{"who", "a presenter"}}}}.dump();
        return llm_->url() + "/" + tag_ + "/reply=" + quorvane::core::config::parse::percent_encode(reply) +
               "/v1/chat/completions";
    }

    // A cut scene as rule 3 stores it.
    void scene(const std::string& chunk_id, double start, double end, std::optional<std::string> summary) const {
        // Frames come from the times at 25 fps: a scene from 10 to 20 s covers frames 250 to 500.
        // The doubled braces are format escapes and reach SQL as '{}'; metadata has to be an
        // object because a NULL there fails the whole scene query. The summary is pasted between
        // quotes unescaped, so it must hold no single quote.
        sql(fmt::format("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
                        "end_frame, content, metadata, summary_text) VALUES ('{}', '{}', 'cut', {}, {}, 25, {}, {}, "
                        "'{{}}', '{{}}', {})",
                        kVideo, chunk_id, start, end, static_cast<int>(start * 25), static_cast<int>(end * 25),
                        summary ? "'" + *summary + "'" : std::string("NULL")));
    }
    // Uses the same 25 fps as scene(), so that a sentence from 12 to 14 s (frames 300 to 350)
    // falls into the scene from 10 to 20 s. The embedding column is left NULL, which is what makes
    // the row due for the vectorize stage. The text is pasted in unescaped.
    void sentence(const std::string& chunk_id, double start, double end, const std::string& text) const {
        sql(fmt::format("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
                        "end_frame, text_content, content) VALUES ('{}', '{}', 'sentence', {}, {}, 25, {}, {}, '{}', "
                        "'{{}}')",
                        kVideo, chunk_id, start, end, static_cast<int>(start * 25), static_cast<int>(end * 25), text));
    }
    // Evaluates an SQL expression on one row of kVideo and returns it as text, so JSON paths and
    // conditions work as well as column names. The cast turns a boolean into "true" or "false",
    // and an SQL NULL comes back as the word NULL.
    std::string column(const std::string& chunk_id, const std::string& expr) const {
        return scalar(fmt::format("SELECT COALESCE(({})::text, 'NULL') FROM chunk WHERE file_uuid = '{}' AND chunk_id = '{}'",
                                  expr, kVideo, chunk_id));
    }

    std::vector<json> chat_requests() const {
        std::vector<json> out;
        for (auto& r : t::requests_matching(llm_->log_path(), tag_)) {
            // Chat and embedding calls share the tag and the log; only the path tells them apart.
            if (r["path"].get<std::string>().find("chat/completions") != std::string::npos) out.push_back(r);
        }
        return out;
    }
    // The texts embedded for this test, in order.
    std::vector<std::string> embedded_texts() const {
        std::vector<std::string> out;
        for (auto& r : t::requests_matching(llm_->log_path(), tag_)) {
            if (r["path"].get<std::string>().find("embeddings") == std::string::npos) continue;
            const json& body = r["json"];
            // Accepts both request shapes, a text under "prompt" or under "input", so the tests do
            // not depend on which one the embedding client sends.
            out.push_back(body.contains("prompt") ? body["prompt"].get<std::string>() : body["input"].get<std::string>());
        }
        return out;
    }
    // The points upserted into this test's collection, in order.
    std::vector<json> upserted_points(const t::StandinServer& qdrant) const {
        std::vector<json> out;
        for (auto& r : t::requests_matching(qdrant.log_path(), collection_ + "/points")) {
            // Refused upserts are in the log too. Counting them would make a row whose vector was
            // never stored look stored.
            if (r["method"] != "PUT" || r["status"] != 200) continue;
            for (auto& p : r["json"]["points"]) out.push_back(p);
        }
        return out;
    }

    std::string tag_;
    std::string collection_;
    // Holds the overrides for the length of the test: the fixture object is created anew for each
    // test, and destroying it ends them.
    std::vector<std::unique_ptr<t::ScopedEnv>> env_;
};

TEST_F(FiveW1hRun, KeepsSummariesOf21BytesAndTellsTheirStoryToTheNextPrompt) {
    // The two lengths stand on either side of the limit: 21 bytes is taken as a real summary and
    // kept, 20 bytes is treated as none and replaced.
    const std::string kept(21, 'k');
    const std::string placeholder(20, 'p');
    scene("scene_1", 75.6, 80, kept);
    scene("scene_2", 80, 90, placeholder);
    sentence("s1", 76, 78, "a sentence of the kept scene");
    sentence("s2", 81, 83, "the presenter walks in");
    agent::run_5w1h_agent(*store_, kVideo);

    const auto chats = chat_requests();
    ASSERT_EQ(chats.size(), 1u);  // only the 20-byte scene is summarised again
    // The kept scene is not sent for a new summary, yet its text must still reach the model as the
    // story so far when scene_2 is summarised. Its start of 75.6 s appears as t=76s, as story_line
    // writes it.
    const std::string prompt = chats[0]["json"]["messages"].dump();
    EXPECT_NE(prompt.find("Scene (t=76s): " + kept), std::string::npos) << prompt;
    EXPECT_EQ(column("scene_1", "summary_text"), kept);
    EXPECT_EQ(column("scene_2", "summary_text"), kSummary);
    EXPECT_EQ(column("s1", "text_content"), "a sentence of the kept scene");
}

TEST_F(FiveW1hRun, SummarisesStoresAndReembedsASmallVideo) {
    scene("scene_1", 0, 10, std::nullopt);
    scene("scene_2", 10, 20, std::nullopt);
    sentence("s1", 1, 3, "the presenter walks in");
    sentence("s2", 4, 6, "and greets the audience");
    sentence("s3", 12, 14, "a chart appears on screen");
    // Outside every scene: not rewritten, only embedded (or not, for fewer than 5 bytes).
    sentence("hi", 30, 31, "Hi!");
    // Trimmed, this is exactly 5 bytes and so just long enough to be embedded; the 3 bytes of the
    // row before it are not.
    sentence("hello", 32, 33, " Hello ");
    t::LogCapture log;
    agent::run_5w1h_agent(*store_, kVideo);

    EXPECT_EQ(chat_requests().size(), 2u);
    for (const char* s : {"scene_1", "scene_2"}) {
        EXPECT_EQ(column(s, "summary_text"), kSummary) << s;
        EXPECT_EQ(column(s, "metadata->'5w1h'->>'who'"), "a presenter") << s;
    }
    // The expected text has a space after the comma because that is how PostgreSQL prints jsonb.
    EXPECT_EQ(column("scene_1", "metadata->'sentence_ids'"), R"(["s1", "s2"])");
    EXPECT_EQ(column("s1", "text_content"), "the presenter walks in Scene: " + kSummary);
    for (const char* s : {"s1", "s2", "s3", "hello"}) EXPECT_EQ(column(s, "embedding IS NOT NULL"), "true") << s;
    EXPECT_EQ(column("hi", "embedding IS NOT NULL"), "false");

    const auto texts = embedded_texts();
    ASSERT_EQ(texts.size(), 4u);
    // The texts come in the order s1, s2, s3, hello, so index 3 is the trimmed " Hello " with the
    // prefix that goes to the embedding model. The prefix is for the model alone: the payload
    // checked below holds the bare "Hello".
    EXPECT_EQ(texts[3], "search_document: Hello");
    const auto points = upserted_points(*qdrant_);
    ASSERT_EQ(points.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : points[3]["payload"].items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    // Comparing the full sorted list also catches an added key, which the single-value checks
    // below would let pass.
    EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "chunk_type", "end_time", "start_time", "text", "uuid"}));
    EXPECT_EQ(points[3]["payload"]["text"], "Hello");
    EXPECT_EQ(points[3]["payload"]["chunk_type"], "sentence");
    EXPECT_EQ(points[3]["payload"]["uuid"], kVideo);
    EXPECT_EQ(points[3]["payload"]["chunk_id"], "hello");
    EXPECT_EQ(points[3]["payload"]["start_time"], 32.0);
    EXPECT_EQ(points[3]["payload"]["end_time"], 33.0);
    EXPECT_EQ(points[3]["vector"].size(), 768u);
    EXPECT_EQ(log.count_starting_with("[5W1H] Done for " + std::string(kVideo) + ": 2/2 scenes"), 1);
    // The total counts every sentence row without a vector, including the too short "hi": five
    // rows, four stored.
    EXPECT_EQ(log.count_starting_with("[5W1H] Vectorize done: 4/5 stored"), 1);

    // A second run has nothing left to do.
    agent::run_5w1h_agent(*store_, kVideo);
    // Both helpers read the whole log of the test, so unchanged totals mean that the second run
    // sent nothing. The "hi" row still has no vector but is too short to be tried.
    EXPECT_EQ(chat_requests().size(), 2u);
    EXPECT_EQ(embedded_texts().size(), 4u);
}

TEST_F(FiveW1hRun, ReportsProgressEveryFiftyRows) {
    // 120 rows make two full steps of fifty and a rest of twenty, which shows that the rest gets
    // no progress line of its own. The zero-padded ids keep text order equal to number order.
    for (int i = 0; i < 120; ++i) sentence(fmt::format("s{:03}", i), i, i + 0.5, fmt::format("sentence number {}", i));
    t::LogCapture log;
    agent::run_5w1h_agent(*store_, kVideo);
    std::vector<std::string> lines;
    for (const auto& e : log.entries()) {
        // rfind with position 0 is a prefix test. It drops lines logged by other parts, so the
        // exact list below holds only what the agent itself reports.
        if (e.message.rfind("[Vectorize]", 0) == 0 || e.message.rfind("[5W1H]", 0) == 0) lines.push_back(e.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"[5W1H] Done for " + std::string(kVideo) + ": 0/0 scenes",
                                               "[5W1H] Starting vectorize for sentence chunks...", "[Vectorize] 50/120",
                                               "[Vectorize] 100/120", "[5W1H] Vectorize done: 120/120 stored"}));
}

TEST_F(FiveW1hRun, QdrantDownEndsTheRunAfterTheSummariesAreStored) {
    scene("scene_1", 0, 10, std::nullopt);
    sentence("s1", 1, 3, "the presenter walks in");
    // Nothing is expected to listen on port 1, so the connection itself fails. That ends the run
    // with an exception, unlike a reachable Qdrant that refuses upserts, which the next test shows
    // to be logged and counted row by row. Summaries are written before this point and survive.
    t::ScopedEnv down("QDRANT_URL", "http://127.0.0.1:1");
    t::LogCapture log;
    EXPECT_THROW(agent::run_5w1h_agent(*store_, kVideo), quorvane::Error);
    EXPECT_EQ(log.count_starting_with("[5W1H] Starting vectorize"), 1);
    EXPECT_EQ(column("scene_1", "summary_text"), kSummary);
    EXPECT_EQ(column("s1", "embedding IS NULL"), "true");
}

TEST_F(FiveW1hRun, RowsWhoseVectorWasNotStoredAreEmbeddedByTheNextRun) {
    sentence("s1", 1, 3, "first sentence");
    sentence("s2", 4, 6, "second sentence");
    {
        // Qdrant refusing every upsert: the rows stay unembedded.
        t::StandinServer refusing(t::source_dir() / "tests/standins/qdrant/qdrant_standin.py",
                                  {"--fail", "PUT", ".*/points", "500"});
        t::ScopedEnv url("QDRANT_URL", refusing.url());
        t::LogCapture log;
        agent::run_5w1h_agent(*store_, kVideo);
        // The prefix stops at the "s" of the ids, so one count covers both s1 and s2.
        EXPECT_EQ(log.count_starting_with("[Vectorize] Qdrant failed for s"), 2);
        EXPECT_EQ(log.count_starting_with("[5W1H] Vectorize done: 0/2 stored"), 1);
    }
    {
        // A model of another length: an error for each row, nothing written.
        t::ScopedEnv short_vectors("QUORVANE_EMBED_URL", llm_->url() + "/" + tag_ + "/dim=512");
        t::LogCapture log;
        agent::run_5w1h_agent(*store_, kVideo);
        EXPECT_EQ(log.count_starting_with("[Vectorize] Embed failed for s"), 2);
        EXPECT_TRUE(upserted_points(*qdrant_).empty());
    }
    EXPECT_EQ(column("s1", "embedding IS NULL"), "true");
    agent::run_5w1h_agent(*store_, kVideo);
    EXPECT_EQ(column("s1", "embedding IS NOT NULL"), "true");
    EXPECT_EQ(column("s2", "embedding IS NOT NULL"), "true");
    // Two points in total, both from this last run: the first run talked to another server and the
    // second upserted nothing.
    EXPECT_EQ(upserted_points(*qdrant_).size(), 2u);
}

// ---- endpoints ----

class FiveW1hEndpoints : public FiveW1hRun {
protected:
    void SetUp() override {
        FiveW1hRun::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        t::TestServer::Options open;
        // The server shares the fixture's state, so a direct agent run and a route work on the
        // same data.
        open.state = state_;
        // With the open key layer post() needs no key; the real layer has its own test further
        // down.
        open.key_layer = t::open_key_layer();
        server_ = std::make_unique<t::TestServer>(std::move(open));
    }
    t::HttpReply post(const std::string& path, const json& body) const {
        return server_->post_json(path, body.dump());
    }
    // Expects status 200, so a test that wants an error status has to call post() directly. EXPECT
    // is used because gtest's ASSERT macros cannot stand in a function that returns a value.
    json analyze(const std::string& uuid) const {
        auto reply = post("/api/v1/agents/5w1h/analyze", {{"file_uuid", uuid}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return json::parse(reply.body);
    }
    // Parses into ordered_json so that dump() keeps the key order of the answer and can be
    // compared with exact text. Status 200 is expected even when a job reports an error, because
    // the batch puts that into its body.
    nlohmann::ordered_json batch(const std::vector<std::string>& uuids) const {
        auto reply = post("/api/v1/agents/5w1h/batch", {{"file_uuids", uuids}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return nlohmann::ordered_json::parse(reply.body);
    }

    // Declared in the derived class, so it is destroyed before the inherited env_: the server is
    // gone before the settings change back.
    std::unique_ptr<t::TestServer> server_;
};

TEST_F(FiveW1hEndpoints, UnknownVideosAndEmptyBatches) {
    EXPECT_EQ(post("/api/v1/agents/5w1h/analyze", {{"file_uuid", "x"}}).body,
              R"({"success":true,"file_uuid":"x","scenes_processed":0,"scenes_total":0})");
    // A uuid listed twice is answered twice, and an unknown video counts as one without scenes,
    // not as an error.
    EXPECT_EQ(batch({"x", "x"}).dump(),
              R"({"success":true,"jobs":[{"file_uuid":"x","status":"no_cut_scenes","message":"0/0 scenes processed"},)"
              R"({"file_uuid":"x","status":"no_cut_scenes","message":"0/0 scenes processed"}]})");
    const auto reply = post("/api/v1/agents/5w1h/batch", {{"file_uuids", json::array()}});
    EXPECT_EQ(reply.body, R"({"success":true,"jobs":[]})");
}

TEST_F(FiveW1hEndpoints, FailedSummariesAreNotCountedAndAreTriedAgain) {
    scene("scene_1", 0, 10, std::nullopt);
    scene("scene_2", 10, 20, std::nullopt);
    scene("scene_3", 20, 30, std::nullopt);  // no sentences: never counted
    sentence("s1", 1, 3, "the presenter walks in");
    sentence("s2", 12, 14, "a chart appears on screen");
    {
        t::ScopedEnv failing("QUORVANE_LLM_SUMMARY_URL", "http://127.0.0.1:1/v1/chat/completions");
        t::LogCapture log;
        const json a = analyze(kVideo);
        EXPECT_EQ(a["scenes_processed"], 0);
        // The total covers all three cut scenes, while only scenes that hold sentences can become
        // processed, so 2/3 is the most this video reaches.
        EXPECT_EQ(a["scenes_total"], 3);
        EXPECT_EQ(log.count_starting_with("[5W1H] scene scene_1 failed: "), 1);
        EXPECT_EQ(log.count_starting_with("[5W1H] scene scene_2 failed: "), 1);
        int errors = 0;
        for (const auto& e : log.entries()) errors += e.level == spdlog::level::err;
        EXPECT_EQ(errors, 2);
        // The job status follows the processed count: with none processed it reads "no_cut_scenes"
        // although three scenes exist, and the message carries the real total.
        EXPECT_EQ(batch({kVideo})["jobs"][0]["status"], "no_cut_scenes");
        EXPECT_EQ(batch({kVideo})["jobs"][0]["message"], "0/3 scenes processed");
    }
    EXPECT_EQ(column("scene_1", "summary_text"), "NULL");
    const json b = batch({kVideo, kVideo});
    EXPECT_EQ(b["jobs"][0]["status"], "completed");
    EXPECT_EQ(b["jobs"][0]["message"], "2/3 scenes processed");
    EXPECT_EQ(b["jobs"][1]["message"], "2/3 scenes processed");
    EXPECT_EQ(chat_requests().size(), 2u);  // the second pass skipped both scenes
    EXPECT_EQ(column("scene_2", "summary_text"), kSummary);
    EXPECT_EQ(column("s1", "embedding IS NULL"), "false");
}

// The endpoints rewrite sentences, which clears their vectors: they rebuild them before they
// answer, so the smart search keeps finding the video; when the embedding server is gone the
// answer says so instead of losing the vectors silently.
TEST_F(FiveW1hEndpoints, TheVectorsTheSummariesClearedAreRebuiltBeforeTheAnswer) {
    auto embedder = std::make_unique<t::StandinServer>(t::source_dir() / "tests/standins/llm/llm_standin.py");
    t::ScopedEnv embed_url("QUORVANE_EMBED_URL", embedder->url());
    const std::string old_vector = "array_fill(0.25::real, ARRAY[768])::vector";
    scene("scene_1", 0, 10, std::nullopt);
    sentence("s1", 1, 3, "the presenter walks in");
    sql("UPDATE chunk SET embedding = " + old_vector + " WHERE chunk_id = 's1'");

    auto reply = post("/api/v1/agents/5w1h/analyze", {{"file_uuid", kVideo}});
    EXPECT_EQ(reply.status, 200u);
    // The exact text also pins the key order and that a successful answer carries no "error"
    // member.
    EXPECT_EQ(reply.body, fmt::format(R"({{"success":true,"file_uuid":"{}","scenes_processed":1,"scenes_total":1}})",
                                      kVideo));
    const std::string rewritten = "the presenter walks in Scene: " + kSummary;
    EXPECT_EQ(column("s1", "text_content"), rewritten);
    EXPECT_EQ(column("s1", "embedding::text <> (" + old_vector + ")::text"), "true");
    const auto points = upserted_points(*qdrant_);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]["payload"]["text"], rewritten);

    // The embedding server stops; the next scenes are summarised, their vectors are not rebuilt.
    embedder.reset();
    scene("scene_2", 10, 20, std::nullopt);
    sentence("s2", 12, 14, "a chart appears on screen");
    sql("UPDATE chunk SET embedding = " + old_vector + " WHERE chunk_id = 's2'");
    reply = post("/api/v1/agents/5w1h/analyze", {{"file_uuid", kVideo}});
    EXPECT_EQ(reply.status, 502u);
    const json failed = json::parse(reply.body);
    EXPECT_EQ(failed["success"], false) << reply.body;
    EXPECT_EQ(failed["scenes_processed"], 2);
    EXPECT_EQ(failed["scenes_total"], 2);
    // "1 of 1" because s2 alone lacks a vector: s1 got its new one in the first call. The
    // processed count is still 2, since scene_1's stored summary counts too.
    EXPECT_EQ(failed["error"].get<std::string>().rfind("1 of 1 sentence vectors were not rebuilt; the first: s2: ", 0),
              0u)
        << reply.body;
    EXPECT_EQ(column("scene_2", "summary_text"), kSummary);
    // Rewriting the sentence cleared the old vector before the embedding was tried, so the row is
    // left with none and not with one that belongs to the former text.
    EXPECT_EQ(column("s2", "embedding IS NULL"), "true");

    // The batch says so for the video, and rebuilds once the server is back.
    nlohmann::ordered_json b = batch({kVideo});
    EXPECT_EQ(b["success"], false) << b.dump();
    EXPECT_EQ(b["jobs"][0]["status"], "completed");
    EXPECT_EQ(b["jobs"][0]["message"], "2/2 scenes processed");
    EXPECT_EQ(b["jobs"][0]["error"].get<std::string>().rfind("1 of 1 sentence vectors were not rebuilt", 0), 0u);
    t::ScopedEnv back("QUORVANE_EMBED_URL", llm_->url() + "/" + tag_);
    // No scene needs a summary this time, yet s2 is embedded: the rebuild takes up rows that an
    // earlier call left without a vector.
    EXPECT_EQ(batch({kVideo}).dump(),
              fmt::format(R"({{"success":true,"jobs":[{{"file_uuid":"{}","status":"completed",)"
                          R"("message":"2/2 scenes processed"}}]}})",
                          kVideo));
    EXPECT_EQ(column("s2", "embedding IS NOT NULL"), "true");
    EXPECT_EQ(embedded_texts().back(), "search_document: a chart appears on screen Scene: " + kSummary);
}

TEST_F(FiveW1hEndpoints, StatusListsTheFiftyLatestVideosWithA5W1HDocument) {
    for (int i = 0; i < 55; ++i) {
        // 37 and 55 share no factor, so the minutes are the numbers 0 to 54, each once, in
        // shuffled order. A list sorted by insertion or by uuid would therefore fail, and the five
        // oldest rows must drop out of the fifty.
        sql(fmt::format("INSERT INTO videos (file_uuid, file_path, file_name, duration, processing_status, updated_at) "
                        "VALUES ('v{:02}', '/v', 'v', 1, '{{\"agents\": {{\"five_w1h\": {{\"n\": {}}}}}}}', "
                        "timestamp '2026-01-01' + interval '{} minutes')",
                        i, i, (i * 37) % 55));
    }
    // This row is the newest of all and would come first if the route did not leave out documents
    // without a five_w1h member.
    sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, processing_status, updated_at) "
        "VALUES ('none', '/v', 'v', 1, '{\"agents\": {}}', timestamp '2030-01-01')");
    const auto reply = server_->request("GET", "/api/v1/agents/5w1h/status");
    ASSERT_EQ(reply.status, 200u);
    const auto body = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(body.begin().key(), "success");
    ASSERT_EQ(body["videos"].size(), 50u);
    // Minute (i * 37) % 55 is highest (54) for i = 52, then 53 for i = 49.
    EXPECT_EQ(body["videos"][0].dump(), R"({"uuid":"v52","five_w1h_status":{"n":52}})");
    EXPECT_EQ(body["videos"][1]["uuid"], "v49");
}

// Every run, the background one and each video of the two endpoints, leaves its status where
// the status route reads it, and keeps what other writers put in the document.
TEST_F(FiveW1hEndpoints, EveryRunRecordsItsStatusForTheStatusRoute) {
    // The document starts with a phase and another agent's entry, so a status write that replaced
    // the document, or its "agents" member, would be caught below.
    sql(fmt::format("INSERT INTO videos (file_uuid, file_path, file_name, duration, processing_status) VALUES ('{}', "
                    "'/v', 'v', 1, '{{\"phase\": \"COMPLETED\", \"agents\": {{\"identity\": {{\"n\": 1}}}}}}')",
                    kVideo));
    scene("scene_1", 0, 10, std::nullopt);
    scene("scene_2", 10, 20, std::nullopt);  // no sentences: not processed
    sentence("s1", 1, 3, "the presenter walks in");
    const auto status = [&] {
        const auto reply = server_->request("GET", "/api/v1/agents/5w1h/status");
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return nlohmann::ordered_json::parse(reply.body)["videos"];
    };
    // Compared as JSON values: the stored document keeps no key order.
    const auto completed = [](int processed, int total) {
        return json{{"status", "completed"},
                    {"scenes_processed", processed},
                    {"scenes_total", total},
                    {"message", fmt::format("{}/{} scenes processed", processed, total)}};
    };
    const auto value = [](const nlohmann::ordered_json& v) { return json::parse(v.dump()); };
    EXPECT_EQ(status().dump(), "[]");

    agent::run_5w1h_agent(*store_, kVideo);
    auto videos = status();
    ASSERT_EQ(videos.size(), 1u) << videos.dump();
    EXPECT_EQ(videos[0]["uuid"], kVideo);
    EXPECT_EQ(value(videos[0]["five_w1h_status"]), completed(1, 2));
    EXPECT_EQ(scalar(fmt::format("SELECT (processing_status->>'phase') || ' ' || (processing_status->'agents'->"
                                 "'identity')::text FROM videos WHERE file_uuid = '{}'",
                                 kVideo)),
              "COMPLETED {\"n\": 1}")
        << "the other members stay";

    // The run that fails says why, with the counts of the scene loop it finished.
    {
        t::ScopedEnv down("QDRANT_URL", "http://127.0.0.1:1");
        EXPECT_THROW(agent::run_5w1h_agent(*store_, kVideo), quorvane::Error);
    }
    auto failed = status()[0]["five_w1h_status"];
    EXPECT_EQ(failed["status"], "failed") << failed.dump();
    // The summary stored by the run before still counts, hence 1 even though this run failed in
    // its second stage.
    EXPECT_EQ(failed["scenes_processed"], 1);
    EXPECT_NE(failed["message"].get<std::string>().find("127.0.0.1:1"), std::string::npos) << failed.dump();

    // The batch and the analyze endpoint record theirs.
    EXPECT_EQ(batch({kVideo})["jobs"][0]["status"], "completed");
    EXPECT_EQ(value(status()[0]["five_w1h_status"]), completed(1, 2));
    // Without this the stored summary would be reused, no chat request would go out and the
    // "running" state would last too short a time to be observed.
    sql("UPDATE chunk SET summary_text = NULL");
    {
        // While a scene is with the chat model, the video's run is "running".
        t::ScopedEnv slow("QUORVANE_LLM_SUMMARY_URL", llm_->url() + "/" + tag_ + "/delay=2/v1/chat/completions");
        std::thread analyze_slowly([&] { analyze(kVideo); });
        bool seen_running = false;
        for (int i = 0; i < 100 && !seen_running; ++i) {
            const auto v = status();
            // Compares the whole object: while a run is going on, its status has no counts and
            // nothing left over from the run before.
            seen_running = !v.empty() && v[0]["five_w1h_status"] == nlohmann::ordered_json{{"status", "running"}};
            if (!seen_running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The join has to come before the delay setting goes out of scope and before the final
        // status is read; a thread still joinable when destroyed would end the program.
        analyze_slowly.join();
        EXPECT_TRUE(seen_running);
    }
    EXPECT_EQ(status()[0]["five_w1h_status"]["status"], "completed");

    // A cut-scene query that fails: the analyze answers 500, the batch no scenes; both record it.
    sql("ALTER TABLE chunk RENAME TO chunk_away");
    EXPECT_EQ(post("/api/v1/agents/5w1h/analyze", {{"file_uuid", kVideo}}).status, 500u);
    failed = status()[0]["five_w1h_status"];
    EXPECT_EQ(failed["status"], "failed") << failed.dump();
    EXPECT_NE(failed["message"].get<std::string>().find("chunk"), std::string::npos) << failed.dump();
    // Removes the entry left by the analyze call, so that the "failed" read below can only come
    // from the batch.
    sql("UPDATE videos SET processing_status = processing_status - 'agents'");
    EXPECT_EQ(batch({kVideo})["jobs"][0]["status"], "no_cut_scenes");
    EXPECT_EQ(status()[0]["five_w1h_status"]["status"], "failed");
    sql("ALTER TABLE chunk_away RENAME TO chunk");
}

TEST_F(FiveW1hEndpoints, SummarisingNeedsAKeyAndTheStatusDoesNot) {
    t::TestServer::Options guarded;
    guarded.state = state_;  // the real key layer
    t::TestServer keyed(std::move(guarded));
    for (const char* path : {"/api/v1/agents/5w1h/analyze", "/api/v1/agents/5w1h/batch"}) {
        // The body carries the field of both routes, so the 401 is due to the key and not to a
        // body that one of them could not read.
        const auto reply = keyed.request("POST", path, {{"Content-Type", "application/json"}},
                                         R"({"file_uuid":"x","file_uuids":["x"]})");
        EXPECT_EQ(reply.status, 401u) << path;
    }
    EXPECT_EQ(keyed.request("GET", "/api/v1/agents/5w1h/status").body, R"({"success":true,"videos":[]})");
}

TEST_F(FiveW1hEndpoints, AFailedSceneWriteIsLoggedAndOnlyTheRunLeavesItUncounted) {
    scene("scene_1", 0, 10, std::nullopt);
    sentence("s1", 1, 3, "the presenter walks in");
    // Scene rows refuse every update.
    sql("CREATE FUNCTION refuse_scene_update() RETURNS trigger AS $$ BEGIN "
        "RAISE EXCEPTION 'scene rows are read-only'; END $$ LANGUAGE plpgsql");
    // The condition limits the trigger to scene rows; sentence rows can still be updated, so the
    // failure is confined to the scene's own write.
    sql("CREATE TRIGGER refuse_scene_update BEFORE UPDATE ON chunk FOR EACH ROW "
        "WHEN (OLD.chunk_type = 'cut') EXECUTE FUNCTION refuse_scene_update()");
    {
        t::LogCapture log;
        agent::run_5w1h_agent(*store_, kVideo);
        EXPECT_EQ(log.count_starting_with("[5W1H] Storing scene scene_1 failed: "), 1);
        EXPECT_EQ(log.count_starting_with("[5W1H] Done for " + std::string(kVideo) + ": 0/1 scenes"), 1);
    }
    {
        t::LogCapture log;
        // The write fails again, but the endpoint counts the scene as soon as the model has
        // answered it, where the background run above reported 0/1. The log prefix differs as
        // well.
        EXPECT_EQ(analyze(kVideo)["scenes_processed"], 1);
        EXPECT_EQ(log.count_starting_with("[5W1H] parent: "), 1);
    }
    EXPECT_EQ(column("scene_1", "summary_text"), "NULL");
}

}  // namespace
