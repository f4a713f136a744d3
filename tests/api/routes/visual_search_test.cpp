// The five visual-chunk search endpoints through the real router: records and their refusals,
// replies, the criteria search's cache key and cache use (MongoDB stand-in), and failures with
// their log lines (PostgreSQL on a schema of the test's own, and a PostgreSQL that is down).
// test-labels: search

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "api/routes/visual_search.hpp"
#include "api/server/app_state.hpp"
#include "core/cache/keys.hpp"
#include "core/cache/mongo_cache.hpp"
#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/json/record.hpp"
#include "support/log_capture.hpp"
#include "support/mongo_standin.hpp"
#include "support/test_env.hpp"
#include "support/test_server.hpp"

namespace api = quorvane::api;
namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
namespace vcs = quorvane::api::routes::visual_chunk_search;
using nlohmann::json;
using quorvane::core::cache::MongoCache;
using quorvane::core::chunk::Chunk;
using quorvane::core::chunk::ChunkRule;
using quorvane::core::chunk::ChunkType;
using quorvane::testing::HttpReply;
using quorvane::testing::LogCapture;

namespace {

// Sent with the JSON posts. The endpoints insist on this content type; a request without it is
// refused with 415.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// Routes under /t/ reach the test's schema and count the stores they open (one per fetch for
// the criteria search); routes under /down/ reach a PostgreSQL that is not there.
class VisualSearchEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        schema_ = std::make_unique<quorvane::testing::TestSchema>();
        // This connection writes the test's rows directly. It does not go through the counting
        // opener, so opens_ reflects requests alone.
        store_ = quorvane::core::db::PostgresDb::open(url, schema_->name());
        // The state has a working MongoDB cache but no PostgreSQL store. The extra routes bring
        // their own openers, while the server's built-in routes find no store here, which one test
        // relies on.
        auto state = std::make_shared<server::AppState>(server::AppState{
            nullptr, nullptr, server::kEmbeddingModel,
            MongoCache::init(mongo_.url(5000), quorvane::core::cache::CacheSettings{}),
            quorvane::core::cache::RedisCache(), server::ApiState{}, server::StoreOpener{},
            server::RedisOpener{}, nullptr});
        state_ = state;
        const std::string schema = schema_->name();
        auto opens = opens_;
        // Captures by value because the handlers call it long after SetUp has returned. The
        // counter is shared with the fixture through the copied pointer, so a test can read what
        // the handlers added.
        auto own = [url, schema, opens]() -> std::shared_ptr<quorvane::core::db::PostgresDb> {
            ++*opens;
            return quorvane::core::db::PostgresDb::open(url, schema);
        };
        auto down = []() -> std::shared_ptr<quorvane::core::db::PostgresDb> {
            // Nothing is expected to listen on port 1 of the local machine, so opening fails
            // there; the timeout bounds the wait if the connection attempt is not refused at once.
            return quorvane::core::db::PostgresDb::open("postgresql://127.0.0.1:1/quorvane?connect_timeout=5");
        };
        // Both sets have the same handlers and, through the state, the same cache. A result cached
        // by a request under /t/ can therefore answer the same criteria under /down/.
        api::http::RouteSet extra = routes::visual_search::visual_search_routes(own, "/t/search/visual");
        for (auto& r : routes::visual_search::visual_search_routes(down, "/down/search/visual")) extra.push_back(std::move(r));
        quorvane::testing::TestServer::Options options;
        options.state = state_;
        options.extra_public = std::move(extra);
        server_ = std::make_unique<quorvane::testing::TestServer>(std::move(options));
    }

    HttpReply post(const std::string& path, const std::string& body) const {
        return server_->request("POST", path, kJson, body);
    }

    void store(const std::string& uuid, const std::string& chunk_id, std::int64_t start, json content,
               std::optional<json> visual_stats = std::nullopt) const {
        // A registered video: its chunks are written only while its row exists.
        quorvane::core::db::exec(store_->pool(),
                                 "INSERT INTO videos (file_uuid, file_path, file_name, duration) "
                                 "VALUES ($1, '/v.mp4', 'v.mp4', 1.0) ON CONFLICT DO NOTHING",
                                 quorvane::core::db::Params().add(uuid));
        // Spans are one second long, 25 frames at 25 fps. Tests that store two chunks start them
        // at 0 and 25, which fixes the order in which they come back.
        Chunk c = Chunk::create(3, uuid, chunk_id, ChunkType::visual, ChunkRule::rule2, start, start + 25,
                                std::move(content), 25.0);
        c.visual_stats = std::move(visual_stats);
        store_->store_chunk(c);
    }

    // Keeps the reply's order, so a comparison covers sorting too. A 500 reply has an empty body,
    // on which the parse throws and fails the test.
    std::vector<std::string> chunk_ids(const HttpReply& reply) const {
        std::vector<std::string> out;
        // Copies the array out of the parsed reply. Looping over at("chunks") of the temporary
        // directly could leave the loop with a reference into a destroyed document.
        const json chunks = json::parse(reply.body).at("chunks");
        for (const auto& c : chunks) out.push_back(c.at("chunk_id").get<std::string>());
        return out;
    }

    quorvane::testing::MongoStandIn mongo_;
    std::unique_ptr<quorvane::testing::TestSchema> schema_;
    std::shared_ptr<quorvane::core::db::PostgresDb> store_;
    std::shared_ptr<const server::AppState> state_;
    // Atomic because handlers may count on a server thread while the test reads, and shared
    // because the opener keeps its own pointer to it.
    std::shared_ptr<std::atomic<int>> opens_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<quorvane::testing::TestServer> server_;
};

const json kFace = json::array({json{{"class_name", "face"}, {"confidence", 0.9}}});

// Two chunks are made to differ in each searched respect. v1 has the key-frame face, the counts
// and density 0.4; v2 has no counts and density 0.1. A minimum of 0.2 thus picks v1 and a maximum
// of 0.2 picks v2, while an empty combination and empty criteria return both. In v1 the face count
// stands twice, directly for the class search and under object_counts for the combination search.
TEST_F(VisualSearchEndpoints, EachEndpointAnswersItsRecord) {
    store("vid", "v1", 0, {{"keyframe_objects", kFace}, {"metadata", {{"spatial_density", 0.4}, {"object_count", 2}}}},
          json{{"face", 2}, {"object_counts", {{"face", 2}}}});
    store("vid", "v2", 25, {{"metadata", {{"spatial_density", 0.1}, {"object_count", 1}}}});

    auto by_class = post("/t/search/visual/class", R"({"uuid":"vid","object_class":"face","min_count":1})");
    EXPECT_EQ(by_class.status, 200u);
    EXPECT_EQ(by_class.header("content-type"), "application/json");
    const json reply = json::parse(by_class.body);
    EXPECT_EQ(reply.at("total"), 1);
    // The chunk in its seventeen-member form, carrying its own content.
    Chunk expected = Chunk::create(3, "vid", "v1", ChunkType::visual, ChunkRule::rule2, 0, 25,
                                   {{"keyframe_objects", kFace},
                                    {"metadata", {{"spatial_density", 0.4}, {"object_count", 2}}}},
                                   25.0);
    expected.visual_stats = json{{"face", 2}, {"object_counts", {{"face", 2}}}};
    // Compares the raw text and not parsed JSON, so the order of the members is part of the
    // expectation as well as their values.
    EXPECT_EQ(by_class.body, R"({"chunks":[)" + quorvane::core::json::to_string(expected) + R"(],"total":1})");

    EXPECT_EQ(chunk_ids(post("/t/search/visual/density", R"({"uuid":"vid","min_density":0.2})")),
              std::vector<std::string>{"v1"});
    EXPECT_EQ(chunk_ids(post("/t/search/visual/density", R"({"uuid":"vid","min_density":0.0,"max_density":0.2})")),
              std::vector<std::string>{"v2"});
    EXPECT_EQ(chunk_ids(post("/t/search/visual/combination", R"({"uuid":"vid","combination":[["face",2]]})")),
              std::vector<std::string>{"v1"});
    EXPECT_EQ(chunk_ids(post("/t/search/visual/combination", R"({"uuid":"vid","combination":[]})")),
              (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(chunk_ids(post("/t/search/visual", R"({"uuid":"vid","criteria":{"required_classes":[],"class_counts":{}}})")),
              (std::vector<std::string>{"v1", "v2"}));

    auto stats = post("/t/search/visual/stats", R"({"uuid":"vid"})");
    EXPECT_EQ(stats.status, 200u);
    const json s = json::parse(stats.body);
    // rfind with position 0 can match at the very start alone, so this is a prefix test. It has to
    // use the raw text, since parsing into nlohmann::json sorts the keys and would hide that uuid
    // comes before stats.
    EXPECT_EQ(stats.body.rfind(R"({"uuid":"vid","stats":{)", 0), 0u) << stats.body;
    EXPECT_EQ(s.at("stats").size(), 6u);
    EXPECT_EQ(s.at("stats").at("total_chunks"), 2);
    // v1 reports 2 objects and v2 reports 1, together 3.
    EXPECT_EQ(s.at("stats").at("total_objects"), 3);

    // An unknown UUID: empty answers and zero statistics.
    EXPECT_EQ(post("/t/search/visual/class", R"({"uuid":"","object_class":"face"})").body, R"({"chunks":[],"total":0})");
    // Parsed on both sides, so the order of the statistics does not matter here, just their names
    // and values.
    EXPECT_EQ(json::parse(post("/t/search/visual/stats", R"({"uuid":"nobody"})").body),
              json::parse(R"({"uuid":"nobody","stats":{"total_chunks":0,"avg_confidence":0.0,"min_confidence":0.0,)"
                          R"("max_confidence":0.0,"total_objects":0,"avg_density":0.0}})"));
}

// Checks the server's built-in routes, whose store comes from the state and not from an opener of
// the test. A second server gets a state with a store, while the fixture's server keeps one
// without, so both outcomes can be seen in one test.
TEST_F(VisualSearchEndpoints, TheServersRoutesArePublicAndReadTheServersPooledStore) {
    // The route table's own handlers, with no key (the key layer refuses every key here), on
    // the state's store: an unknown video answers nothing, a video of that store its chunk.
    store("vid-pooled", "v1", 0, {{"keyframe_objects", kFace}, {"metadata", {{"spatial_density", 0.4}}}},
          json{{"face", 1}, {"object_counts", {{"face", 1}}}});
    // A copy, because state_ is shared with the fixture's server and must stay without a store for
    // the last request of this test.
    auto pooled = std::make_shared<server::AppState>(*state_);
    pooled->db = store_;
    quorvane::testing::TestServer::Options options;
    options.state = pooled;
    quorvane::testing::TestServer web(std::move(options));
    auto send = [&](const std::string& path, const std::string& body) {
        return web.request("POST", path, kJson, body);
    };
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/v1/search/visual", R"({"uuid":"qv-nobody","criteria":{"required_classes":[],"class_counts":{}}})"},
             {"/api/v1/search/visual/class", R"({"uuid":"qv-nobody","object_class":"face"})"},
             {"/api/v1/search/visual/density", R"({"uuid":"qv-nobody","min_density":0})"},
             {"/api/v1/search/visual/combination", R"({"uuid":"qv-nobody","combination":[]})"}}) {
        auto reply = send(path, body);
        EXPECT_EQ(reply.status, 200u) << path;
        EXPECT_EQ(reply.body, R"({"chunks":[],"total":0})") << path;
    }
    EXPECT_EQ(send("/api/v1/search/visual/stats", R"({"uuid":"qv-nobody"})").status, 200u);
    const auto found = send("/api/v1/search/visual/class", R"({"uuid":"vid-pooled","object_class":"face"})");
    // The empty replies above could also come from a store with the wrong schema. Finding the row
    // written through store_ proves that the routes read exactly that store.
    EXPECT_EQ(chunk_ids(found), std::vector<std::string>{"v1"}) << found.body;
    EXPECT_EQ(json::parse(send("/api/v1/search/visual/stats", R"({"uuid":"vid-pooled"})").body)["stats"]["total_chunks"],
              1);

    // A state without a store answers as a store that cannot be reached: a bare 500.
    auto reply = post("/api/v1/search/visual/class", R"({"uuid":"vid-pooled","object_class":"face"})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "");
}

// The status tells how far a body got: 415 without the content type, 400 for text that is not
// JSON, 422 for JSON that does not fit the request record. The array form needs a value in each
// position, so ["u","face",null] is refused although the object form may leave out both counts.
TEST_F(VisualSearchEndpoints, BodiesThatDoNotFitAreRefusedBeforeTheHandler) {
    struct Case {
        const char* path;
        const char* body;
        unsigned status;
        // Only a part of the message is compared. In the stats case the trailing " at" matters: it
        // pins the singular "1 element", which a plural would not match.
        const char* fragment;
    };
    const Case cases[] = {
        {"/t/search/visual/density", R"({"uuid":"u"})", 422, "missing field `min_density`"},
        {"/t/search/visual", R"({"uuid":"u","criteria":{"class_counts":{}}})", 422, "missing field `required_classes`"},
        {"/t/search/visual", R"({"uuid":"u","criteria":{"required_classes":[]}})", 422, "missing field `class_counts`"},
        {"/t/search/visual", R"({"uuid":"u"})", 422, "missing field `criteria`"},
        {"/t/search/visual", R"(["u"])", 422, "expected struct VisualChunkSearchRequest with 2 elements"},
        {"/t/search/visual/stats", "[]", 422, "expected struct VisualChunkStatsRequest with 1 element at"},
        {"/t/search/visual/class", R"(["u","face",null])", 422,
         "expected struct VisualChunkSearchByClassRequest with 4 elements"},
        {"/t/search/visual/class", R"({"uuid":"u","object_class":"face","min_count":-1})", 422, "min_count"},
        {"/t/search/visual/density", R"(["u"])", 422, "expected struct VisualChunkSearchByDensityRequest with 3 elements"},
        {"/t/search/visual/combination", R"(["u"])", 422,
         "expected struct VisualChunkSearchByCombinationRequest with 2 elements"},
        {"/t/search/visual/combination", R"({"uuid":"u","combination":[["face"]]})", 422, "combination"},
        {"/t/search/visual/stats", R"({"uuid":)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << c.path << " " << c.body << ": " << reply.body;
    }
    auto no_type = server_->request("POST", "/t/search/visual/stats", {}, R"({"uuid":"u"})");
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    // The opener counts on entry, so zero means that no handler even tried to reach PostgreSQL for
    // these bodies.
    EXPECT_EQ(opens_->load(), 0) << "no refused body reached a store";
}

// An independent digest for checking the hash under test. The result has 64 digits, two for each
// byte.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // The high half of the byte comes first: 0xAF gives 10 and 15, hence "af".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Pins the exact text that is hashed. The input has its members shuffled, and the text still lists
// them in record order, writes absent ones as null, sorts the classes so that face precedes
// person, and turns 2 into 2.0. The minimum of 0.7 passes through a float and appears as
// 0.699999988079071. A change in any of this gives other cache keys, so existing entries would no
// longer be found.
TEST(VisualSearchHash, IsTheDigestOfTheCompactUuidAndCriteria) {
    auto criteria = quorvane::core::json::from_string<vcs::VisualChunkSearchCriteria>(
        R"({"time_range":[1.5,2],"class_counts":{"person":[0,4294967295],"face":[1,2]},"required_classes":["face"],)"
        R"("min_avg_confidence":0.7})");
    const std::string text =
        R"({"uuid":"vid","criteria":{"min_avg_confidence":0.699999988079071,"min_frames_with_objects":null,)"
        R"("min_unique_classes":null,"required_classes":["face"],"class_counts":{"face":[1,2],)"
        R"("person":[0,4294967295]},"time_range":[1.5,2.0]}})";
    // The key uses the first 16 hex digits, which are 8 of the digest's 32 bytes.
    EXPECT_EQ(routes::visual_search::generate_visual_search_hash("vid", criteria), sha256_hex(text).substr(0, 16));
}

// The key is computed from the parsed criteria and not from the body, so spelling differences
// disappear before hashing. In the array form, for example, the nulls equal the members the object
// form leaves out. Each pair has its own uuid, which keeps one case from hitting the entry of
// another.
TEST_F(VisualSearchEndpoints, EqualCriteriaShareOneCacheEntry) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"member order", R"({"uuid":"a","criteria":{"required_classes":["face"],"class_counts":{},"min_unique_classes":1}})",
         R"({"criteria":{"min_unique_classes":1,"class_counts":{},"required_classes":["face"]},"uuid":"a"})"},
        {"unknown members", R"({"uuid":"b","criteria":{"required_classes":[],"class_counts":{}}})",
         R"({"uuid":"b","page":3,"criteria":{"required_classes":[],"class_counts":{},"colour":"red"}})"},
        {"null versus absent", R"({"uuid":"c","criteria":{"required_classes":[],"class_counts":{},"time_range":null}})",
         R"({"uuid":"c","criteria":{"required_classes":[],"class_counts":{},"min_avg_confidence":null}})"},
        {"class_counts order", R"({"uuid":"d","criteria":{"required_classes":[],"class_counts":{"a":[0,9],"b":[0,9],"c":[0,9]}}})",
         R"({"uuid":"d","criteria":{"required_classes":[],"class_counts":{"c":[0,9],"a":[0,9],"b":[0,9]}}})"},
        {"the array form", R"({"uuid":"e","criteria":{"required_classes":[],"class_counts":{},"min_avg_confidence":0.25}})",
         R"(["e",[0.25,null,null,[],{}, null]])"},
    };
    for (const auto& c : cases) {
        const int before = opens_->load();
        auto first = post("/t/search/visual", c.first);
        auto second = post("/t/search/visual", c.second);
        EXPECT_EQ(first.status, 200u) << c.name;
        EXPECT_EQ(second.status, 200u) << c.name;
        EXPECT_EQ(second.body, first.body) << c.name;
        // The first request misses and opens the store once, the second is answered from the
        // cache. If the two bodies hashed differently, the difference would be 2.
        EXPECT_EQ(opens_->load() - before, 1) << c.name << ": the second request is a cache hit";
    }
    // Stored under "search:visual:{uuid}:{hash}" in the category "visual_search".
    const auto criteria = quorvane::core::json::from_string<vcs::VisualChunkSearchCriteria>(
        R"({"required_classes":["face"],"class_counts":{},"min_unique_classes":1})");
    const std::string key = quorvane::core::cache::keys::visual_search("a", routes::visual_search::generate_visual_search_hash("a", criteria));
    bool stored = false;
    for (const auto& command : mongo_.commands()) {
        const std::string text = command.dump();
        stored |= text.find(key) != std::string::npos && text.find("visual_search") != std::string::npos;
    }
    EXPECT_TRUE(stored) << "no write of " << key;
}

// Follows one entry through its life: written on a miss, served while the rows change, made
// unreadable, and replaced. The count of opened stores shows at each step whether PostgreSQL was
// asked.
TEST_F(VisualSearchEndpoints, ACachedListIsServedUntilItExpiresOrNoLongerDecodes) {
    const std::string body = R"({"uuid":"vid","criteria":{"required_classes":[],"class_counts":{}}})";
    store("vid", "v1", 0, json::object());
    EXPECT_EQ(chunk_ids(post("/t/search/visual", body)), std::vector<std::string>{"v1"});
    // Within the time to live the first answer stands, although the chunks changed.
    store("vid", "v2", 25, json::object());
    // v2 is in the table by now, so a list with v1 alone can come from the cache and nowhere else.
    EXPECT_EQ(chunk_ids(post("/t/search/visual", body)), std::vector<std::string>{"v1"});
    EXPECT_EQ(opens_->load(), 1);

    // An entry that no longer reads as chunks is a miss, answered from PostgreSQL and rewritten.
    const auto criteria =
        quorvane::core::json::from_string<vcs::VisualChunkSearchCriteria>(R"({"required_classes":[],"class_counts":{}})");
    // Built with the same two functions as the real key, because the overwrite below has to hit
    // exactly the entry the handler will read.
    const std::string key =
        quorvane::core::cache::keys::visual_search("vid", routes::visual_search::generate_visual_search_hash("vid", criteria));
    // The value is valid JSON and is found under its key, but "chunks" is a string. That tests the
    // decoding step and not a failed read, which the handler treats quite differently: a failed
    // read ends in a 500.
    state_->mongo_cache.set(key, json{{"chunks", "not a list"}}, 300, "visual_search");
    LogCapture log;
    auto reply = post("/t/search/visual", body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(chunk_ids(reply), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(opens_->load(), 2);
    // An undecodable entry counts as a miss and not as a failure, so the handler's failure line
    // must not appear.
    EXPECT_EQ(log.count_starting_with("Visual chunk search failed"), 0);
    EXPECT_EQ(chunk_ids(post("/t/search/visual", body)), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(opens_->load(), 2) << "the rewritten entry is a hit";
}

// The row names no fps, so that column stays NULL and loading the chunks throws, which affects the
// four searches. The statistics do not depend on fps, so the fractional object_count is there to
// make them fail as well.
TEST_F(VisualSearchEndpoints, FailingQueriesAnswer500WithTheirLogLine) {
    // A visual row without fps fails every load; an object_count of 2.5 fails the statistics.
    schema_->exec("INSERT INTO chunk (file_id, file_uuid, chunk_id, chunk_type, start_frame, end_frame, content) "
                  "VALUES (3, 'vid', 'broken', 'visual', 0, 25, '{\"metadata\": {\"object_count\": 2.5}}')");
    struct Case {
        const char* path;
        const char* body;
        const char* log;
    };
    const Case cases[] = {
        {"/t/search/visual", R"({"uuid":"vid","criteria":{"required_classes":[],"class_counts":{}}})",
         "Visual chunk search failed: Visual search failed: "},
        {"/t/search/visual/class", R"({"uuid":"vid","object_class":"face"})", "Visual chunk search by class failed: "},
        {"/t/search/visual/density", R"({"uuid":"vid","min_density":0})", "Visual chunk search by density failed: "},
        {"/t/search/visual/combination", R"({"uuid":"vid","combination":[]})",
         "Visual chunk search by combination failed: "},
        {"/t/search/visual/stats", R"({"uuid":"vid"})", "Get visual chunk stats failed: "},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the counts below cover a single request.
        LogCapture log;
        auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, 500u) << c.path;
        EXPECT_EQ(reply.body, "") << c.path;
        EXPECT_EQ(log.count_starting_with(c.log), 1) << c.path;
        int errors = 0;
        for (const auto& e : log.entries()) errors += e.level == spdlog::level::err;
        // The check above finds the expected line by its start; this one counts error entries
        // whatever their text, so a second report of the same failure from another layer would
        // show up.
        EXPECT_EQ(errors, 1) << c.path << ": one log line, the handler's own";
    }
}

// Separates two kinds of failure. When the store cannot be opened, four endpoints answer a silent
// 500, unlike a failing query, which they log. The criteria search does log it, with "PG init
// failed", because opening the store is part of its own work after a cache miss.
TEST_F(VisualSearchEndpoints, WithPostgresDownOnlyACachedCriteriaSearchAnswers) {
    struct Case {
        const char* path;
        const char* body;
    };
    const Case uncached[] = {
        {"/down/search/visual/class", R"({"uuid":"vid","object_class":"face"})"},
        {"/down/search/visual/density", R"({"uuid":"vid","min_density":0})"},
        {"/down/search/visual/combination", R"({"uuid":"vid","combination":[]})"},
        {"/down/search/visual/stats", R"({"uuid":"vid"})"},
    };
    for (const auto& c : uncached) {
        LogCapture log;
        auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, 500u) << c.path;
        EXPECT_EQ(reply.body, "") << c.path;
        int errors = 0;
        // Counts from warning level upwards, so a failure reported as a mere warning would be
        // noticed too.
        for (const auto& e : log.entries()) errors += e.level >= spdlog::level::warn;
        EXPECT_EQ(errors, 0) << c.path << " logs nothing";
    }

    const std::string body = R"({"uuid":"vid","criteria":{"required_classes":[],"class_counts":{}}})";
    {
        // The block ends this capture before the requests that are meant to succeed.
        LogCapture log;
        auto reply = post("/down/search/visual", body);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(log.count_starting_with("Visual chunk search failed: PG init failed: "), 1);
    }
    // Once the same criteria are cached (by a search that reached PostgreSQL), the cache answers.
    store("vid", "v1", 0, json::object());
    auto fresh = post("/t/search/visual", body);
    // Without a successful first search there is no cache entry, and the request below would fail
    // for a reason that has nothing to do with the cache.
    ASSERT_EQ(fresh.status, 200u);
    // The store behind this route is still down. The request succeeds because the cache key
    // consists of uuid and criteria and does not depend on the route that filled it.
    auto cached = post("/down/search/visual", body);
    EXPECT_EQ(cached.status, 200u);
    EXPECT_EQ(cached.body, fresh.body);
}

// The cache is read before PostgreSQL, and an error there ends the criteria search with a 500
// instead of falling back to a query. The density search does not use the cache and keeps working.
TEST_F(VisualSearchEndpoints, AMongoFailureFailsTheCriteriaSearchOnly) {
    store("vid", "v1", 0, {{"metadata", {{"spatial_density", 0.4}}}});
    // Stopped after SetUp, so the state was built with a cache that could be reached and loses it
    // before the first request.
    mongo_.stop();
    LogCapture log;
    auto reply = post("/t/search/visual", R"({"uuid":"vid","criteria":{"required_classes":[],"class_counts":{}}})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(log.count_starting_with("Visual chunk search failed: "), 1);
    EXPECT_EQ(opens_->load(), 0) << "a failed cache read runs no query";
    EXPECT_EQ(post("/t/search/visual/density", R"({"uuid":"vid","min_density":0})").status, 200u);
}

}  // namespace
