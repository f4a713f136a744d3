// test-labels: qdrant store
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/db/qdrant_db.hpp"
#include "core/http/client.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

using quorvane::core::db::sync_face_embeddings;
using quorvane::testing::LogCapture;
using quorvane::testing::requests_matching;
using quorvane::testing::ScopedEnv;
using quorvane::testing::StandinServer;
using quorvane::testing::unique_name;
namespace http = quorvane::core::http;

// face_detections rows of a video of its own in the public schema (the sync reads the table of
// the process's DATABASE_SCHEMA, here unset), removed after the test; and a private Qdrant
// stand-in whose main collection (3 dimensions) is unique to the test.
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
                                 R"({"vectors":{"size":3,"distance":"Cosine"}})");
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
               const char* embedding, int id = 0) {
        pqxx::connection conn(db_url_);
        pqxx::work tx(conn);
        std::optional<std::string> emb;
        if (embedding) emb = embedding;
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

    int points_count() const {
        http::Client client;
        auto r = client.get(server_->url() + "/collections/" + collection_);
        return nlohmann::json::parse(r.body)["result"]["points_count"].get<int>();
    }

    std::string db_url_;
    std::unique_ptr<StandinServer> server_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::string collection_ = unique_name("main");
    std::string video_ = unique_name("video");
    std::string other_video_ = unique_name("video");
};

TEST_F(FaceSyncTest, WritesOnePointPerUsableRowAndCountsOnlyTheWritten) {
    const int good = insert(video_, 4, 120, "{0.5,0.25,1}");
    const int negative = insert(video_, 7, 5000000, "{1,0,0}", -5);
    insert(video_, std::nullopt, 121, "{1,2,3}");        // no trace id: skipped silently
    insert(video_, 4, 122, nullptr);                     // no embedding: not selected
    const int short_row = insert(video_, 4, 123, "{1,2}");  // wrong length: refused by Qdrant
    insert(other_video_, 4, 1, "{1,1,1}");               // another video

    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 2u);

    auto log = requests_matching(server_->log_path(), "/collections/" + collection_ + "/points");
    ASSERT_EQ(log.size(), 3u) << "one request per row with trace id and embedding";
    std::map<std::uint64_t, nlohmann::json> points;
    for (const auto& entry : log) {
        auto point = entry["json"]["points"][0];
        points[point["id"].get<std::uint64_t>()] = point;
    }
    ASSERT_TRUE(points.count(static_cast<std::uint64_t>(good)));
    const auto& p = points[static_cast<std::uint64_t>(good)];
    EXPECT_EQ(p["vector"], nlohmann::json::parse("[0.5,0.25,1.0]"));
    EXPECT_EQ(p["payload"], nlohmann::json({{"file_uuid", video_},
                                            {"trace_id", 4},
                                            {"frame_number", 120},
                                            {"type", "face_embedding"}}));
    EXPECT_EQ(negative, -5);
    EXPECT_TRUE(points.count(18446744073709551611ULL)) << "id -5 is written as 2^64 - 5";
    EXPECT_TRUE(points.count(static_cast<std::uint64_t>(short_row)));
    EXPECT_EQ(points_count(), 2);

    EXPECT_EQ(logs.count_starting_with("Qdrant upsert failed for face " + std::to_string(short_row) +
                                       ": Qdrant upsert face failed: 400 Bad Request"),
              1);
    EXPECT_EQ(logs.count_starting_with("Qdrant upsert failed for face"), 1)
        << "the row without trace id is not logged";
    EXPECT_EQ(logs.count_starting_with("Synced 2 face embeddings to Qdrant for " + video_), 1);
}

TEST_F(FaceSyncTest, RunningTwiceReplacesThePoints) {
    insert(video_, 1, 1, "{1,0,0}");
    insert(video_, 1, 2, "{0,1,0}");
    EXPECT_EQ(sync_face_embeddings(video_), 2u);
    EXPECT_EQ(sync_face_embeddings(video_), 2u);
    EXPECT_EQ(points_count(), 2);
}

TEST_F(FaceSyncTest, VideoWithoutUsableRowsGivesZero) {
    insert(video_, std::nullopt, 1, "{1,0,0}");
    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 0u);
    EXPECT_EQ(sync_face_embeddings(unique_name("no_such_video")), 0u);
    EXPECT_EQ(logs.count_starting_with("Synced 0 face embeddings to Qdrant for " + video_), 1);
    EXPECT_TRUE(requests_matching(server_->log_path(), "/points").empty());
}

TEST_F(FaceSyncTest, RowWithANullInsideItsEmbeddingIsSkippedWithAWarning) {
    insert(video_, 1, 1, "{1,NULL,0}");
    insert(video_, 1, 2, "{0,1,0}");
    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 1u);
    EXPECT_EQ(logs.count_starting_with("Skipping unreadable face_detections row for " + video_), 1);
}

TEST_F(FaceSyncTest, QdrantDownFailsEveryRowButNotTheCall) {
    insert(video_, 1, 1, "{1,0,0}");
    insert(video_, 1, 2, "{0,1,0}");
    ScopedEnv down("QDRANT_URL",
                   "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port()));
    LogCapture logs;
    EXPECT_EQ(sync_face_embeddings(video_), 0u);
    EXPECT_EQ(logs.count_starting_with("Qdrant upsert failed for face"), 2);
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
