// Unregistering a video across the stores: its rows in the local PostgreSQL, its status hashes
// in the local Redis and its points in a Qdrant stand-in, while another video keeps all of its.
// test-labels: store redis qdrant

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/db/point_ids.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/video_removal.hpp"
#include "core/http/client.hpp"
#include "support/standin.hpp"
#include "support/store_fixture.hpp"
#include "support/what_of.hpp"

namespace db = quorvane::core::db;
namespace http = quorvane::core::http;
using quorvane::testing::ScopedEnv;
using quorvane::testing::StandinServer;
using quorvane::testing::unique_name;
using quorvane::testing::what_of;

namespace {

// Runs db::unregister_video on two videos that SetUp gives the same traces, then counts what is
// left of each. leave_traces_of writes through the clients, while hashes_of and points_of read
// back by key and by payload, so a test compares counts from before and after the call. The
// expected totals, 3 hashes and 4 points for a video, follow from what leave_traces_of writes and
// change with it. The helpers need a finished SetUp, because the clients are optionals that stay
// empty until then.
constexpr const char* kGone = "0123456789abcdef0123456789abcdef";
constexpr const char* kStays = "fedcba9876543210fedcba9876543210";

class VideoRemoval : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base's SetUp only returns from that function, so without
        // this check the lines below would go on without a prepared store.
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
        redis_.emplace(redis_url);
        // Keys and collections of this test only.
        prefix_.emplace("QUORVANE_REDIS_PREFIX", unique_name("rm") + ":");
        qdrant_.emplace(db::QdrantSettings{qdrant_server_.url(), std::nullopt, unique_name("main")});
        // Size 2 matches the two-component vectors that leave_traces_of upserts and the one
        // points_of searches with.
        qdrant_->init_collection(2);
        qdrant_->ensure_collection(db::face_collection_name(), 2);
        qdrant_->ensure_collection(db::voice_collection_name(), 2);
        for (const char* uuid : {kGone, kStays}) leave_traces_of(uuid);
    }

    // What processing leaves of a video outside PostgreSQL: its job and processor hashes, and
    // chunk, face and voice points.
    void leave_traces_of(const std::string& uuid) {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/" + uuid + ".mp4";
        v.file_name = uuid + ".mp4";
        v.duration = 1.0;
        store_->register_video(v);
        redis_->update_worker_job_status(uuid, 1, "running", std::nullopt, 0, 10);
        // hashes_of looks up these same two kinds by name, so a kind added here has to be added
        // there as well.
        for (const char* kind : {"asr", "story"}) {
            redis_->update_worker_processor_status(uuid, kind, "running", std::nullopt, 0, 0, 0, 0, 0);
        }
        const std::vector<float> v2 = {0.5f, 0.25f};
        // Both videos use chunk id "0", so finding 4 points for the first video also shows that
        // the second one's upsert did not replace its point.
        qdrant_->upsert_vector("0", v2, db::VectorPayload{uuid, "0", "sentence", "hi", 0, 1});
        // Two face points under different ids, one for the detection and one for the face, bring
        // the total to 1 chunk + 2 face + 1 voice = 4.
        qdrant_->upsert_face_embedding(db::face_detection_point_id(uuid, 1), v2, uuid, 1, 1);
        qdrant_->upsert_vector_to_collection(db::face_collection_name(), db::face_point_id(uuid, 1, 0), v2,
                                             {{"file_uuid", uuid}});
        qdrant_->upsert_vector_to_collection(db::voice_collection_name(), db::voice_point_id(uuid, 0), v2,
                                             {{"file_uuid", uuid}});
    }

    // The Redis keys of the video that exist.
    int hashes_of(const std::string& uuid) const {
        auto conn = redis_->get_conn();
        const std::string prefix = quorvane::core::config::redis_key_prefix();
        int n = 0;
        for (const std::string& key : {db::redis_keys::job_status(prefix, uuid),
                                       db::redis_keys::processor_status(prefix, uuid, "asr"),
                                       db::redis_keys::processor_status(prefix, uuid, "story")}) {
            // EXISTS with a single key answers 1 or 0, so the sum is the number of keys present.
            n += static_cast<int>(conn.command({"EXISTS", key}).integer);
        }
        return n;
    }
    // The points of the video in the three collections, by their payload.
    int points_of(const std::string& uuid) const {
        int n = 0;
        http::Client client;
        for (const std::string& c : {qdrant_->collection_name(), db::face_collection_name(), db::voice_collection_name()}) {
            // The search serves as a listing: the limit of 100 is far above the points SetUp
            // leaves, so the ranking against [1, 0] cuts none of them off.
            auto r = client.post_json(qdrant_server_.url() + "/collections/" + c + "/points/search",
                                      R"({"vector": [1, 0], "limit": 100, "with_payload": true})");
            // A fatal ASSERT cannot be used in a function that returns a value, so a failed
            // request is recorded and the code runs on; the parse below throws if the body is not
            // JSON.
            EXPECT_TRUE(r.is_success()) << r.body;
            const auto answer = nlohmann::json::parse(r.body);
            for (const auto& hit : answer["result"]) {
                const auto& p = hit["payload"];
                // A payload may name the video under either key, and an absent key reads as "".
                // The whole || expression is one bool, so a point adds 1 even if both keys match.
                n += p.value("uuid", "") == uuid || p.value("file_uuid", "") == uuid;
            }
        }
        return n;
    }

    // Members are destroyed in reverse order, so the clients go before the prefix override and the
    // server goes last. The server is also up before SetUp asks for its url().
    StandinServer qdrant_server_{quorvane::testing::source_dir() / "tests/standins/qdrant/qdrant_standin.py"};
    std::optional<ScopedEnv> prefix_;
    std::optional<db::RedisClient> redis_;
    std::optional<db::QdrantDb> qdrant_;
};

TEST_F(VideoRemoval, TakesTheVideosRowsHashesAndPointsAndNothingOfAnotherVideo) {
    // Asserted first, since the zeros expected after the removal would also come from a setup that
    // left nothing.
    ASSERT_EQ(hashes_of(kGone), 3);
    ASSERT_EQ(points_of(kGone), 4);

    const auto done = db::unregister_video(*store_, *redis_, *qdrant_, kGone);
    EXPECT_TRUE(done.row_deleted);
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM videos WHERE file_uuid = '") + kGone + "'"), "0");
    EXPECT_EQ(hashes_of(kGone), 0);
    EXPECT_EQ(points_of(kGone), 0);
    EXPECT_EQ(hashes_of(kStays), 3);
    EXPECT_EQ(points_of(kStays), 4);
}

TEST_F(VideoRemoval, ARequestInAnotherCaseThanTheVideosRemovesNothing) {
    // The same hex digits as kGone with the letters in upper case, so the unchanged counts show
    // that the uuid is matched exactly in Redis and Qdrant too.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const auto done = db::unregister_video(*store_, *redis_, *qdrant_, upper);
    EXPECT_FALSE(done.unregistered);
    EXPECT_EQ(hashes_of(kGone), 3);
    EXPECT_EQ(points_of(kGone), 4);
}

TEST_F(VideoRemoval, AFailureOutsideTheDatabaseIsReportedAndARepeatFinishesTheRemoval) {
    const std::string down = "http://127.0.0.1:" + std::to_string(quorvane::testing::unused_port());
    // Only the address differs from the working client; the collection name is the same, so the
    // failure comes from the connection alone.
    const db::QdrantDb unreachable(db::QdrantSettings{down, std::nullopt, qdrant_->collection_name()});
    const std::string what = what_of([&] { db::unregister_video(*store_, *redis_, unreachable, kGone); });
    // rfind with position 0 can match only at the start, which makes this a prefix test; the text
    // after it depends on the connection error.
    EXPECT_EQ(what.rfind(std::string("Failed to clear video ") + kGone + " outside the database: "
                             "Failed to send delete request to Qdrant",
                         0),
              0u)
        << what;
    // The rows and the hashes are gone all the same; the points wait for the repeat.
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM videos WHERE file_uuid = '") + kGone + "'"), "0");
    EXPECT_EQ(hashes_of(kGone), 0);
    EXPECT_EQ(points_of(kGone), 4);

    // The videos row is already gone, so row_deleted is false, yet the points are still cleared:
    // the cleanup outside the database does not depend on finding the row.
    const auto again = db::unregister_video(*store_, *redis_, *qdrant_, kGone);
    EXPECT_FALSE(again.row_deleted);
    EXPECT_EQ(points_of(kGone), 0);
    EXPECT_EQ(points_of(kStays), 4);
}

}  // namespace
