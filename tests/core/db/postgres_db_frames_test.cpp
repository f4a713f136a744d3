// Frames and chunk vectors against the local PostgreSQL.
// test-labels: store

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;

namespace {

// Writes frames and chunk embeddings through the store, then checks them through its getters and
// through raw SQL, so that both the mapping and the stored columns are covered. SetUp registers
// the videos before a test stores anything, and the frame helper fills in a default frame that
// tests then alter. Frames refer to a video by its number, vectors by its uuid text, which is why
// two groups of videos are registered.
class FrameStore : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so this
        // override has to stop by itself before it registers videos.
        if (IsSkipped() || HasFatalFailure()) return;
        register_videos({"vid-1", "vid-2"});
        register_videos({"vid-5", "vid-6"}, 5);  // the frames' videos 5 and 6
    }
    static db::Frame frame(std::int64_t number, double timestamp) {
        db::Frame f;
        f.file_id = 5;
        f.frame_number = number;
        f.timestamp = timestamp;
        f.fps = 25.0;
        f.yolo_objects = nlohmann::json::array({{{"class", "person"}}});
        f.frame_path = "/frames/" + std::to_string(number) + ".jpg";
        return f;
    }
};

TEST_F(FrameStore, SecondStoreReplacesResultsAndKeepsTimeAndRate) {
    store_->store_frame(frame(10, 0.4));
    // The same file_id and frame_number make this hit the row stored above, while the changed
    // fields tell old values from new ones.
    auto again = frame(10, 99.0);
    again.fps = 50.0;
    again.yolo_objects = std::nullopt;  // none clears the stored result
    again.ocr_results = nlohmann::json{{"text", "EXIT"}};
    // An empty array is a value of its own and must come back as one, not as a missing result.
    again.face_results = nlohmann::json::array();
    again.pose_results = nlohmann::json{{"k", 1}};
    again.frame_path = std::nullopt;
    store_->store_frame(again);

    // The window holds 0.4 but not 99.0, so finding the row at all already shows that the first
    // timestamp was kept.
    auto frames = store_->get_frames_by_time_range(5, 0.0, 1.0);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_GT(f.id, 0);
    EXPECT_EQ(f.file_id, 5);
    EXPECT_EQ(f.frame_number, 10);
    EXPECT_EQ(f.timestamp, 0.4);
    EXPECT_EQ(f.fps, 25.0);
    EXPECT_FALSE(f.yolo_objects.has_value());
    EXPECT_EQ(f.ocr_results, (nlohmann::json{{"text", "EXIT"}}));
    EXPECT_EQ(f.face_results, nlohmann::json::array());
    EXPECT_EQ(f.pose_results, (nlohmann::json{{"k", 1}}));
    EXPECT_FALSE(f.frame_path.has_value());
    EXPECT_FALSE(f.created_at.empty());
}

TEST_F(FrameStore, TimeRangeIsInclusiveAndOrderedByFrameNumber) {
    // Stored out of order; frame 30 of another video in the same window.
    for (auto [n, t] : {std::pair{50, 2.0}, {20, 0.8}, {40, 1.6}, {10, 0.4}, {60, 2.4}}) {
        store_->store_frame(frame(n, t));
    }
    // Time 1.2 lies inside the first window below and number 30 would sort between 20 and 40, so a
    // query that ignored the video would show it.
    auto other = frame(30, 1.2);
    other.file_id = 6;
    store_->store_frame(other);

    auto numbers = [&](double start, double end) {
        std::vector<std::int64_t> out;
        for (const auto& f : store_->get_frames_by_time_range(5, start, end)) out.push_back(f.frame_number);
        return out;
    };
    EXPECT_EQ(numbers(0.8, 2.0), (std::vector<std::int64_t>{20, 40, 50}));
    // Using 1.6 for both bounds proves that each end is inclusive.
    EXPECT_EQ(numbers(1.6, 1.6), (std::vector<std::int64_t>{40}));
    // A reversed range matches nothing; the bounds are neither swapped nor rejected.
    EXPECT_TRUE(numbers(2.0, 0.8).empty());
    EXPECT_EQ(numbers(0.0, 100.0), (std::vector<std::int64_t>{10, 20, 40, 50, 60}));
}

TEST_F(FrameStore, VectorReadsBackAtSinglePrecision) {
    quorvane::testing::LogCapture logs;
    // 0.1 and one third have no exact binary form, and the last two values are the largest finite
    // and the smallest subnormal float.
    const std::vector<float> embedding = {0.1f, -1.0f / 3.0f, 3.0f, 1e-8f, -0.0f,
                                          std::numeric_limits<float>::max(),
                                          std::numeric_limits<float>::denorm_min()};
    store_->store_vector("s1", embedding, "vid-1");
    EXPECT_EQ(logs.count_starting_with("Stored vector for chunk: s1"), 1);

    // The widened double is what is stored...
    EXPECT_EQ(scalar("SELECT embedding->>0 FROM chunk_vectors"), "0.10000000149011612");
    // ...and every component narrows back to the same float.
    auto r = db::exec(store_->pool(), "SELECT embedding::text AS e, chunk_type FROM chunk_vectors").at(0);
    auto stored = nlohmann::json::parse(db::row::text(r, "e"));
    ASSERT_EQ(stored.size(), embedding.size());
    // Widening a float to double is exact, so narrowing the stored number must give the same float
    // back without any tolerance.
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        EXPECT_EQ(static_cast<float>(stored[i].get<double>()), embedding[i]) << "component " << i;
    }
    EXPECT_EQ(db::row::text(r, "chunk_type"), "sentence");
}

// A row is keyed by chunk id and video together, so these five calls leave four rows.
TEST_F(FrameStore, VectorUpsertPerChunkAndVideo) {
    store_->store_vector("s1", {1.0f, 2.0f}, "vid-1");
    store_->store_vector("s1", {3.0f}, "vid-1");   // replaces
    store_->store_vector("s1", {4.0f}, "vid-2");   // same chunk id, other video: a second row
    store_->store_vector("s2", {}, "vid-1");       // empty embedding: an empty array
    // JSON has no NaN or infinity, so both are stored as null and 1.5 keeps its position.
    store_->store_vector("s3", {std::nanf(""), std::numeric_limits<float>::infinity(), 1.5f}, "vid-1");

    EXPECT_EQ(scalar("SELECT embedding::text FROM chunk_vectors WHERE chunk_id = 's1' AND uuid = 'vid-1'"),
              "[3.0]");
    EXPECT_EQ(scalar("SELECT embedding::text FROM chunk_vectors WHERE chunk_id = 's2'"), "[]");
    EXPECT_EQ(scalar("SELECT embedding::text FROM chunk_vectors WHERE chunk_id = 's3'"),
              "[null, null, 1.5]");
    // s1, s2 and s3 count once each: the replaced s1 adds nothing, and the empty embedding of s2
    // still counts.
    EXPECT_EQ(store_->get_vector_count("vid-1"), 3);
    EXPECT_EQ(store_->get_vector_count("vid-2"), 1);
    EXPECT_EQ(store_->get_vector_count("none"), 0);
}

TEST_F(FrameStore, VectorIdIsSetOnThatVideosChunkOnly) {
    // Chunk id 3 exists under both videos, so an update keyed by chunk id alone would change two
    // rows.
    schema_->exec("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content) VALUES "
                  "('vid-1', '3', 'sentence', '{}'), ('vid-2', '3', 'sentence', '{}'), "
                  "('vid-1', '4', 'sentence', '{}')");
    store_->update_vector_id("3", "point-9", "vid-1");
    // Without COALESCE a NULL vector_id would make the whole text NULL, and string_agg would drop
    // that row from the list.
    EXPECT_EQ(scalar("SELECT string_agg(file_uuid || ':' || chunk_id || '=' || "
                     "COALESCE(vector_id, '-'), ',' ORDER BY file_uuid, chunk_id) FROM chunk"),
              "vid-1:3=point-9,vid-1:4=-,vid-2:3=-");
    // An update that matches no chunk is silently accepted.
    EXPECT_NO_THROW(store_->update_vector_id("77", "p", "vid-1"));
}

}  // namespace
