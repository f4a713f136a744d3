// Writes of a video's rows happen only while its videos row exists, against the local
// PostgreSQL: every store refuses a video that is not registered, and a write racing an
// unregistration either lands before it (and is removed by it) or writes nothing.
// test-labels: store

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/chunk/types.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
using quorvane::core::chunk::Chunk;
using quorvane::core::chunk::ChunkRule;
using quorvane::core::chunk::ChunkType;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

class VideoGuard : public quorvane::testing::StoreFixture {
protected:
    std::int64_t register_video() const {
        db::VideoRecord v;
        v.file_uuid = kUuid;
        v.file_path = "/videos/a.mp4";
        v.file_name = "a.mp4";
        v.duration = 4.0;
        v.fps = 25.0;
        return store_->register_video(v);
    }
    static Chunk chunk(const std::string& id) {
        return Chunk::create(1, kUuid, id, ChunkType::sentence, ChunkRule::rule1, 0, 25, {{"text", "hi"}}, 25.0);
    }
    // Rows of the video in every table a writer below fills (frames by the video id 1).
    std::string rows_of_video() const {
        return scalar(std::string("SELECT (SELECT count(*) FROM chunk WHERE file_uuid = '") + kUuid +
                      "') + (SELECT count(*) FROM chunk_vectors WHERE uuid = '" + kUuid +
                      "') + (SELECT count(*) FROM pre_chunks WHERE file_uuid = '" + kUuid +
                      "') + (SELECT count(*) FROM processor_results WHERE file_uuid = '" + kUuid +
                      "') + (SELECT count(*) FROM frames)");
    }
    // The backend of `tx`, whose locks another session may come to wait for.
    static std::string backend(db::Transaction& tx) {
        return db::exec(*tx, "SELECT pg_backend_pid()").at(0)[0].c_str();
    }
    // Waits until some session waits for a lock that the backend `pid` holds.
    bool someone_waits_for(const std::string& pid) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (scalar("SELECT count(*) FROM pg_stat_activity WHERE " + pid + " = ANY(pg_blocking_pids(pid))") != "0") {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

struct Writer {
    const char* name;
    std::function<void(const db::PostgresDb&)> write;
};

const Writer kWriters[] = {
    {"store_chunk", [](const db::PostgresDb& s) { s.store_chunk(Chunk::create(1, kUuid, "0", ChunkType::sentence, ChunkRule::rule1, 0, 25, {}, 25.0)); }},
    {"store_chunk_in_tx",
     [](const db::PostgresDb& s) {
         db::Transaction tx(s.pool());
         s.store_chunk_in_tx(Chunk::create(1, kUuid, "0", ChunkType::sentence, ChunkRule::rule1, 0, 25, {}, 25.0), tx);
         tx.commit();
     }},
    {"store_vector", [](const db::PostgresDb& s) { s.store_vector("0", {0.5f, 0.25f}, kUuid); }},
    {"store_frame",
     [](const db::PostgresDb& s) {
         db::Frame f;
         f.file_id = 1;
         f.frame_number = 3;
         f.fps = 25.0;
         s.store_frame(f);
     }},
    {"create_processor_result", [](const db::PostgresDb& s) { s.create_processor_result(1, db::ProcessorType::asr, kUuid); }},
    {"store_asr_pre_chunks_batch", [](const db::PostgresDb& s) { s.store_asr_pre_chunks_batch(kUuid, {db::SegmentPreChunk{}}); }},
    {"store_cut_pre_chunks_batch", [](const db::PostgresDb& s) { s.store_cut_pre_chunks_batch(kUuid, {db::SegmentPreChunk{}}); }},
    {"store_scene_pre_chunks_batch", [](const db::PostgresDb& s) { s.store_scene_pre_chunks_batch(kUuid, {db::SegmentPreChunk{}}); }},
    {"store_raw_pre_chunks_batch", [](const db::PostgresDb& s) { s.store_raw_pre_chunks_batch(kUuid, "ocr", {db::FramePreChunk{}}); }},
    {"replace_pre_chunks_batch",
     [](const db::PostgresDb& s) {
         s.replace_pre_chunks_batch(kUuid, "yolo", {db::PreChunkRow{"frame", 0, 0, 0, 0.0, std::nullopt, {}}});
     }},
    {"store_pre_chunk",
     [](const db::PostgresDb& s) {
         db::PreChunk p;
         p.file_id = 1;
         p.file_uuid = kUuid;
         p.source_type = "asr";
         p.chunk_type = "sentence";
         p.end_frame = 25;
         p.fps = 25.0;
         p.raw_json = nlohmann::json::object();
         s.store_pre_chunk(p);
     }},
};

TEST_F(VideoGuard, EveryWriterRefusesAVideoThatIsNotRegisteredAndWritesNothing) {
    for (const auto& w : kWriters) {
        try {
            w.write(*store_);
            ADD_FAILURE() << w.name << " wrote for a video that is not registered";
        } catch (const db::VideoNotRegisteredError& e) {
            EXPECT_NE(std::string(e.what()).find("Video not registered: "), std::string::npos) << w.name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << w.name << " failed otherwise: " << e.what();
        }
        EXPECT_EQ(rows_of_video(), "0") << w.name;
    }
    // The same writes for the registered video (its row id is 1 in the fresh schema) land.
    ASSERT_EQ(register_video(), 1);
    for (const auto& w : kWriters) EXPECT_NO_THROW(w.write(*store_)) << w.name;
    EXPECT_NE(rows_of_video(), "0");
}

// The unregistration's first step (the row taken FOR UPDATE, then deleted) in a transaction of
// the test's own, held open: a writer that comes meanwhile waits, and once the deletion commits
// it finds no row and writes nothing.
TEST_F(VideoGuard, AWriterThatMeetsADeletionInProgressWaitsAndWritesNothing) {
    register_video();
    for (const auto& w : kWriters) {
        std::future<void> writer;  // ended after the transaction, which it may be waiting for
        db::Transaction deletion(store_->pool());
        db::exec(*deletion, std::string("SELECT id FROM videos WHERE file_uuid = '") + kUuid + "' FOR UPDATE");
        db::exec(*deletion, std::string("DELETE FROM videos WHERE file_uuid = '") + kUuid + "'");
        const std::string pid = backend(deletion);
        writer = std::async(std::launch::async, [&] { w.write(*store_); });
        ASSERT_TRUE(someone_waits_for(pid)) << w.name << " did not wait for the deletion";
        deletion.commit();
        EXPECT_THROW(writer.get(), db::VideoNotRegisteredError) << w.name;
        EXPECT_EQ(rows_of_video(), "0") << w.name;
        schema_->exec("TRUNCATE videos RESTART IDENTITY");
        register_video();
    }
}

// The other order: a writer holding the row in its open transaction keeps the unregistration
// waiting, and the unregistration then removes what it wrote.
TEST_F(VideoGuard, AnUnregistrationWaitsForAWriterAndRemovesWhatItWrote) {
    register_video();
    std::future<db::VideoDeletion> deletion;  // ended after the transaction it waits for
    db::Transaction writing(store_->pool());
    store_->store_chunk_in_tx(chunk("0"), writing);
    const std::string pid = backend(writing);
    deletion = std::async(std::launch::async, [&] { return store_->delete_video(kUuid); });
    ASSERT_TRUE(someone_waits_for(pid)) << "the deletion did not wait for the writer";
    store_->store_chunk_in_tx(chunk("1"), writing);
    writing.commit();
    EXPECT_TRUE(deletion.get().row_deleted);
    EXPECT_EQ(rows_of_video(), "0");
}

}  // namespace
