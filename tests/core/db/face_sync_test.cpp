// test-labels: qdrant store
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/db/face_sync.hpp"
#include "core/db/point_ids.hpp"
#include "core/db/pool.hpp"
#include "core/http/client.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"

namespace {

using quorvane::core::db::face_detection_point_id;
using quorvane::core::db::sync_face_embeddings;
using quorvane::testing::LogCapture;
using quorvane::testing::requests_matching;
using quorvane::testing::ScopedEnv;
using quorvane::testing::StandinServer;
using quorvane::testing::unique_name;
namespace http = quorvane::core::http;

// The face models' embeddings: 512 values. `lead` fills the first values, the rest are 0.
std::string embedding(std::vector<float> lead, std::size_t size = 512) {
    lead.resize(size, 0.0f);
    std::string out = "{";
    for (std::size_t i = 0; i < lead.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(lead[i]);
    }
    return out + "}";
}

// face_detections rows of a video of its own in the public schema (the sync reads the table of
// the process's DATABASE_SCHEMA, here unset), removed after the test; and a private Qdrant
// stand-in with a main collection of the real 768 dimensions, which face points never reach.
class FaceSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        db_url_ = url;
        server_ = std::make_unique<StandinServer>(quorvane::testing::source_dir() /
                                                  "tests/standins/qdrant/qdrant_standin.py");
        env_.push_back(std::make_unique<ScopedEnv>("DATABASE_SCHEMA", std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("QDRANT_URL", server_->url()));
        env_.push_back(std::make_unique<ScopedEnv>("QDRANT_API_KEY", std::nullopt));
        env_.push_back(std::make_unique<ScopedEnv>("QDRANT_COLLECTION", collection_));
        http::Client client;
        auto r = client.put_json(server_->url() + "/collections/" + collection_,
                                 R"({"vectors":{"size":768,"distance":"Cosine"}})");
        ASSERT_TRUE(r.is_success()) << r.body;
    }

    void TearDown() override {
        if (db_url_.empty()) return;
        pqxx::connection conn(db_url_);
        pqxx::work tx(conn);
        tx.exec_params("DELETE FROM public.face_detections WHERE file_uuid = $1 OR file_uuid = $2",
                       video_, other_video_);
        tx.commit();
    }

    // Inserts one row; `id` 0 lets the sequence choose. Returns the row id.
    int insert(const std::string& video, std::optional<int> trace_id, int frame,
               std::optional<std::string> emb, int id = 0) {
        pqxx::connection conn(db_url_);
        pqxx::work tx(conn);
        pqxx::result r =
            id == 0 ? tx.exec_params("INSERT INTO public.face_detections (file_uuid, frame_number, "
                                     "confidence, trace_id, embedding) VALUES ($1, $2, 0.9, $3, "
                                     "$4::real[]) RETURNING id",
                                     video, frame, trace_id, emb)
                    : tx.exec_params("INSERT INTO public.face_detections (id, file_uuid, "
                                     "frame_number, confidence, trace_id, embedding) VALUES ($1, "
                                     "$2, $3, 0.9, $4, $5::real[]) RETURNING id",
                                     id, video, frame, trace_id, emb);
        tx.commit();
        return r[0][0].as<int>();
    }

    // Points in a collection of the stand-in; -1 when it does not exist.
    int points_count(const std::string& collection) const {
        http::Client client;
        auto r = client.get(server_->url() + "/collections/" + collection);
        if (!r.is_success()) return -1;
        return nlohmann::json::parse(r.body)["result"]["points_count"].get<int>();
    }
    int face_points() const { return points_count(kFaces); }

    // The default Redis prefix "quorvane:" names the face collection.
    const std::string kFaces = "quorvane_face";

    std::string db_url_;
    std::unique_ptr<StandinServer> server_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::string collection_ = unique_name("main");
    std::string video_ = unique_name("video");
    std::string other_video_ = unique_name("video");
};

TEST_F(FaceSyncTest, WritesOnePointPerUsableRowIntoTheFaceCollection) {
    const int good = insert(video_, 4, 120, embedding({0.5f, 0.25f, 1.0f}));
    const int negative = insert(video_, 7, 5000000, embedding({1.0f}), -5);
    insert(video_, std::nullopt, 121, embedding({1, 2, 3}));  // no trace id: skipped silently
    insert(video_, 4, 122, std::nullopt);                     // no embedding: not selected
    const int short_row = insert(video_, 4, 123, embedding({1, 2}, 3));  // refused by Qdrant
    insert(other_video_, 4, 1, embedding({1, 1, 1}));          // another video

    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 2u);

    auto info = nlohmann::json::parse(
        http::Client().get(server_->url() + "/collections/" + kFaces).body);
    EXPECT_EQ(info["result"]["config"]["params"]["vectors"],
              nlohmann::json({{"size", 512}, {"distance", "Cosine"}}));
    auto log = requests_matching(server_->log_path(), "/collections/" + kFaces + "/points");
    // The rows with trace id and embedding in one request; the short vector makes Qdrant refuse
    // it whole, so each point goes again on its own.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["json"]["points"].size(), 3u);
    EXPECT_EQ(log[0]["status"], 400);
    std::map<std::uint64_t, nlohmann::json> points;
    for (std::size_t i = 1; i < log.size(); ++i) {
        ASSERT_EQ(log[i]["json"]["points"].size(), 1u);
        auto point = log[i]["json"]["points"][0];
        points[point["id"].get<std::uint64_t>()] = point;
    }
    for (const auto& point : log[0]["json"]["points"]) {
        EXPECT_EQ(point, points[point["id"].get<std::uint64_t>()]) << "a point differs from its batch form";
    }
    const auto good_id = face_detection_point_id(video_, good);
    ASSERT_TRUE(points.count(good_id));
    const auto& p = points[good_id];
    ASSERT_EQ(p["vector"].size(), 512u);
    EXPECT_EQ(p["vector"][0], 0.5);
    EXPECT_EQ(p["vector"][2], 1.0);
    EXPECT_EQ(p["payload"], nlohmann::json({{"file_uuid", video_},
                                            {"trace_id", 4},
                                            {"frame_number", 120},
                                            {"type", "face_embedding"}}));
    EXPECT_EQ(negative, -5);
    EXPECT_TRUE(points.count(face_detection_point_id(video_, -5)));
    EXPECT_TRUE(points.count(face_detection_point_id(video_, short_row)));
    EXPECT_EQ(face_points(), 2);
    EXPECT_EQ(points_count(collection_), 0) << "a face point went into the main collection";
    EXPECT_TRUE(requests_matching(server_->log_path(), "/collections/" + collection_ + "/points")
                    .empty());

    EXPECT_EQ(logs.count_starting_with("Qdrant upsert failed for face " + std::to_string(short_row) +
                                       ": Qdrant upsert failed with status 400 Bad Request"),
              1);
    EXPECT_EQ(logs.count_starting_with("Qdrant upsert failed for face"), 1)
        << "the row without trace id is not logged";
    EXPECT_EQ(logs.count_starting_with("Synced 2 face embeddings to Qdrant for " + video_), 1);
}

TEST_F(FaceSyncTest, RunningTwiceReplacesThePoints) {
    insert(video_, 1, 1, embedding({1, 0, 0}));
    insert(video_, 1, 2, embedding({0, 1, 0}));
    EXPECT_EQ(sync_face_embeddings(video_), 2u);
    EXPECT_EQ(sync_face_embeddings(video_), 2u);
    EXPECT_EQ(face_points(), 2);
}

// The worker's face chain passes its store's pool: the same rows become the same requests as
// with the sync's own pool, and the call borrows the caller's connection instead of opening one.
TEST_F(FaceSyncTest, OnTheCallersPoolTheSameRowsBecomeTheSameRequests) {
    insert(video_, 3, 10, embedding({0.1f, -2.5f, 1e-5f}));
    insert(video_, 3, 11, embedding({0.75f}));
    insert(video_, 8, 11, embedding({1.0f, 3.4028235e38f}));
    insert(video_, std::nullopt, 12, embedding({1, 2, 3}));
    // Each sync's points, in one request, as they go on the wire.
    auto points_sent = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : requests_matching(server_->log_path(), "/collections/" + kFaces + "/points")) {
            std::vector<std::string> points;
            for (const auto& p : entry["json"]["points"]) points.push_back(p.dump());
            std::sort(points.begin(), points.end());  // the rows are read in no fixed order
            out.push_back(std::move(points));
        }
        return out;
    };

    EXPECT_EQ(sync_face_embeddings(video_), 3u);
    auto own = points_sent();
    ASSERT_EQ(own.size(), 1u) << "the points go together";
    ASSERT_EQ(own[0].size(), 3u);

    auto pool = quorvane::core::db::ConnectionPool::open(quorvane::core::db::PoolOptions{db_url_});
    EXPECT_EQ(sync_face_embeddings(*pool, video_), 3u);
    const auto all = points_sent();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], own[0]);
    EXPECT_EQ(pool->open_connections(), 1u);
    EXPECT_EQ(face_points(), 3);
}

TEST_F(FaceSyncTest, VideoWithoutUsableRowsGivesZero) {
    insert(video_, std::nullopt, 1, embedding({1, 0, 0}));
    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 0u);
    EXPECT_EQ(sync_face_embeddings(unique_name("no_such_video")), 0u);
    EXPECT_EQ(logs.count_starting_with("Synced 0 face embeddings to Qdrant for " + video_), 1);
    EXPECT_TRUE(requests_matching(server_->log_path(), "/points").empty());
}

TEST_F(FaceSyncTest, RowWithANullInsideItsEmbeddingIsSkippedWithAWarning) {
    insert(video_, 1, 1, "{1,NULL,0}");
    insert(video_, 1, 2, embedding({0, 1, 0}));
    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 1u);
    EXPECT_EQ(logs.count_starting_with("Skipping unreadable face_detections row for " + video_), 1);
}

TEST_F(FaceSyncTest, RowsFoundAndNoneWrittenIsAFailure) {
    struct Case {
        const char* name;
        bool qdrant_down;
        std::size_t size;
        const char* expected_start;
    };
    const Case cases[] = {
        // Every point refused: the vectors do not fit the collection.
        {"refused", false, 3, "Failed to sync face embeddings for "},
        // The server is not there: the collection cannot even be made.
        {"down", true, 512, "Failed to create Qdrant collection: quorvane_face: "},
    };
    for (const auto& c : cases) {
        const std::string video = unique_name("video");
        other_video_ = video;  // removed by TearDown
        insert(video, 1, 1, embedding({1, 0, 0}, c.size));
        insert(video, 1, 2, embedding({0, 1, 0}, c.size));
        std::optional<ScopedEnv> down;
        if (c.qdrant_down) {
            down.emplace("QDRANT_URL",
                         "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port()));
        }
        LogCapture logs;
        std::string what = quorvane::testing::what_of([&] { sync_face_embeddings(video); });
        EXPECT_EQ(what.rfind(c.expected_start, 0), 0u) << c.name << ": " << what;
        if (!c.qdrant_down) {
            EXPECT_NE(what.find("none of 2 points was written"), std::string::npos) << what;
            EXPECT_EQ(logs.count_starting_with("Qdrant upsert failed for face"), 2);
        }
        EXPECT_EQ(logs.count_starting_with("Synced"), 0) << c.name;
    }
}

TEST(FaceSyncDatabaseDown, TheCallFails) {
    // DATABASE_URL is read once per process, so the check runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string url =
        "postgres://quorvane@127.0.0.1:" + std::to_string(quorvane::testing::unused_port()) +
        "/quorvane?connect_timeout=5";
    EXPECT_EXIT(
        {
            setenv("DATABASE_URL", url.c_str(), 1);
            setenv("QDRANT_URL", "http://127.0.0.1:1", 1);
            try {
                sync_face_embeddings("any");
            } catch (const std::exception& e) {
                std::fprintf(stderr, "error: %s\n", e.what());
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "error: .*(refused|connect)");
}

}  // namespace
