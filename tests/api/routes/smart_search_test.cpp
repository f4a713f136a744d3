// test-labels: search
// The smart search over the real router and a real PostgreSQL schema. Sentences are embedded
// the way the pipeline embeds them (vectorize_chunks against the embedding and Qdrant
// stand-ins); scenes name their sentences in child_chunk_ids as rule 3 writes them.
#include "api/routes/search.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/vector_text.hpp"
#include "core/embedding.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/llm_qdrant_standins.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "worker/job_completion.hpp"

namespace search = quorvane::api::routes::search;
namespace db = quorvane::core::db;
namespace t = quorvane::testing;
using nlohmann::json;

namespace {

constexpr const char* kVideo = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// A second video, so that a test can store the same chunk ids under two file uuids and show that
// rows of one never answer for the other.
constexpr const char* kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// The largest page or page size a request can carry, used to drive the window arithmetic into
// overflow, where it has to stop at this value instead of wrapping round to a small one.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Pins how the three optional numbers of a request become a window. The page size comes from
// page_size, else from a limit given without a page, else 5, and is at least 1. The scene count is
// the smaller of page size and limit. The offset is (page - 1) times the page size, not times the
// scene count. The result cap is five rows per scene of the page size, lowered to the limit if
// that is smaller.
TEST(SmartSearchWindow, DerivedFromTheRequest) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> page, page_size, limit;
        std::uint64_t want_page, want_page_size, scenes, offset, cap;
    };
    // Two rows worked through: page 2 with limit 3 keeps page size 5, so it skips 5 scenes, takes
    // at most 3 and returns at most 3 rows. Page size 4 with limit 30 takes 4 scenes, and the cap
    // is 20 because 4 * 5 is below 30.
    const Case cases[] = {
        {"only uuid and query", {}, {}, {}, 1, 5, 5, 0, 25},
        {"limit alone sets the page size", {}, {}, 3, 1, 3, 3, 0, 3},
        {"limit with a page keeps the default size", 2, {}, 3, 2, 5, 3, 5, 3},
        {"page size and page 0 count as 1", 0, 0, {}, 1, 1, 1, 0, 5},
        {"page size under a larger limit", {}, 4, 30, 1, 4, 4, 0, 20},
        {"page 3 skips two pages", 3, 4, {}, 3, 4, 4, 8, 20},
        {"huge page size saturates the cap", {}, kMax, {}, 1, kMax, kMax, 0, kMax},
        {"huge page saturates the offset", kMax, 2, {}, kMax, 2, 2, kMax, 10},
        {"limit 0 finds no scene", {}, {}, 0, 1, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        search::SmartSearchRequest r{kVideo, "q", c.page, c.page_size, c.limit};
        const auto w = search::derive_window(r);
        EXPECT_EQ(w.page, c.want_page) << c.what;
        EXPECT_EQ(w.page_size, c.want_page_size) << c.what;
        EXPECT_EQ(w.scene_count, c.scenes) << c.what;
        EXPECT_EQ(w.scene_offset, c.offset) << c.what;
        EXPECT_EQ(w.result_cap, c.cap) << c.what;
    }
}

// NaN compares false with every number, so a plain "greater than" is no valid ordering once it
// appears. The sort must treat null and NaN as one unranked group behind the numbers and still
// keep equal elements in their input order.
TEST(SmartSearchSort, HighestFirstStableWithNullsAndNaNLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each position becomes the result's id, so the expected order can be read off this list: 0.9
    // is at 3, the tied 0.5s at 1 and 4, 0.1 at 7, then the unranked 0, 2, 5 and 6 as they came
    // in.
    const std::vector<std::optional<double>> similarity = {std::nullopt, 0.5, nan, 0.9, 0.5, std::nullopt, nan, 0.1};
    std::vector<search::SearchResult> results;
    for (std::size_t i = 0; i < similarity.size(); ++i) {
        search::SearchResult r;
        r.id = static_cast<std::int32_t>(i);
        r.similarity = similarity[i];
        results.push_back(r);
    }
    search::sort_by_similarity(results);
    std::vector<std::int32_t> order;
    for (const auto& r : results) order.push_back(r.id);
    // Ranked by value; the unranked (null or NaN) keep their own order after them.
    EXPECT_EQ(order, (std::vector<std::int32_t>{3, 1, 4, 7, 0, 2, 5, 6}));
}

// The real key layer: the route must answer without a key.
class SmartSearch : public t::WithLlmAndQdrant<t::ApiRoutesFixture> {
protected:
    // Gives each test its own Qdrant collection, so points written by one test cannot turn up in
    // another. The environment override sits in a member rather than a local because both the
    // vectorizing and the requests come after this function returns. The size 768 has to agree
    // with the vectors stored in the chunk rows.
    void before_serving() override {
        collection_ = t::unique_name("smart");
        qdrant_collection_.emplace("QDRANT_COLLECTION", collection_);
        db::QdrantDb(db::QdrantSettings{qdrant_->url(), std::nullopt, collection_}).init_collection(768);
    }

    // A sentence chunk as rule 1 stores it (25 fps), of a registered video; its row id.
    int sentence(const std::string& uuid, const std::string& chunk_id, std::optional<std::string> text,
                 double start, double end) const {
        // Called again for each sentence of the same video, so the tests rely on repeated
        // registration being harmless.
        register_videos({uuid});
        // Doubled braces are fmt's escape, so the content column receives an empty JSON object.
        // Frames are seconds times 25 with the fraction cut off: a start of 10 gives frame 250, an
        // end of 0.5 gives frame 12. A missing text is written as an unquoted NULL, which differs
        // from an empty string.
        return std::stoi(scalar(fmt::format(
            "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
            "end_frame, text_content, content) VALUES ('{}', '{}', 'sentence', {}, {}, 25, {}, {}, {}, '{{}}') "
            "RETURNING id",
            uuid, chunk_id, start, end, static_cast<int>(start * 25), static_cast<int>(end * 25),
            text ? "'" + *text + "'" : std::string("NULL"))));
    }

    // A scene as rule 3 stores it: no embedding of its own, its sentences named by chunk id.
    int scene(const std::string& uuid, const std::string& chunk_id, double start, double end,
              const std::vector<std::string>& children, const std::string& summary,
              std::optional<std::vector<float>> embedding = std::nullopt) const {
        std::string ids;
        // Builds the inside of a PostgreSQL array literal, for example "3","4","5". The statement
        // below adds the outer braces, so a scene without children gets the empty array and not
        // NULL.
        for (const auto& c : children) ids += (ids.empty() ? "" : ",") + ("\"" + c + "\"");
        // The scene's metadata repeats its chunk id under "scene", which lets a test tell from an
        // answer which scene a row came from. The embedding stays NULL unless a vector is passed;
        // with NULL the scene can be ranked only through its sentences.
        return std::stoi(scalar(fmt::format(
            "INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
            "end_frame, content, summary_text, metadata, child_chunk_ids, embedding) VALUES ('{}', '{}', 'cut', "
            "{}, {}, 25, {}, {}, '{{\"type\":\"scene\"}}', '{}', '{{\"scene\":\"{}\"}}', '{{{}}}', {}) RETURNING id",
            uuid, chunk_id, start, end, static_cast<int>(start * 25), static_cast<int>(end * 25), summary,
            chunk_id, ids, embedding ? "'" + db::float32_vector_text(*embedding) + "'" : std::string("NULL"))));
    }

    // The pipeline's sentence vectorizing, against the stand-ins.
    void vectorize(const std::string& uuid) const {
        // Both overrides last only for this call. The sentences have to be inserted before it, and
        // a test that wants a special embedding has to write it afterwards, or the vectorizing
        // would not be working on the state the test means.
        t::ScopedEnv embed("QUORVANE_EMBED_URL", llm_->url());
        t::ScopedEnv qdrant("QDRANT_URL", qdrant_->url());
        quorvane::worker::vectorize_chunks(store_, uuid);
    }

    // Sends no key, only the content type. The embedding address is swapped for the duration of
    // one request, so a test can aim a single search at a dead server or a marked path without
    // affecting the next.
    t::HttpReply post(const json& body, const std::string& embed_url = "") const {
        t::ScopedEnv embed("QUORVANE_EMBED_URL", embed_url.empty() ? llm_->url() : embed_url);
        return server_->request("POST", "/api/v1/search/smart", {{"Content-Type", "application/json"}}, body.dump());
    }
    // For searches that must succeed. The status check is an EXPECT because googletest's ASSERT
    // macros work only in functions returning void; on a failure the body is still parsed, and the
    // message shows it.
    json search(const json& body) const {
        auto reply = post(body);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return json::parse(reply.body);
    }
    // Keeps the order of the answer and any repeats, so with "parent_id" a scene appears once for
    // each of its rows.
    static std::vector<int> ids_of(const json& answer, const char* key) {
        std::vector<int> out;
        for (const auto& r : answer["results"]) out.push_back(r[key].get<int>());
        return out;
    }

    std::string collection_;
    std::optional<t::ScopedEnv> qdrant_collection_;
};

TEST_F(SmartSearch, RanksScenesThroughTheirSentenceVectors) {
    // Row ids run against start times, so the children's order must come from the times.
    const int harbour_late = sentence(kVideo, "4", "the fishing boats return at dusk", 14, 16);
    // Stored after the later sentence but starting at 10 instead of 14 seconds, so it must come
    // first among the children although its row id is higher.
    const int harbour_early = sentence(kVideo, "3", "harbour boats and nets", 10, 12);
    // Has no text to embed, so it cannot help the scene's rank, yet it must be returned as the
    // scene's third child.
    const int silent = sentence(kVideo, "5", std::nullopt, 16, 17);
    sentence(kVideo, "1", "a recipe for bread with flour", 0, 2);
    sentence(kVideo, "2", "kneading dough slowly", 3, 5);
    sentence(kVideo, "6", "weather report with rain", 20, 22);
    // Another video reuses the chunk ids with the query's exact words; it must not count.
    sentence(kOther, "1", "fishing boats in the harbour", 0, 2);
    const int kitchen = scene(kVideo, "scene_1", 0, 6, {"1", "2"}, "Baking bread");
    const int harbour = scene(kVideo, "scene_2", 10, 17, {"3", "4", "5"}, "Boats in the harbour");
    const int weather = scene(kVideo, "scene_3", 20, 22, {"6"}, "The weather");
    // Names no sentences and has no vector, so it adds no row: the six results below are three
    // from harbour, two from kitchen and one from weather.
    scene(kVideo, "scene_4", 30, 31, {}, "No sentences");
    vectorize(kVideo);
    // The other video needs real vectors too. If children were matched by chunk id alone, its
    // sentence "1" would count for the kitchen scene, match the query word for word and push that
    // scene to the top.
    vectorize(kOther);

    const json answer = search({{"uuid", kVideo}, {"query", "fishing boats in the harbour"}});
    EXPECT_EQ(answer["query"], "fishing boats in the harbour");
    EXPECT_EQ(answer["page"], 1);
    EXPECT_EQ(answer["page_size"], 5);
    EXPECT_EQ(answer["strategy"], "drill_down_semantic_search");
    const auto& results = answer["results"];
    ASSERT_EQ(results.size(), 6u) << answer.dump();
    EXPECT_EQ(ids_of(answer, "id")[0], harbour_early);
    EXPECT_EQ(ids_of(answer, "id")[1], harbour_late);
    EXPECT_EQ(ids_of(answer, "id")[2], silent);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i]["parent_id"], harbour);
    EXPECT_EQ(results[0]["raw_text"], "harbour boats and nets");
    EXPECT_EQ(results[2]["raw_text"], "");  // a sentence without text still is a child
    EXPECT_EQ(results[0]["summary"], "Boats in the harbour");
    EXPECT_EQ(results[0]["metadata"], (json{{"scene", "scene_2"}}));
    // 10 seconds at 25 fps is frame 250, and the end at 12 seconds is frame 300.
    EXPECT_EQ(results[0]["start_frame"], 250);
    EXPECT_EQ(results[0]["end_frame"], 300);
    EXPECT_EQ(results[0]["fps"], 25.0);
    EXPECT_EQ(results[0]["start_time"], 10.0);
    const std::vector<std::string> members = {"id",         "parent_id", "scene_order", "start_frame",
                                              "end_frame",  "fps",       "start_time",  "end_time",
                                              "raw_text",   "summary",   "metadata",    "similarity"};
    std::vector<std::string> keys;
    // The default json type sorts object keys by name, which would hide the order the route writes
    // them in. The ordered variant keeps it, so the raw reply is fetched again and parsed with
    // that.
    const auto first = nlohmann::ordered_json::parse(post({{"uuid", kVideo}, {"query", "fishing boats in the harbour"}}).body);
    for (const auto& [k, v] : first["results"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, members);
    for (const auto& r : results) {
        EXPECT_EQ(r["scene_order"], r["parent_id"]);
        EXPECT_TRUE(r["parent_id"] == kitchen || r["parent_id"] == harbour || r["parent_id"] == weather) << r;
    }
    // Neighbours may be equal, since the children of one scene share its similarity. The strict
    // comparison after the loop is between scenes: rows 0 to 2 belong to harbour, and row 3 is the
    // first of the next scene.
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_GE(results[i - 1]["similarity"].get<double>(), results[i]["similarity"].get<double>());
    }
    EXPECT_GT(results[0]["similarity"].get<double>(), results[3]["similarity"].get<double>());
}

TEST_F(SmartSearch, PagesMoveTheSceneWindowAndLimitBoundsIt) {
    // Seven scenes of one sentence each; the query is closest to scene 1, then 2, ...
    std::vector<int> scenes;
    const std::string words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
    // Sentence i holds the words from position i on, so the overlap with the seven-word query
    // shrinks by one each time: all seven for index 0, only "eta" for index 6. That gives a fixed
    // ranking without relying on ties. One sentence per scene makes the number of rows equal the
    // number of scenes.
    for (int i = 0; i < 7; ++i) {
        std::string text;
        for (int w = i; w < 7; ++w) text += words[w] + " ";
        sentence(kVideo, std::to_string(i), text + "filler" + std::to_string(i), i * 10, i * 10 + 2);
        scenes.push_back(scene(kVideo, "scene_" + std::to_string(i), i * 10, i * 10 + 5, {std::to_string(i)}, "s"));
    }
    vectorize(kVideo);
    const std::string query = "alpha beta gamma delta epsilon zeta eta";

    struct Case {
        const char* what;
        json extra;
        std::vector<int> scene_index;
        int page, page_size;
    };
    // Limit 3 with page 2 shows that pages advance by page size: five scenes are skipped, up to
    // three may follow, and only indexes 5 and 6 are left. With limit 3 alone the page size itself
    // becomes 3.
    const Case cases[] = {
        {"default: the first five scenes", json::object(), {0, 1, 2, 3, 4}, 1, 5},
        {"page 2: the next scenes", {{"page", 2}}, {5, 6}, 2, 5},
        {"page 3: past the end", {{"page", 3}}, {}, 3, 5},
        {"limit 3 alone", {{"limit", 3}}, {0, 1, 2}, 1, 3},
        {"limit 3 with page 2", {{"limit", 3}, {"page", 2}}, {5, 6}, 2, 5},
        {"page size 2, page 2", {{"page_size", 2}, {"page", 2}}, {2, 3}, 2, 2},
    };
    for (const auto& c : cases) {
        json body = {{"uuid", kVideo}, {"query", query}};
        // Merges the case's extra members into the base request, so a member the case leaves out
        // is absent from the body rather than null.
        body.update(c.extra);
        const json answer = search(body);
        std::vector<int> want;
        for (int i : c.scene_index) want.push_back(scenes[i]);
        EXPECT_EQ(ids_of(answer, "parent_id"), want) << c.what;
        EXPECT_EQ(answer["page"], c.page) << c.what;
        EXPECT_EQ(answer["page_size"], c.page_size) << c.what;
    }
}

// Rows in child_chunks replace the sentences only in what a scene returns, scene by scene. The
// first scene yields its two rows and not its sentence, the second has none and falls back to its
// sentence, which makes three results. The first scene still ranks on top, because its sentence's
// vector matches the query.
TEST_F(SmartSearch, ChildChunkRowsWinOverSentencesForTheirScene) {
    sentence(kVideo, "1", "mountain climbing ropes", 0, 2);
    sentence(kVideo, "2", "mountain summit view", 10, 12);
    const int with_rows = scene(kVideo, "scene_1", 0, 5, {"1"}, "Climb");
    const int without_rows = scene(kVideo, "scene_2", 10, 15, {"2"}, "Summit");
    vectorize(kVideo);
    // Inserted before the row that starts earlier, so the expected order can come only from the
    // start time and not from the row id.
    const int late = std::stoi(scalar(fmt::format(
        "INSERT INTO child_chunks (parent_id, start_frame, end_frame, fps, start_time, end_time, raw_text, "
        "speaker_ids) VALUES ({}, 75, 100, 25, 3, 4, 'second row', '{{}}') RETURNING id", with_rows)));
    const int early = std::stoi(scalar(fmt::format(
        "INSERT INTO child_chunks (parent_id, start_frame, end_frame, fps, start_time, end_time, raw_text, "
        "speaker_ids) VALUES ({}, 0, 25, 25, 0, 1, 'first row', '{{\"SPEAKER_0\"}}') RETURNING id", with_rows)));

    const json answer = search({{"uuid", kVideo}, {"query", "mountain climbing ropes"}});
    ASSERT_EQ(answer["results"].size(), 3u) << answer.dump();
    EXPECT_EQ(ids_of(answer, "id")[0], early);
    EXPECT_EQ(ids_of(answer, "id")[1], late);
    EXPECT_EQ(answer["results"][0]["raw_text"], "first row");
    EXPECT_EQ(ids_of(answer, "parent_id"), (std::vector<int>{with_rows, with_rows, without_rows}));
    EXPECT_EQ(answer["results"][2]["raw_text"], "mountain summit view");
}

// With one scene and no limit the result cap is 25, which twelve rows do not reach. The cut to ten
// is therefore a separate bound on the children of a single scene.
TEST_F(SmartSearch, TwelveChildrenGiveTheFirstTenByStartTime) {
    std::vector<std::string> ids;
    std::vector<int> rows(12);
    // Inserted latest first, so neither row id nor insertion order gives the answer.
    for (int i = 11; i >= 0; --i) {
        // The scene's list of children also runs from "11" down to "0", so the array order cannot
        // produce the expected answer either. Sorting the ids as text would fail too, as "10"
        // comes before "2".
        ids.push_back(std::to_string(i));
        rows[i] = sentence(kVideo, std::to_string(i), "river water number " + std::to_string(i), i, i + 0.5);
    }
    scene(kVideo, "scene_1", 0, 12, ids, "River");
    vectorize(kVideo);
    const json answer = search({{"uuid", kVideo}, {"query", "river water"}});
    // rows is indexed by start time, so its first ten entries are the sentences starting at 0 to 9
    // seconds.
    EXPECT_EQ(ids_of(answer, "id"), std::vector<int>(rows.begin(), rows.begin() + 10));
}

// The sentence and its scene exist but vectorize is not called, so no scene can be ranked. The
// answer is still a 200 with the usual members, and the strategy names the plain vector search
// because there was no scene to drill into.
TEST_F(SmartSearch, WithoutVectorsTheAnswerIsEmpty) {
    sentence(kVideo, "1", "not embedded yet", 0, 2);
    scene(kVideo, "scene_1", 0, 5, {"1"}, "Scene");
    const json answer = search({{"uuid", kVideo}, {"query", "not embedded"}});
    EXPECT_EQ(answer, (json{{"query", "not embedded"}, {"results", json::array()}, {"page", 1},
                            {"page_size", 5}, {"strategy", "semantic_vector_search"}}));
}

// The scene is found through its own vector but has no children to return. The strategy follows
// from the scene being found, not from rows coming back, which tells this empty answer apart from
// the one without vectors.
TEST_F(SmartSearch, ScenesFoundWithoutChildrenStillDrillDown) {
    scene(kVideo, "scene_1", 0, 5, {}, "Own vector", std::vector<float>(768, 0.5f));
    const json answer = search({{"uuid", kVideo}, {"query", "anything"}});
    EXPECT_EQ(answer["strategy"], "drill_down_semantic_search");
    EXPECT_TRUE(answer["results"].empty());
}

// Cosine similarity divides by the vector's length, so a zero vector gives NaN. PostgreSQL orders
// NaN above every other number, so a plain descending sort would put such scenes first and a small
// window would hold nothing else. JSON has no NaN, hence the nulls expected below.
TEST_F(SmartSearch, AZeroVectorRanksLastAndAnOwnVectorCounts) {
    const std::vector<float> zero(768, 0.0f);
    sentence(kVideo, "1", "orchard apples", 0, 1);
    sentence(kVideo, "2", "zero sentence", 5, 6);
    sentence(kVideo, "4", "orchard apples", 15, 16);
    sentence(kVideo, "5", "zero beside a real one", 20, 21);
    const int orchard = scene(kVideo, "scene_o", 0, 1, {"1"}, "Orchard");
    const int zero_scene = scene(kVideo, "scene_z", 5, 6, {"2"}, "Zero");
    // Its own vector is zero although its sentence matches the query exactly: the own one holds.
    const int zero_own = scene(kVideo, "scene_zo", 15, 16, {"4"}, "Own zero", zero);
    // A zero sentence beside a real one: the real one gives the scene's similarity.
    const int mixed = scene(kVideo, "scene_m", 20, 21, {"5", "1"}, "Mixed");
    vectorize(kVideo);
    // Has to follow the vectorizing, which would otherwise give these two sentences ordinary
    // vectors again.
    for (const char* id : {"2", "5"}) {
        sql(fmt::format("UPDATE chunk SET embedding = '{}' WHERE file_uuid = '{}' AND chunk_id = '{}'",
                        db::float32_vector_text(zero), kVideo, id));
    }

    const json answer = search({{"uuid", kVideo}, {"query", "orchard apples"}});
    // Orchard and the mixed scene tie at the top (ties by id, children by start time); the two
    // NaN scenes follow, by id.
    EXPECT_EQ(ids_of(answer, "parent_id"), (std::vector<int>{orchard, mixed, mixed, zero_scene, zero_own}))
        << answer.dump();
    ASSERT_EQ(answer["results"].size(), 5u);
    EXPECT_NEAR(answer["results"][0]["similarity"].get<double>(), 1.0, 1e-5);
    // This row is the zero sentence itself, yet it reports about 1.0: a result carries the
    // similarity of its scene, not one of its own.
    EXPECT_NEAR(answer["results"][2]["similarity"].get<double>(), 1.0, 1e-5);
    EXPECT_EQ(answer["results"][2]["raw_text"], "zero beside a real one");
    EXPECT_TRUE(answer["results"][3]["similarity"].is_null());
    EXPECT_TRUE(answer["results"][4]["similarity"].is_null());

    // The window is taken after the NaN scenes sank: one scene is the best one.
    EXPECT_EQ(ids_of(search({{"uuid", kVideo}, {"query", "orchard apples"}, {"limit", 1}}), "parent_id"),
              (std::vector<int>{orchard}));
}

TEST_F(SmartSearch, FailuresAnswer500WithTheTopLevelMessage) {
    sentence(kVideo, "1", "some words", 0, 1);
    const int scene_id = scene(kVideo, "scene_1", 0, 1, {"1"}, "S");
    vectorize(kVideo);
    // A child row that cannot be read (child_chunks is filled outside the system).
    const std::vector<std::string> unreadable_child = {
        "ALTER TABLE child_chunks ALTER COLUMN speaker_ids DROP NOT NULL",
        fmt::format("INSERT INTO child_chunks (parent_id, start_frame, end_frame, fps, start_time, end_time, raw_text, "
        "speaker_ids) VALUES ({}, 0, 1, 25, 0, 1, 'x', NULL)", scene_id)};
    struct Case {
        const char* what;
        std::string embed_url;  // empty: the stand-in
        std::vector<std::string> sql;  // run first
        std::string error;      // empty: the database's own text, which holds `error_part`
        std::string error_part;
        std::string log_prefix;
    };
    // The order matters: the last case changes the table and leaves its row behind, so any search
    // after it that reaches this scene would fail in the same way. The 512-dimension case gets a
    // valid embedding and fails only when the database compares it with the stored vectors of 768.
    const Case cases[] = {
        {"embedding server down, Ollama form", "http://127.0.0.1:1", {}, "Failed to send embedding request to Ollama",
         "", "Embedding failed: "},
        {"embedding server down, OpenAI form", "http://127.0.0.1:1/x:1143", {}, "Failed to send embedding request",
         "", "Embedding failed: "},
        {"a query vector of another length", llm_->url() + "/dim=512", {}, "", "different vector dimensions",
         "DB search failed: "},
        {"a child row that cannot be read", "", unreadable_child, "", "", "Fetching children failed: "},
    };
    for (const auto& c : cases) {
        for (const auto& statement : c.sql) sql(statement);
        // Created anew for each case and after the setup statements, so the count of exactly one
        // line covers this request alone.
        t::LogCapture log;
        const auto reply = post({{"uuid", kVideo}, {"query", "some words"}}, c.embed_url);
        EXPECT_EQ(reply.status, 500u) << c.what;
        const json body = json::parse(reply.body);
        ASSERT_EQ(body.size(), 1u) << c.what;
        const std::string error = body["error"].get<std::string>();
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.what;
        }
        // An empty error_part is found at position 0, so this check passes by itself for the cases
        // that give the full text or, like the last one, leave the wording open.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(log.count_starting_with(c.log_prefix), 1) << c.what;
        bool logged = false;
        // The answer's text leads the log line, which keeps the causes the answer leaves out.
        for (const auto& e : log.entries()) {
            // rfind with start position 0 can match only at the beginning, which makes it a prefix
            // test. The line may go on after the answer's text, but it has to be logged at error
            // level.
            logged |= e.level == spdlog::level::err && e.message.rfind(c.log_prefix + error, 0) == 0;
        }
        EXPECT_TRUE(logged) << c.what << ": the log line carries the answer's text";
    }
}

// Embedding is model time that anyone may spend here without a key: a query longer than the
// cap (2,000 characters, not bytes) is refused before the embedding server is asked.
TEST_F(SmartSearch, AQueryLongerThanTheCapNeverReachesTheModel) {
    const std::string tag = t::unique_name("cap");
    auto repeated = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* what;
        std::string query;
        unsigned status;
    };
    // The first query is 4,000 bytes but exactly 2,000 characters and must pass, which a byte
    // count would refuse. One more character tips it over. No scenes are stored, so the accepted
    // query simply gets an empty 200 answer.
    const Case kCases[] = {
        {"2,000 characters of two bytes each", repeated("\xc3\xa9", 2000), 200u},
        {"2,001 characters", repeated("\xc3\xa9", 2000) + "a", 400u},
        {"a megabyte", std::string(1 << 20, 'q'), 400u},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto reply = post({{"uuid", kVideo}, {"query", c.query}}, llm_->url() + "/" + tag);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        if (c.status == 400u) {
            EXPECT_EQ(reply.body, R"({"error":"query is longer than 2000 characters"})");
        }
    }
    // Three requests were sent and one entry is expected. This proves the refusal comes before the
    // embedding call, which the status codes alone would not show.
    EXPECT_EQ(t::requests_matching(llm_->log_path(), tag).size(), 1u)
        << "only the query within the cap may reach the embedding server";
}

// Uses the server directly, since post always declares JSON. A wrong content type gives 415, while
// JSON that does not fit the request gives 422; a negative page size belongs to the second kind
// because the field is unsigned, so it never gets to the rule that raises 0 to 1.
TEST_F(SmartSearch, BadBodiesAreRefusedBeforeTheHandler) {
    struct Case {
        const char* what;
        std::string content_type, body;
        unsigned status;
    };
    const Case cases[] = {
        {"no JSON content type", "text/plain", R"({"uuid":"a","query":"b"})", 415},
        {"query missing", "application/json", R"({"uuid":"a"})", 422},
        {"negative page size", "application/json", R"({"uuid":"a","query":"b","page_size":-1})", 422},
    };
    for (const auto& c : cases) {
        const auto reply = server_->request("POST", "/api/v1/search/smart", {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    }
}

}  // namespace
