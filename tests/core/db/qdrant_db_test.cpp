// test-labels: qdrant
#include "core/db/qdrant_db.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash/siphash.hpp"
#include "core/http/client.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"

namespace {

using quorvane::Error;
using quorvane::core::db::QdrantDb;
using quorvane::core::db::QdrantSettings;
using quorvane::core::db::VectorPayload;
using quorvane::testing::requests_matching;
using quorvane::testing::ScopedEnv;
using quorvane::testing::StandinServer;
using quorvane::testing::unique_name;
using quorvane::testing::what_of;
namespace http = quorvane::core::http;

std::filesystem::path standin_script() {
    return quorvane::testing::source_dir() / "tests/standins/qdrant/qdrant_standin.py";
}

// A private stand-in per test, and a client whose main collection is unique to the test.
class QdrantTest : public ::testing::Test {
protected:
    explicit QdrantTest(std::vector<std::string> args = {}) : server_(standin_script(), args) {}

    QdrantSettings settings(std::optional<std::string> key = std::nullopt) const {
        return QdrantSettings{server_.url(), std::move(key), main_};
    }
    std::vector<nlohmann::json> requests(const std::string& needle) const {
        return requests_matching(server_.log_path(), needle);
    }
    // Points in a collection, as the server counts them.
    int points_count(const std::string& collection) const {
        http::Client client;
        auto r = client.get(server_.url() + "/collections/" + collection);
        EXPECT_TRUE(r.is_success()) << r.body;
        return nlohmann::json::parse(r.body)["result"]["points_count"].get<int>();
    }

    StandinServer server_;
    std::string main_ = unique_name("main");
};

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash24) {
    // Key 00..0f, messages 00, 00..07 and 00..0e of the SipHash paper's vector table.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string msg;
    for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
    auto sip24 = [&](std::string_view m) { return quorvane::core::hash::siphash<2, 4>(k0, k1, m); };
    EXPECT_EQ(sip24(msg.substr(0, 0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(sip24(msg.substr(0, 8)), 0x93f5f5799a932462ULL);
    EXPECT_EQ(sip24(msg), 0xa129ca6149be45e5ULL);
}

TEST(ChunkPointId, IsSipHash13OfUuidUnderscoreChunkIdAndFF) {
    // Expected values from an independent implementation; the cases cover keys shorter than a
    // block, exactly one and five blocks long (the 0xFF included), and non-ASCII text.
    struct Case {
        std::string uuid, chunk_id;
        std::uint64_t id;
    };
    const Case cases[] = {
        {"", "", 4220195596301086112ULL},
        {"a", "b", 17241459119837721438ULL},
        {"123456", "", 7305459244900835240ULL},
        {"0a1b2c3d-0000-4000-8000-00000000abcd", "12", 8111686676872339409ULL},
        {"vid", "sentence_0007", 15190050389384936749ULL},
        {"视频", "块-1", 17355891543518780000ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QdrantDb::chunk_point_id(c.uuid, c.chunk_id), c.id)
            << "uuid=" << c.uuid << " chunk_id=" << c.chunk_id;
    }
    // The separator matters: ("ab", "c") and ("a", "bc") are different chunks.
    EXPECT_NE(QdrantDb::chunk_point_id("ab", "c"), QdrantDb::chunk_point_id("a", "bc"));
}

TEST(QdrantSettingsTest, ReadsTheEnvironmentAtEachConstruction) {
    {
        ScopedEnv url("QDRANT_URL", std::nullopt), key("QDRANT_API_KEY", std::nullopt),
            coll("QDRANT_COLLECTION", std::nullopt);
        QdrantDb db;
        EXPECT_EQ(db.base_url(), "http://localhost:6333");
        EXPECT_EQ(db.collection_name(), "quorvane_rule1");
        EXPECT_FALSE(QdrantSettings::from_env().api_key) << "no built-in API key";
    }
    {
        ScopedEnv url("QDRANT_URL", "http://127.0.0.1:1/"), key("QDRANT_API_KEY", ""),
            coll("QDRANT_COLLECTION", "first");
        QdrantDb first;
        setenv("QDRANT_COLLECTION", "second", 1);
        QdrantDb second;
        EXPECT_EQ(first.collection_name(), "first");
        EXPECT_EQ(second.collection_name(), "second");
        EXPECT_EQ(second.base_url(), "http://127.0.0.1:1/");
        auto s = QdrantSettings::from_env();
        ASSERT_TRUE(s.api_key) << "an empty key is still a key";
        EXPECT_EQ(*s.api_key, "");
    }
    {
        ScopedEnv url("QDRANT_URL", std::string("\xff\xfe")),
            key("QDRANT_API_KEY", std::string("\xc3")), coll("QDRANT_COLLECTION", "");
        auto s = QdrantSettings::from_env();
        EXPECT_EQ(s.base_url, "http://localhost:6333") << "invalid UTF-8 gives the default";
        EXPECT_FALSE(s.api_key);
        EXPECT_EQ(s.collection_name, "");
    }
}

TEST_F(QdrantTest, InitCollectionCreatesAMissingCollectionOnceWithTheExactBody) {
    QdrantDb db(settings());
    db.init_collection(768);
    db.init_collection(768);

    auto log = requests("/collections/" + main_);
    ASSERT_EQ(log.size(), 3u) << "GET, PUT, then only GET";
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/collections/" + main_);
    EXPECT_EQ(log[0]["status"], 404);
    EXPECT_EQ(log[1]["method"], "PUT");
    EXPECT_EQ(log[1]["path"], "/collections/" + main_);
    EXPECT_EQ(log[1]["body"], R"({"vectors":{"size":768,"distance":"Cosine"}})");
    EXPECT_EQ(log[1]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[2]["method"], "GET");
    EXPECT_EQ(log[2]["status"], 200);
}

TEST_F(QdrantTest, EnsureCollectionLeavesAnExistingCollectionOfAnotherDimensionAlone) {
    QdrantDb db(settings());
    const std::string face = unique_name("face");
    db.ensure_collection(face, 512);
    db.ensure_collection(face, 192);  // exists: the check succeeds, nothing is sent

    auto log = requests("/collections/" + face);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["json"]["vectors"]["size"], 512);
    EXPECT_EQ(log[2]["method"], "GET");
    http::Client client;
    auto info = nlohmann::json::parse(client.get(server_.url() + "/collections/" + face).body);
    EXPECT_EQ(info["result"]["config"]["params"]["vectors"]["size"], 512);
}

TEST_F(QdrantTest, RefusedCreationIsAnError) {
    QdrantDb db(settings());
    // The server refuses a collection of dimension 0 with 400.
    std::string init = what_of([&] { db.init_collection(0); });
    EXPECT_EQ(init.rfind("Failed to create Qdrant collection: Qdrant answered 400 Bad Request: ", 0),
              0u)
        << init;
    const std::string other = unique_name("other");
    std::string ensure = what_of([&] { db.ensure_collection(other, 0); });
    EXPECT_EQ(ensure.rfind("Failed to create Qdrant collection: " + other +
                               ": Qdrant answered 400 Bad Request: ",
                           0),
              0u)
        << ensure;
    EXPECT_NE(ensure.find("positive"), std::string::npos) << "the server's reason is kept";
}

// The collection check fails (503) on this server, so every call goes on to the creation.
class QdrantCheckFailsTest : public QdrantTest {
protected:
    QdrantCheckFailsTest() : QdrantTest({"--fail", "GET", "^/collections/[^/]+$", "503"}) {}
};

TEST_F(QdrantCheckFailsTest, AlreadyExistsAnswerToTheCreationIsSuccess) {
    QdrantDb db(settings());
    db.init_collection(768);  // created
    db.init_collection(768);  // 409 "already exists": still success
    const std::string face = unique_name("face");
    db.ensure_collection(face, 512);
    db.ensure_collection(face, 512);

    auto log = requests("/collections/" + main_);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1]["status"], 200);
    EXPECT_EQ(log[3]["status"], 409);
}

// A creation answer that says "already exists" is success only as a refusal of the request.
TEST(QdrantAlreadyExists, CountsOnlyWith409OrA400) {
    struct Case {
        const char* status;
        bool success;
    };
    const Case cases[] = {{"409", true}, {"400", true}, {"500", false}, {"401", false},
                          {"503", false}};
    for (const auto& c : cases) {
        StandinServer server(standin_script(),
                             {"--fail", "PUT", "^/collections/", c.status, "--fail-text",
                              "Wrong input: Collection `x` already exists!"});
        QdrantDb db(QdrantSettings{server.url(), std::nullopt, "main"});
        std::string what = what_of([&] { db.ensure_collection("faces", 512); });
        if (c.success) {
            EXPECT_EQ(what, "<no error>") << c.status;
        } else {
            EXPECT_EQ(what.rfind("Failed to create Qdrant collection: faces: Qdrant answered " +
                                     std::string(c.status),
                                 0),
                      0u)
                << c.status << ": " << what;
        }
    }
}

TEST(QdrantServerDown, EachOperationFailsWithItsOwnText) {
    const std::string url = "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port());
    QdrantDb db(QdrantSettings{url, std::nullopt, "main"});
    const std::vector<float> v = {0.1f, 0.2f};

    std::string ensure = what_of([&] { db.ensure_collection("faces", 512); });
    EXPECT_EQ(ensure.rfind("Failed to create Qdrant collection: faces: ", 0), 0u) << ensure;

    try {
        db.init_collection(768);
        ADD_FAILURE() << "init_collection succeeded against a closed port";
    } catch (const http::TransportError& e) {
        // The check's own transport error, without the creation's context.
        EXPECT_EQ(std::string(e.what()).find("Failed to create"), std::string::npos) << e.what();
        EXPECT_EQ(e.failure(), http::TransportFailure::Connect);
    }

    std::string upsert = what_of([&] { db.upsert_vector("c1", v, VectorPayload{"u", "c1", "sentence", std::nullopt, 0, 0}); });
    EXPECT_EQ(upsert.rfind("Failed to send upsert request to Qdrant: ", 0), 0u) << upsert;
    std::string to_coll = what_of([&] { db.upsert_vector_to_collection("faces", 1, v); });
    EXPECT_EQ(to_coll.rfind("Failed to send upsert request to Qdrant: ", 0), 0u) << to_coll;

    try {
        db.upsert_face_embedding(1, v, "u", 1, 1);
        ADD_FAILURE() << "upsert_face_embedding succeeded against a closed port";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(std::string(e.what()).find("Qdrant"), std::string::npos) << e.what();
    }
}

TEST(QdrantServerDown, LogsAndErrorsCarryNoCredentialsOfTheUrl) {
    const std::string url = "http://admin:s3cret@127.0.0.1:" +
                            std::to_string(quorvane::testing::unused_port()) + "/?key=k3y&x=";
    quorvane::testing::LogCapture logs;
    QdrantDb db(QdrantSettings{url, std::nullopt, "main"});
    const std::vector<float> v = {0.1f, 0.2f};
    std::vector<std::string> texts = {
        what_of([&] { db.ensure_collection("faces", 512); }),
        what_of([&] { db.upsert_vector("c1", v, VectorPayload{"u", "c1", "sentence", std::nullopt, 0, 0}); }),
        what_of([&] { db.upsert_vector_to_collection("faces", 1, v); }),
    };
    for (const auto& e : logs.entries()) texts.push_back(e.message);
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("admin"), std::string::npos) << text;
        EXPECT_EQ(text.find("k3y"), std::string::npos) << text;
    }
}

TEST_F(QdrantTest, UpsertVectorSendsOnePointWithTheChunkIdAndPayload) {
    QdrantDb db(settings());
    db.init_collection(3);
    const std::vector<float> v = {0.1f, -2.5f, 3.0f};
    db.upsert_vector("12", v, VectorPayload{"vid-a", "12", "sentence", "你好 \"x\"", 1.5, 2.25});
    db.upsert_vector("13", v, VectorPayload{"vid-a", "13", "sentence", std::nullopt, 0, 1});
    db.upsert_vector("14", v, VectorPayload{"vid-a", "14", "sentence", "", 0, 1});

    auto log = requests("/collections/" + main_ + "/points");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[0]["path"], "/collections/" + main_ + "/points?wait=true");
    // Key order of the point and shortest float texts, on the wire.
    const std::string raw = log[0]["body"];
    EXPECT_EQ(raw.rfind("{\"points\":[{\"id\":" + std::to_string(QdrantDb::chunk_point_id("vid-a", "12")) +
                            ",\"vector\":[0.1,-2.5,3.0],\"payload\":{",
                        0),
              0u)
        << raw;
    auto p = log[0]["json"]["points"];
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["payload"], nlohmann::json::parse(R"({"uuid":"vid-a","chunk_id":"12",
        "chunk_type":"sentence","text":"你好 \"x\"","start_time":1.5,"end_time":2.25})"));
    EXPECT_FALSE(log[1]["json"]["points"][0]["payload"].contains("text")) << "no text, no key";
    EXPECT_EQ(log[2]["json"]["points"][0]["payload"]["text"], "") << "empty text is sent";
    for (const auto& entry : log) EXPECT_EQ(entry["status"], 200);
}

TEST_F(QdrantTest, WritingTheSameChunkTwiceReplacesItsPoint) {
    QdrantDb db(settings());
    db.init_collection(2);
    const std::vector<float> v = {1, 0};
    db.upsert_vector("7", v, VectorPayload{"vid", "7", "sentence", "one", 0, 1});
    QdrantDb again(settings());  // another client, as another process would make
    again.upsert_vector("7", v, VectorPayload{"vid", "7", "sentence", "two", 0, 1});
    db.upsert_vector("7", v, VectorPayload{"other-vid", "7", "sentence", "three", 0, 1});
    EXPECT_EQ(points_count(main_), 2) << "same uuid and chunk id share one point";
}

TEST_F(QdrantTest, UpsertToCollectionSendsThePayloadAsGivenOrNone) {
    QdrantDb db(settings());
    const std::string voice = unique_name("voice");
    db.ensure_collection(voice, 2);
    const std::vector<float> v = {0.5f, 0.25f};
    db.upsert_vector_to_collection(voice, 18446744073709551615ULL, v);
    nlohmann::ordered_json payload = {{"speaker", "S1"}, {"n", 3}, {"nested", {{"a", nullptr}}}};
    db.upsert_vector_to_collection(voice, 5, v, payload);

    auto log = requests("/collections/" + voice + "/points");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["body"], R"({"points":[{"id":18446744073709551615,"vector":[0.5,0.25]}]})");
    EXPECT_EQ(log[1]["body"],
              R"({"points":[{"id":5,"vector":[0.5,0.25],"payload":{"speaker":"S1","n":3,"nested":{"a":null}}}]})");
    EXPECT_EQ(points_count(voice), 2);
}

TEST_F(QdrantTest, FaceEmbeddingPayload) {
    QdrantDb db(settings());
    db.init_collection(2);
    const std::vector<float> v = {0.5f, 0.25f};
    db.upsert_face_embedding(static_cast<std::uint64_t>(-3), v, "file-1", -1, 9000000000LL);
    auto log = requests("/collections/" + main_ + "/points");
    ASSERT_EQ(log.size(), 1u);
    auto point = log[0]["json"]["points"][0];
    EXPECT_EQ(point["id"].get<std::uint64_t>(), 18446744073709551613ULL);
    EXPECT_EQ(point["payload"], nlohmann::json::parse(R"({"file_uuid":"file-1","trace_id":-1,
        "frame_number":9000000000,"type":"face_embedding"})"));
}

TEST_F(QdrantTest, DeletePointsByPayloadRemovesThePointsOfThatValueOnly) {
    QdrantDb db(settings());
    const std::string faces = unique_name("faces");
    db.ensure_collection(faces, 2);
    const std::vector<float> v = {0.5f, 0.25f};
    db.upsert_vector_to_collection(faces, 1, v, {{"file_uuid", "gone"}, {"frame", 1}});
    db.upsert_vector_to_collection(faces, 2, v, {{"file_uuid", "gone"}, {"frame", 2}});
    db.upsert_vector_to_collection(faces, 3, v, {{"file_uuid", "stays"}});
    db.upsert_vector_to_collection(faces, 4, v);

    db.delete_points_by_payload(faces, "file_uuid", "gone");
    EXPECT_EQ(points_count(faces), 2);
    auto log = requests("/collections/" + faces + "/points/delete");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/collections/" + faces + "/points/delete?wait=true");
    EXPECT_EQ(log[0]["body"], R"({"filter":{"must":[{"key":"file_uuid","match":{"value":"gone"}}]}})");

    // A collection that was never made holds nothing to delete.
    EXPECT_NO_THROW(db.delete_points_by_payload(unique_name("never"), "file_uuid", "gone"));
}

TEST(QdrantDelete, RefusalAndTransportFailureAreErrors) {
    StandinServer refusing(standin_script(), {"--fail", "POST", "/points/delete$", "500"});
    QdrantDb refused(QdrantSettings{refusing.url(), std::nullopt, "main"});
    const std::string answer = what_of([&] { refused.delete_points_by_payload("main", "uuid", "u"); });
    EXPECT_EQ(answer.rfind("Qdrant delete failed with status 500 Internal Server Error: {", 0), 0u) << answer;
    EXPECT_NE(answer.find("forced failure"), std::string::npos) << "the answer's body follows the status: " << answer;
    const std::string url = "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port());
    QdrantDb down(QdrantSettings{url, std::nullopt, "main"});
    const std::string what = what_of([&] { down.delete_points_by_payload("main", "uuid", "u"); });
    EXPECT_EQ(what.rfind("Failed to send delete request to Qdrant: ", 0), 0u) << what;
}

// Many points go out a request per kMaxPointsPerRequest, in order, each point as a single
// upsert writes it.
TEST_F(QdrantTest, PointsAreWrittenInBatchesInOrderAsSingleUpsertsWriteThem) {
    QdrantDb db(settings());
    const std::string voice = unique_name("voice");
    db.ensure_collection(voice, 2);
    const std::size_t n = 2 * QdrantDb::kMaxPointsPerRequest + 5;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < n; ++i) vectors.push_back({static_cast<float>(i), 0.5f});
    std::vector<quorvane::core::db::QdrantPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<nlohmann::ordered_json> payload;
        if (i % 2 == 0) payload = nlohmann::ordered_json{{"n", i}, {"speaker", "S1"}};
        points.push_back({1000 + i, vectors[i], payload});
    }
    const auto errors = db.upsert_points_each(voice, points);
    ASSERT_EQ(errors.size(), n);
    for (const auto& e : errors) EXPECT_FALSE(e) << *e;

    auto log = requests("/collections/" + voice + "/points");
    ASSERT_EQ(log.size(), 3u);
    std::size_t next = 0;
    for (const auto& entry : log) {
        EXPECT_EQ(entry["method"], "PUT");
        EXPECT_EQ(entry["path"], "/collections/" + voice + "/points?wait=true");
        for (const auto& p : entry["json"]["points"]) {
            EXPECT_EQ(p["id"], 1000 + next);
            ++next;
        }
    }
    EXPECT_EQ(next, n);
    EXPECT_EQ(log[0]["json"]["points"].size(), QdrantDb::kMaxPointsPerRequest);
    const std::string raw = log[2]["body"];
    // The last two points: one without a payload (no key), one with it, in the single form.
    EXPECT_NE(raw.find(R"({"id":1259,"vector":[259.0,0.5]},{"id":1260,"vector":[260.0,0.5],"payload":{"n":260,"speaker":"S1"}}]})"),
              std::string::npos)
        << raw;
    EXPECT_EQ(points_count(voice), static_cast<int>(n));
    EXPECT_TRUE(db.upsert_points_each(voice, {}).empty());
    EXPECT_EQ(requests("/collections/" + voice + "/points").size(), 3u) << "no point, no request";
}

TEST_F(QdrantTest, ABadPointInABatchCostsOnlyItsOwnPoint) {
    QdrantDb db(settings());
    db.init_collection(3);
    const std::vector<float> good = {1, 2, 3};
    const std::vector<float> bad = {1, 2};
    const auto errors = db.upsert_points_each(
        main_, {{1, good, std::nullopt}, {2, bad, std::nullopt}, {3, good, std::nullopt}});
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_FALSE(errors[0]);
    ASSERT_TRUE(errors[1]);
    EXPECT_EQ(errors[1]->rfind("Qdrant upsert failed with status 400 Bad Request: ", 0), 0u) << *errors[1];
    EXPECT_FALSE(errors[2]);
    EXPECT_EQ(points_count(main_), 2);
    // The refused batch, then each point alone.
    auto log = requests("/collections/" + main_ + "/points");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["json"]["points"].size(), 3u);
    EXPECT_EQ(log[0]["status"], 400);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(log[i]["json"]["points"][0]["id"], i);

    // The throwing form stops at the refused request.
    EXPECT_THROW(db.upsert_points(main_, {{4, bad, std::nullopt}}), Error);
}

TEST_F(QdrantTest, DimensionMismatchIsRefusedWithTheServersAnswer) {
    QdrantDb db(settings());
    db.init_collection(768);
    const std::vector<float> v = {1, 2, 3};

    std::string chunk = what_of([&] { db.upsert_vector("1", v, VectorPayload{"u", "1", "sentence", std::nullopt, 0, 0}); });
    EXPECT_EQ(chunk.rfind("Qdrant upsert failed with status 400 Bad Request: {\"status\": {\"error\": "
                          "\"Wrong input: Vector dimension error: expected dim: 768, got 3\"",
                          0),
              0u)
        << chunk;
    std::string to_coll = what_of([&] { db.upsert_vector_to_collection(main_, 1, v); });
    EXPECT_EQ(to_coll.rfind("Qdrant upsert failed with status 400 Bad Request: {\"status\"", 0), 0u)
        << to_coll;
    EXPECT_EQ(what_of([&] { db.upsert_face_embedding(1, v, "u", 1, 1); }),
              "Qdrant upsert face failed: 400 Bad Request");
}

TEST_F(QdrantTest, WritingIntoAMissingCollectionFailsWithTheServersStatus) {
    QdrantDb db(settings());
    const std::vector<float> v = {1, 2};
    EXPECT_EQ(what_of([&] { db.upsert_face_embedding(1, v, "u", 1, 1); }),
              "Qdrant upsert face failed: 404 Not Found");
    std::string chunk = what_of([&] { db.upsert_vector("1", v, VectorPayload{"u", "1", "x", std::nullopt, 0, 0}); });
    EXPECT_EQ(chunk.rfind("Qdrant upsert failed with status 404 Not Found: ", 0), 0u) << chunk;
}

TEST_F(QdrantTest, BaseUrlWithTrailingSlashSendsADoubleSlash) {
    QdrantDb db(QdrantSettings{server_.url() + "/", std::nullopt, main_});
    const std::vector<float> v = {1, 2};
    EXPECT_THROW(db.upsert_vector_to_collection(main_, 1, v), Error);
    auto log = requests(main_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "//collections/" + main_ + "/points?wait=true");
}

class QdrantKeyTest : public QdrantTest {
protected:
    QdrantKeyTest() : QdrantTest({"--api-key", "s3cretKey0123456789abcdE"}) {}
};

TEST_F(QdrantKeyTest, SendsTheConfiguredKeyAndNoHeaderWhenUnset) {
    QdrantDb good(settings("s3cretKey0123456789abcdE"));
    good.init_collection(2);
    const std::vector<float> v = {1, 2};
    good.upsert_vector_to_collection(main_, 1, v);

    QdrantDb none(settings(std::nullopt));
    std::string refused = what_of([&] { none.upsert_vector_to_collection(main_, 2, v); });
    EXPECT_EQ(refused.rfind("Qdrant upsert failed with status 401 Unauthorized: ", 0), 0u)
        << refused;
    QdrantDb empty(settings(""));
    EXPECT_EQ(what_of([&] { empty.upsert_face_embedding(3, v, "u", 1, 1); }),
              "Qdrant upsert face failed: 401 Unauthorized");

    auto log = requests(main_);
    ASSERT_EQ(log.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i]["headers"]["api-key"], "s3cretKey0123456789abcdE") << "request " << i;
    }
    EXPECT_FALSE(log[3]["headers"].contains("api-key")) << "an unset key sends no header";
    ASSERT_TRUE(log[4]["headers"].contains("api-key")) << "an empty key is sent empty";
    EXPECT_EQ(log[4]["headers"]["api-key"], "");
}

TEST_F(QdrantTest, KeyWithALineBreakIsATransportErrorAndNothingIsSent) {
    QdrantDb db(settings("key\r\nX-Injected: 1"));
    const std::vector<float> v = {1, 2};
    std::string e = what_of([&] { db.upsert_vector_to_collection(main_, 1, v); });
    EXPECT_EQ(e.rfind("Failed to send upsert request to Qdrant: ", 0), 0u) << e;
    EXPECT_NE(e.find("invalid header value"), std::string::npos) << e;
    EXPECT_TRUE(requests(main_).empty());
}

TEST_F(QdrantTest, DatabaseInitCreatesTheMainCollectionFromTheEnvironment) {
    ScopedEnv url("QDRANT_URL", server_.url()), key("QDRANT_API_KEY", std::nullopt),
        coll("QDRANT_COLLECTION", main_);
    QdrantDb db = QdrantDb::init();
    EXPECT_EQ(db.collection_name(), main_);
    auto log = requests("/collections/" + main_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["json"]["vectors"]["size"], 768);
}

}  // namespace
