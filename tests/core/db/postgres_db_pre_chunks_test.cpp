// Pre-chunk store against the local PostgreSQL.
// test-labels: store

#include <limits>

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;

namespace {

// Drives the pre-chunk writes of store_ against a real PostgreSQL schema and reads the rows back
// with scalar, mostly as one joined string, so a single comparison covers column values, row order
// and row count. The batch calls append rows under a video uuid, while store_pre_chunk updates the
// row already held for the same span. SetUp registers the videos before a test writes rows that
// name them.
class PreChunkStore : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so this
        // override would otherwise go on to register videos on a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure()) return;
        // The workbench's rows name videos 1, 3 and 4 by id.
        register_videos({"vid-1", "vid-2", "vid-3", "vid-4"}, 1);
        // The segment batch test builds these uuids as "vid-" plus the kind, so a new kind in its
        // table needs its video registered here.
        register_videos({"vid-asr", "vid-cut", "vid-scene"}, 10);
    }
};

// Segment i spans 25 frames with an inclusive end and starts at second i, so segment 2 covers
// frames 50 to 74 and runs from 2.0 to 2.96. A count of 0 gives an empty list.
std::vector<db::SegmentPreChunk> segments(int n) {
    std::vector<db::SegmentPreChunk> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({i, i * 25, i * 25 + 24, i * 1.0, i * 1.0 + 0.96,
                       nlohmann::json{{"text", "segment " + std::to_string(i)}}});
    }
    return out;
}

TEST_F(PreChunkStore, SegmentBatchesWriteOneTimeRowPerItemOfTheirKind) {
    using Store = void (db::PostgresDb::*)(std::string_view, const std::vector<db::SegmentPreChunk>&) const;
    // Holds the kind, which is both the uuid suffix and the expected processor_type, next to the
    // member function that should write it.
    struct Case {
        const char* kind;
        Store store;
    };
    const Case cases[] = {
        {"asr", &db::PostgresDb::store_asr_pre_chunks_batch},
        {"cut", &db::PostgresDb::store_cut_pre_chunks_batch},
        {"scene", &db::PostgresDb::store_scene_pre_chunks_batch},
    };
    for (const auto& c : cases) {
        ((*store_).*c.store)(std::string("vid-") + c.kind, segments(3));
        // The ORDER BY inside string_agg fixes the row order, which SQL otherwise leaves open.
        // Whole doubles print without a fraction, so a start time of 1.0 reads as 1.
        EXPECT_EQ(scalar(std::string("SELECT string_agg(concat_ws('|', processor_type, coordinate_type, "
                                     "coordinate_index, start_frame, end_frame, start_time, end_time, "
                                     "data->>'text'), ';' ORDER BY coordinate_index) FROM pre_chunks "
                                     "WHERE file_uuid = 'vid-") + c.kind + "'"),
                  std::string(c.kind) + "|time|0|0|24|0|0.96|segment 0;" + c.kind +
                      "|time|1|25|49|1|1.96|segment 1;" + c.kind + "|time|2|50|74|2|2.96|segment 2")
            << c.kind;
    }
}

// Batch writes append without looking for earlier rows: two calls with two segments each leave
// four rows. A caller that repeats a result has to remove the earlier rows itself if it wants them
// once.
TEST_F(PreChunkStore, StoringTheSameResultTwiceStoresItsRowsTwice) {
    store_->store_asr_pre_chunks_batch("vid-1", segments(2));
    store_->store_asr_pre_chunks_batch("vid-1", segments(2));
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks WHERE file_uuid = 'vid-1'"), "4");
}

// Covers the segment path and the frame path, neither of which may fail on an empty list. The
// count has no video filter, so a row under another uuid would show too.
TEST_F(PreChunkStore, EmptyBatchInsertsNothing) {
    store_->store_cut_pre_chunks_batch("vid-1", {});
    store_->store_raw_pre_chunks_batch("vid-1", "ocr", {});
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks"), "0");
}

TEST_F(PreChunkStore, FrameBatchFillsTheFrameNumberThriceAndNoEndTime) {
    // The second item has no timestamp and an empty array as data, to show that a missing time
    // becomes SQL NULL while an empty array is stored as [] and not dropped.
    store_->store_raw_pre_chunks_batch(
        "vid-1", "yolo",
        {{12, 0.48, nlohmann::json{{"objects", 2}}}, {13, std::nullopt, nlohmann::json::array()}});
    // concat_ws skips NULL arguments, which would shift the later fields to the left, so the two
    // time columns are turned into the word null first.
    EXPECT_EQ(scalar("SELECT string_agg(concat_ws('|', processor_type, coordinate_type, "
                     "coordinate_index, start_frame, end_frame, COALESCE(start_time::text, 'null'), "
                     "COALESCE(end_time::text, 'null'), data::text), ';' ORDER BY coordinate_index) "
                     "FROM pre_chunks"),
              "yolo|frame|12|12|12|0.48|null|{\"objects\": 2};yolo|frame|13|13|13|null|null|[]");
}

// A batch is all or nothing. Segments 0 and 1 satisfy the constraint and are inserted before
// segment 2 is refused, so the final count of 0 shows that they were rolled back.
TEST_F(PreChunkStore, BatchFailingMidwayLeavesNothingBehind) {
    // The third segment (index 2) is refused by the table.
    schema_->exec("ALTER TABLE pre_chunks ADD CONSTRAINT refuse_third CHECK (coordinate_index <> 2)");
    // A plain try block is used because the SQLSTATE has to be read from the exception. FAIL ends
    // the test if nothing is thrown.
    try {
        store_->store_asr_pre_chunks_batch("vid-1", segments(5));
        FAIL() << "expected the third insert to fail";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(e.sqlstate(), "23514") << e.what();  // check_violation
    }
    // The frame path meets the same constraint because it stores the frame number as
    // coordinate_index, so frame 2 is refused after frames 0 and 1.
    EXPECT_THROW(store_->store_raw_pre_chunks_batch(
                     "vid-1", "face", {{0, 0.0, {}}, {1, 0.1, {}}, {2, 0.2, {}}, {3, 0.3, {}}}),
                 db::DatabaseError);
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks"), "0");
    // The pool is still usable afterwards.
    store_->store_asr_pre_chunks_batch("vid-1", segments(2));
    // The constraint is still in place, but two segments have the indexes 0 and 1 and so pass it.
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks"), "2");
}

// The second call repeats file, source type and frame span, and so updates the first row instead
// of adding one. The other values differ between the calls, which lets the final query tell
// replaced columns from kept ones.
TEST_F(PreChunkStore, SingleRowUpsertReturnsTheSameIdAndKeepsSourceFileAndType) {
    db::PreChunk p;
    p.file_id = 3;
    p.source_type = "asr";
    p.source_file = "first.json";
    p.chunk_type = "sentence";
    p.start_frame = 50;
    p.end_frame = 100;
    p.fps = 25.0;
    p.raw_json = nlohmann::json{{"v", 1}};
    p.text_content = "hello";
    p.chunk_id = "c1";
    const auto id = store_->store_pre_chunk(p);
    EXPECT_GT(id, 0);

    p.source_file = "second.json";
    p.chunk_type = "cut";
    p.fps = 50.0;
    p.raw_json = nlohmann::json{{"v", 2}};
    p.text_content = std::nullopt;
    p.processed = true;
    p.chunk_id = std::nullopt;
    EXPECT_EQ(store_->store_pre_chunk(p), id);

    // The aggregates serve to read the one row beside its count. Times follow the new rate: frames
    // 50 and 100 at 50 fps give 1 and 2 seconds, where the first rate of 25 would give 2 and 4.
    // count(column) ignores NULL, so the two zeros show that an unset text and chunk id clear the
    // stored ones.
    EXPECT_EQ(scalar("SELECT concat_ws('|', count(*), min(source_file), min(chunk_type), min(fps), "
                     "min(start_time), min(end_time), min(raw_json::text), bool_and(processed), "
                     "count(text_content), count(chunk_id)) FROM pre_chunks"),
              "1|first.json|sentence|50|1|2|{\"v\": 2}|t|0|0");
}

// A rate that is zero, negative, NaN or infinite cannot turn frames into seconds, so the times are
// worked out at 30 fps while the fps column keeps the value as given.
TEST_F(PreChunkStore, SingleRowWithoutAUsableFrameRateTimesAtThirtyFps) {
    struct Case {
        double fps;
        const char* stored_fps;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-25.0, "-25"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    std::int64_t start = 0;
    for (const auto& c : cases) {
        db::PreChunk p;
        p.file_id = 1;
        p.source_type = "asr";
        p.chunk_type = "sentence";
        p.start_frame = start;
        p.end_frame = start + 90;
        p.fps = c.fps;
        p.raw_json = nlohmann::json::object();
        store_->store_pre_chunk(p);
        // The integer division is exact because start is a multiple of 30. In the second case
        // start is 300, so the row reads 10 to 13 seconds, the 90 frames being 3 seconds.
        EXPECT_EQ(scalar("SELECT concat_ws('|', fps, start_time, end_time) FROM pre_chunks "
                         "WHERE start_frame = " + std::to_string(start)),
                  std::string(c.stored_fps) + "|" + std::to_string(start / 30) + "|" +
                      std::to_string(start / 30 + 3))
            << "fps " << c.fps;
        // Moves to a fresh span, since the same file, source type and frames would update the
        // previous case's row.
        start += 300;
    }
}

TEST_F(PreChunkStore, SingleRowNamesItsVideoAlsoOnARowStoredWithoutOne) {
    // A row written before pre-chunks carried their video, then the same span again.
    sql("INSERT INTO pre_chunks (file_id, source_type, chunk_type, start_frame, end_frame, fps, raw_json) "
        "VALUES (4, 'time', 'time', 0, 250, 25, '{}')");
    db::PreChunk p;
    p.file_id = 4;
    p.file_uuid = "vid-4";
    p.source_type = "time";
    p.chunk_type = "time";
    p.start_frame = 0;
    p.end_frame = 250;
    p.fps = 25.0;
    p.raw_json = nlohmann::json::object();
    // Hits the span of the row inserted by hand, which has no file_uuid, and has to fill that
    // column in on the update.
    store_->store_pre_chunk(p);
    p.start_frame = 250;
    p.end_frame = 500;
    store_->store_pre_chunk(p);
    // string_agg leaves out NULL values, so without coalesce a row that lacks its video would
    // vanish from the list instead of being seen.
    EXPECT_EQ(scalar("SELECT string_agg(coalesce(file_uuid, 'NULL'), ',' ORDER BY start_frame) FROM pre_chunks"),
              "vid-4,vid-4");
    // Deleting by uuid also removes the row that began without one, which works once the update
    // has named its video.
    store_->delete_video("vid-4");
    EXPECT_EQ(scalar("SELECT count(*) FROM pre_chunks"), "0");
}

}  // namespace
