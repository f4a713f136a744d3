// Videos and the video cache against the local PostgreSQL.
// test-labels: store

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"
#include "support/test_env.hpp"

namespace db = quorvane::core::db;

namespace {

class VideoStore : public quorvane::testing::StoreFixture {
protected:
    // A store of its own on the same schema: starts with an empty cache.
    std::shared_ptr<db::PostgresDb> fresh_store() const {
        return db::PostgresDb::open(schema_->url(), schema_->name());
    }

    static db::VideoRecord record(const std::string& uuid) {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/" + uuid + ".mp4";
        v.file_name = uuid + ".mp4";
        v.file_type = "video/mp4";
        v.duration = 12.5;
        v.width = 1920;
        v.height = 1080;
        v.fps = 25.0;
        v.probe_json = nlohmann::json{{"format", {{"format_name", "mp4"}}}};
        v.status = db::VideoStatus::pending;
        return v;
    }
};

TEST(VideoStatusText, RoundTripsExactlyTheFourTexts) {
    for (auto s : {db::VideoStatus::pending, db::VideoStatus::processing, db::VideoStatus::completed,
                   db::VideoStatus::failed}) {
        EXPECT_EQ(db::video_status_from_db_str(db::as_str(s)), s);
    }
    EXPECT_FALSE(db::video_status_from_db_str("Completed").has_value());
    EXPECT_FALSE(db::video_status_from_db_str("").has_value());
}

TEST_F(VideoStore, RegisterTwiceKeepsIdAndFirstRegistrationAndTakesNewValues) {
    auto first = record("u1");
    first.user_id = 42;
    first.job_id = 7;
    const auto id = store_->register_video(first);
    EXPECT_GT(id, 0);
    const auto first_stored = fresh_store()->get_video_by_uuid("u1");
    ASSERT_TRUE(first_stored.has_value());
    // Backdate the first registration so that "kept" is distinguishable from "rewritten".
    schema_->exec("UPDATE videos SET registration_time = '2020-01-01 00:00:00+00', "
                  "created_at = '2020-01-01 00:00:00+00', fs_video = FALSE WHERE file_uuid = 'u1'");

    auto second = record("u1");
    second.file_path = "/moved/u1.mp4";
    second.file_name = "renamed.mp4";
    second.file_type = std::nullopt;
    second.duration = 99.0;
    second.width = 640;
    second.height = 360;
    second.fps = 30.0;
    second.probe_json = nlohmann::json{{"v", 2}};
    second.status = db::VideoStatus::processing;
    EXPECT_EQ(store_->register_video(second), id);

    auto stored = fresh_store()->get_video_by_uuid("u1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->id, id);
    EXPECT_EQ(stored->file_path, "/moved/u1.mp4");
    EXPECT_EQ(stored->file_name, "renamed.mp4");
    EXPECT_EQ(stored->file_type, std::nullopt);
    EXPECT_EQ(stored->duration, 99.0);
    EXPECT_EQ(stored->width, 640);
    EXPECT_EQ(stored->height, 360);
    EXPECT_EQ(stored->fps, 30.0);
    EXPECT_EQ(stored->probe_json, (nlohmann::json{{"v", 2}}));
    EXPECT_EQ(stored->status, db::VideoStatus::processing);
    EXPECT_TRUE(stored->storage_status.fs_video);
    EXPECT_EQ(stored->registration_time, "2020-01-01 00:00:00+00");
    EXPECT_EQ(stored->created_at, "2020-01-01 00:00:00+00");
    EXPECT_EQ(stored->user_id, 42);  // the record had none: the stored one remains
    EXPECT_EQ(stored->job_id, 7);
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "1");
}

TEST_F(VideoStore, RegistrationStoresTheRecordsInstantOnInsertOnlyAndItsFrameCount) {
    // The instant that went into the file UUID is the one stored, so a later registration of
    // the file can derive the same UUID from it.
    auto first = record("u1");
    first.registration_time = "2021-03-04T05:06:07.123456+00:00";
    first.total_frames = 250;
    const auto id = store_->register_video(first);
    EXPECT_EQ(scalar("SELECT registration_time = '2021-03-04 05:06:07.123456+00' FROM videos"), "t");
    EXPECT_EQ(scalar("SELECT total_frames FROM videos"), "250");

    auto again = record("u1");
    again.registration_time = "2022-01-01T00:00:00+00:00";
    again.total_frames = 300;
    EXPECT_EQ(store_->register_video(again), id);
    EXPECT_EQ(scalar("SELECT registration_time = '2021-03-04 05:06:07.123456+00' FROM videos"), "t");
    EXPECT_EQ(scalar("SELECT total_frames FROM videos"), "300");

    // Without an instant the database's current time is taken.
    store_->register_video(record("u2"));
    EXPECT_EQ(scalar("SELECT abs(extract(epoch FROM registration_time - now())) < 60 "
                     "FROM videos WHERE file_uuid = 'u2'"),
              "t");

    auto bad = record("u3");
    bad.registration_time = "not a time";
    EXPECT_THROW(store_->register_video(bad), db::DatabaseError);
    EXPECT_EQ(scalar("SELECT count(*) FROM videos WHERE file_uuid = 'u3'"), "0");
}

TEST_F(VideoStore, RegistrationCachesTheStoredRowWithTheDatabaseId) {
    auto v = record("u1");
    v.id = 0;                       // the caller does not know the id yet
    v.created_at = "caller's text";
    const auto id = store_->register_video(v);
    schema_->exec("UPDATE videos SET file_name = 'changed behind the store' WHERE file_uuid = 'u1'");

    auto cached = store_->get_video_by_uuid("u1");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->id, id);
    EXPECT_EQ(cached->file_name, "u1.mp4");  // served from the cache, no statement
    EXPECT_TRUE(cached->storage_status.fs_video);
    EXPECT_NE(cached->created_at, "caller's text");
    ASSERT_TRUE(cached->registration_time.has_value());

    // Apart from the change made behind the store's back, the cache holds exactly the row.
    auto loaded = fresh_store()->get_video_by_uuid("u1");
    ASSERT_TRUE(loaded.has_value());
    loaded->file_name = "u1.mp4";
    EXPECT_EQ(*cached, *loaded);
}

TEST_F(VideoStore, LookupOfAMissingVideoCachesNothing) {
    EXPECT_FALSE(store_->get_video_by_uuid("later").has_value());
    schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration) "
                  "VALUES ('later', '/p', 'n', 1.0)");
    EXPECT_TRUE(store_->get_video_by_uuid("later").has_value());
}

TEST_F(VideoStore, CacheFollowsEveryWriteOfThisStore) {
    store_->register_video(record("u1"));
    ASSERT_EQ(store_->get_video_by_uuid("u1")->status, db::VideoStatus::pending);

    // A change behind the store's back is not seen while the record is cached...
    schema_->exec("UPDATE videos SET fs_json = TRUE WHERE file_uuid = 'u1'");
    EXPECT_FALSE(store_->get_video_by_uuid("u1")->storage_status.fs_json);

    // ...but each write through the store is.
    store_->update_video_status("u1", db::VideoStatus::completed);
    auto after_status = store_->get_video_by_uuid("u1");
    EXPECT_EQ(after_status->status, db::VideoStatus::completed);
    EXPECT_EQ(scalar("SELECT status FROM videos WHERE file_uuid = 'u1'"), "completed");

    store_->update_storage_status("u1", "qvector_chunk", true);
    auto after_flag = store_->get_video_by_uuid("u1");
    EXPECT_TRUE(after_flag->storage_status.qvector_chunk);
    EXPECT_TRUE(after_flag->storage_status.fs_json);  // reloaded: the outside change shows now
    EXPECT_EQ(after_flag->status, db::VideoStatus::completed);

    auto again = record("u1");
    again.status = db::VideoStatus::failed;
    again.file_name = "again.mp4";
    store_->register_video(again);
    auto after_register = store_->get_video_by_uuid("u1");
    EXPECT_EQ(after_register->status, db::VideoStatus::failed);
    EXPECT_EQ(after_register->file_name, "again.mp4");
    EXPECT_TRUE(after_register->storage_status.qvector_chunk);

    store_->delete_video("u1");
    EXPECT_FALSE(store_->get_video_by_uuid("u1").has_value());
}

TEST_F(VideoStore, ConcurrentLookupsNeverLeaveAnOlderRecordCachedAfterAWrite) {
    store_->register_video(record("u1"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) store_->get_video_by_uuid("u1");
        });
    }
    // Flag and status writes evict; lookups keep reloading in between.
    bool flag = false;
    for (int i = 0; i < 30; ++i) {
        flag = !flag;
        store_->update_storage_status("u1", "fs_json", flag);
        store_->update_video_status("u1", i % 2 ? db::VideoStatus::failed : db::VideoStatus::processing);
    }
    stop = true;
    for (auto& t : readers) t.join();
    auto cached = store_->get_video_by_uuid("u1");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->storage_status.fs_json, flag);
    EXPECT_EQ(cached->status, db::VideoStatus::failed);
}

TEST_F(VideoStore, StatusUpdateOfAnUncachedVideoIsReadFromTheTable) {
    store_->register_video(record("u1"));
    auto other = fresh_store();
    other->update_video_status("u1", db::VideoStatus::failed);
    EXPECT_EQ(other->get_video_by_uuid("u1")->status, db::VideoStatus::failed);
}

TEST_F(VideoStore, InvalidStorageFieldFailsBeforeAnyStatement) {
    store_->register_video(record("u1"));
    for (const char* bad : {"fs_JSON", "status", "fs_json = TRUE, status", ""}) {
        try {
            store_->update_storage_status("u1", bad, true);
            FAIL() << "accepted " << bad;
        } catch (const quorvane::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid storage field: ") + bad);
        }
    }
    EXPECT_EQ(scalar("SELECT fs_json FROM videos"), "f");
    for (auto name : db::StorageStatus::kFieldNames) {
        EXPECT_NO_THROW(store_->update_storage_status("u1", name, true)) << name;
    }
    auto v = store_->get_video_by_uuid("u1");
    EXPECT_EQ(v->storage_status, (db::StorageStatus{true, true, true, true, true, true, true}));
}

TEST_F(VideoStore, RowsWithNullsAndUnknownStatusDecodeWithDefaultsAndCutSummary) {
    schema_->exec(
        "INSERT INTO videos (file_uuid, file_path, file_name, duration, status, width, fps, "
        "total_frames, fs_video, cut_done, cut_count, cut_max_duration, scene_done, audio_tracks) "
        "VALUES ('nulls', '/p', 'n', 2.0, 'Completed', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL), "
        "('cut', '/p2', 'n2', 3.0, 'weird', 320, 24.0, 72, TRUE, TRUE, 14, 6.5, TRUE, "
        "'[{\"index\": 1, \"codec\": \"aac\"}]')");
    auto nulls = store_->get_video_by_uuid("nulls");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->status, db::VideoStatus::pending);
    EXPECT_EQ(nulls->width, 0);
    EXPECT_EQ(nulls->fps, 0.0);
    EXPECT_EQ(nulls->total_frames, 0);
    EXPECT_FALSE(nulls->storage_status.fs_video);
    EXPECT_FALSE(nulls->cut_done);
    EXPECT_EQ(nulls->cut_count, 0);
    EXPECT_EQ(nulls->cut_max_duration, 0.0);
    EXPECT_FALSE(nulls->scene_done);
    EXPECT_FALSE(nulls->audio_tracks.has_value());

    auto cut = store_->get_video_by_uuid("cut");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->status, db::VideoStatus::pending);
    EXPECT_TRUE(cut->cut_done);
    EXPECT_EQ(cut->cut_count, 14);
    EXPECT_EQ(cut->cut_max_duration, 6.5);
    EXPECT_TRUE(cut->scene_done);
    EXPECT_EQ(cut->audio_tracks, nlohmann::json::parse(R"([{"index": 1, "codec": "aac"}])"));
    EXPECT_EQ(cut->total_frames, 72);
}

TEST_F(VideoStore, SearchFiltersPagesAndCounts) {
    struct Row {
        const char* uuid;
        const char* name;
        const char* status;
    };
    const Row rows[] = {
        {"a", "Holiday Beach.mp4", "completed"}, {"b", "beach_party.mov", "pending"},
        {"c", "office.mp4", "processing"},      {"d", "BEACH-ÄRGER.mkv", "failed"},
        {"e", "beach odd.mp4", "archived"},      {"f", "mountain.mp4", "completed"},
    };
    for (const auto& r : rows) {
        schema_->exec(std::string("INSERT INTO videos (file_uuid, file_path, file_name, duration, "
                                  "status) VALUES ('") +
                      r.uuid + "', '/media/" + r.name + "', '" + r.name + "', 1.0, '" + r.status + "')");
    }
    struct Case {
        std::optional<std::string> search;
        std::optional<bool> completed;
        std::int32_t limit;
        std::int64_t offset;
        std::vector<std::string> expected;  // newest id first
        std::int64_t total;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 10, 0, {"f", "e", "d", "c", "b", "a"}, 6},
        {std::nullopt, std::nullopt, 2, 0, {"f", "e"}, 6},
        {std::nullopt, std::nullopt, 2, 4, {"b", "a"}, 6},
        {std::nullopt, std::nullopt, 2, 10, {}, 6},
        {std::nullopt, true, 10, 0, {"f", "a"}, 2},
        {std::nullopt, false, 10, 0, {"d", "c", "b"}, 3},
        {std::string("BEACH"), std::nullopt, 10, 0, {"e", "d", "b", "a"}, 4},
        {std::string("ärger"), std::nullopt, 10, 0, {"d"}, 1},  // Unicode lower case
        {std::string("beach"), false, 1, 1, {"b"}, 2},
        {std::string(""), std::nullopt, 10, 0, {"f", "e", "d", "c", "b", "a"}, 6},
        // _ keeps its LIKE meaning: any one character after "beach"
        {std::string("beach_"), std::nullopt, 10, 0, {"e", "d", "b", "a"}, 4},
        {std::string("%"), true, 10, 0, {"f", "a"}, 2},
        {std::string("'; DROP TABLE videos; --"), std::nullopt, 10, 0, {}, 0},
    };
    for (const auto& c : cases) {
        auto page = store_->search_videos(c.search, c.completed, c.limit, c.offset);
        std::vector<std::string> got;
        for (const auto& v : page.videos) got.push_back(v.file_uuid);
        EXPECT_EQ(got, c.expected) << "search " << c.search.value_or("(none)") << " limit "
                                   << c.limit << " offset " << c.offset;
        EXPECT_EQ(page.total, c.total) << "search " << c.search.value_or("(none)");
    }
    auto listed = store_->list_videos(3, 0);
    EXPECT_EQ(listed.total, 6);
    ASSERT_EQ(listed.videos.size(), 3u);
    EXPECT_EQ(listed.videos[0].file_uuid, "f");
}

TEST_F(VideoStore, SearchMatchesProbeJsonText) {
    auto v = record("u1");
    v.probe_json = nlohmann::json{{"format", {{"tags", {{"title", "Secret Ceremony"}}}}}};
    store_->register_video(v);
    EXPECT_EQ(store_->search_videos(std::string("ceremony"), std::nullopt, 10, 0).total, 1);
}

class VideoDeletion : public VideoStore {
protected:
    // Rows naming the video in every table whose rows name videos, by UUID (a text column
    // file_uuid or uuid) or by row id (an integer column file_id or video_id), as the schema has
    // them, so a table added later is walked too ("table.column" -> count).
    std::map<std::string, long> rows_naming(const std::string& uuid, std::int64_t id) const {
        std::map<std::string, long> out;
        for (const auto& r : sql("SELECT table_name, column_name, data_type FROM information_schema.columns "
                                 "WHERE table_schema = current_schema() AND ((column_name IN ('file_uuid', 'uuid') "
                                 "AND data_type = 'text') OR (column_name IN ('file_id', 'video_id') "
                                 "AND data_type IN ('integer', 'bigint')))")) {
            const std::string table = r[0].c_str(), column = r[1].c_str();
            const bool text = std::string(r[2].c_str()) == "text";
            const std::string value = text ? "'" + uuid + "'" : std::to_string(id);
            out[table + "." + column] =
                sql("SELECT count(*) FROM " + table + " WHERE " + column + " = " + value).at(0)[0].as<long>();
        }
        return out;
    }
    // The rows an earlier processing of the video leaves, in every table that names videos.
    void seed(const std::string& u, std::int64_t id, int identity) const {
        const std::string ids = std::to_string(id), who = std::to_string(identity);
        schema_->exec(
            "INSERT INTO chunk_vectors (chunk_id, uuid) VALUES ('1', '" + u + "');"
            "INSERT INTO chunk (file_id, file_uuid, chunk_id, chunk_type, content) VALUES (" + ids + ", '" + u +
            "', '1', 'sentence', '{}');"
            "INSERT INTO child_chunks (parent_id, start_frame, end_frame, fps, start_time, end_time, raw_text, "
            "speaker_ids) SELECT id, 0, 1, 25, 0, 0.04, 'x', '{}' FROM chunk WHERE file_uuid = '" + u + "';"
            "INSERT INTO pre_chunks (file_uuid, processor_type) VALUES ('" + u + "', 'asr');"
            "INSERT INTO pre_chunks (file_id, source_type, start_frame, end_frame) VALUES (" + ids + ", 'asr', 0, 1);"
            "INSERT INTO frames (file_id, frame_number, timestamp, fps) VALUES (" + ids + ", 1, 0.0, 25.0);"
            "INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, trace_id, identity_id) "
            "VALUES ('f1', '" + u + "', 1, 0.9, 1, " + who + ");"
            "INSERT INTO cut (file_uuid, scene_number, start_frame, end_frame) VALUES ('" + u + "', 1, 0, 10);"
            "INSERT INTO monitor_jobs (uuid, video_id, status) VALUES ('" + u + "', " + ids + ", 'pending'), ('" +
            u + "', " + ids + ", 'running'), ('" + u + "', " + ids + ", 'completed');"
            "INSERT INTO processor_results (job_id, processor, file_uuid) SELECT id, 'asr', uuid FROM monitor_jobs "
            "WHERE uuid = '" + u + "';"
            "INSERT INTO job_follow_ups (job_id, file_uuid, task) SELECT id, uuid, 'rule1' FROM monitor_jobs "
            "WHERE uuid = '" + u + "' AND status = 'completed';"
            // The video's trace 1 is bound to the identity its faces are bound to.
            "INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid) VALUES (" + who +
            ", 'trace', '1', '" + u + "');");
    }
};

TEST_F(VideoDeletion, RemovesEveryRowThatNamesTheVideoAndCancelsItsOpenJobs) {
    const auto gone = store_->register_video(record("gone"));
    const auto stays = store_->register_video(record("stays"));
    seed("gone", gone, 10);
    seed("stays", stays, 20);
    // Trace bindings written before bindings named their video: one that the faces of both
    // videos share (not the removed video's alone) and one of the removed video's faces alone;
    // and a speaker binding, which no video owns.
    schema_->exec("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, trace_id, identity_id) "
                  "VALUES ('f2', 'gone', 2, 0.9, 2, 30), ('f2', 'stays', 2, 0.9, 2, 30);"
                  "INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES "
                  "(30, 'trace', '2'), (10, 'speaker', 'SPEAKER_00'), (10, 'trace', '1')");

    const auto before = rows_naming("gone", gone);
    const auto others = rows_naming("stays", stays);
    for (const auto& [column, n] : before) {
        EXPECT_GT(n, 0) << column << " names videos but the test leaves no row of the video in it: seed one, "
                        << "and make delete_video remove it";
    }
    ASSERT_TRUE(store_->get_video_by_uuid("gone").has_value());

    const db::VideoDeletion done = store_->delete_video("gone");
    EXPECT_TRUE(done.row_deleted);
    EXPECT_EQ(done.jobs_cancelled, 2);
    EXPECT_TRUE(done.unregistered);

    // Its jobs stay, as the record of what was cancelled; nothing of it is left open.
    for (const auto& [column, n] : rows_naming("gone", gone)) {
        EXPECT_EQ(n, column.starts_with("monitor_jobs.") ? 3 : 0) << column;
    }
    EXPECT_EQ(scalar("SELECT string_agg(status || ':' || COALESCE(last_error, '-'), ',' ORDER BY id) "
                     "FROM monitor_jobs WHERE uuid = 'gone'"),
              "cancelled:Video unregistered,cancelled:Video unregistered,completed:-");
    EXPECT_EQ(rows_naming("stays", stays), others) << "the other video lost rows";
    EXPECT_EQ(scalar("SELECT count(*) FROM child_chunks"), "1");
    EXPECT_EQ(scalar("SELECT string_agg(identity_id || ':' || identity_value, ',' ORDER BY id) "
                     "FROM identity_bindings"),
              "20:1,30:2,10:SPEAKER_00");
    EXPECT_FALSE(store_->get_video_by_uuid("gone").has_value());

    quorvane::testing::LogCapture logs;
    const auto unknown = store_->delete_video("never-registered");
    EXPECT_FALSE(unknown.row_deleted);
    EXPECT_TRUE(unknown.unregistered);
    EXPECT_EQ(logs.count_starting_with("[PostgresDb] Deleting video: never-registered"), 1);
    EXPECT_EQ(logs.count_starting_with("[PostgresDb] Video deleted: never-registered"), 1);
}

// The worker folds a job's UUID to lower case: the jobs of either form are the lower-case
// video's, and a request in another case than the registered one removes nothing of it.
TEST_F(VideoDeletion, JobsGoWithTheVideoTheWorkerFoldsThemTo) {
    store_->register_video(record("abc"));
    schema_->exec("INSERT INTO monitor_jobs (uuid) VALUES ('abc'), ('ABC')");
    const auto other_case = store_->delete_video("ABC");
    EXPECT_FALSE(other_case.row_deleted);
    EXPECT_EQ(other_case.jobs_cancelled, 0);
    EXPECT_FALSE(other_case.unregistered);
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "1");

    const auto done = store_->delete_video("abc");
    EXPECT_EQ(done.jobs_cancelled, 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM monitor_jobs WHERE status = 'cancelled'"), "2");
}

TEST_F(VideoStore, FailedDeletionRollsBackAndKeepsTheCachedRecord) {
    store_->register_video(record("u1"));
    schema_->exec("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content) "
                  "VALUES ('u1', '1', 'sentence', '{}')");
    // Make the last deletion, of the video row, fail.
    schema_->exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
                  "CREATE TRIGGER refuse BEFORE DELETE ON videos FOR EACH ROW EXECUTE FUNCTION refuse()");
    EXPECT_THROW(store_->delete_video("u1"), db::DatabaseError);
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk WHERE file_uuid = 'u1'"), "1");
    EXPECT_TRUE(store_->get_video_by_uuid("u1").has_value());
}

TEST_F(VideoStore, FileListingNewestFirstWithUtcCreationTimes) {
    schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, status, created_at) "
                  "VALUES ('old', '/o', 'o', 1.0, 'pending', '2021-03-04 05:06:07.25+02'), "
                  "('new', '/n', 'n', 1.0, 'completed', '2023-01-01 00:00:00+00')");
    auto files = store_->list_files(10, 0);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_uuid, "new");
    EXPECT_EQ(files[1].file_uuid, "old");
    using namespace std::chrono;
    EXPECT_EQ(files[1].created_at, sys_days(2021y / 3 / 4) + 3h + 6min + 7s + 250ms);
    EXPECT_EQ(store_->list_files(1, 1).at(0).file_uuid, "old");

    auto one = store_->get_file_by_uuid("new");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->status, "completed");
    EXPECT_FALSE(store_->get_file_by_uuid("missing").has_value());
}

}  // namespace
