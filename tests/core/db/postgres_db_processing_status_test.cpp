// The processing status document of videos against the local PostgreSQL.
// test-labels: store

#include <nlohmann/json.hpp>

#include "core/db/processing_status.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
using nlohmann::json;

namespace {

// Writes the processing_status column of videos through store_ and reads it back as parsed JSON,
// so most checks compare whole documents and notice an extra or a missing member, whatever the key
// order. Starting and completing replace the document except for its agents member, while progress
// updates change entries under progress and leave the rest. Videos are inserted with plain SQL,
// which lets a test begin from a NULL, partial or malformed document.
class ProcessingStatus : public quorvane::testing::StoreFixture {
protected:
    // The document is pasted into the statement as an SQL expression. The default therefore stores
    // SQL NULL, and JSON text has to arrive with its own single quotes around it.
    void add_video(const std::string& uuid, const std::string& document = "NULL") const {
        sql("INSERT INTO videos (file_uuid, file_path, file_name, duration, processing_status) "
            "VALUES ('" + uuid + "', '/v/" + uuid + ".mp4', '" + uuid + ".mp4', 10, " + document +
            ")");
    }
    // SQL NULL comes back from scalar as the text NULL, which is not valid JSON, so it is mapped
    // to a null json value before parsing.
    json document(const std::string& uuid) const {
        std::string text =
            scalar("SELECT processing_status::text FROM videos WHERE file_uuid = '" + uuid + "'");
        return text == "NULL" ? json() : json::parse(text);
    }
    // Builds the expected progress entry. The percentage is passed in and not computed, so that
    // the tests state the rounding result on their own instead of repeating the code under test.
    static json entry(std::uint64_t current, std::uint64_t total, std::uint32_t percentage,
                      const std::string& status) {
        return json{{"current_frame", current}, {"total_frames", total},
                    {"percentage", percentage}, {"status", status}};
    }
};

// A total of zero gives 0 percent instead of a division by zero, and values above 100 are kept.
// Results too large for 32 bits stop at the largest value instead of wrapping.
TEST(ProgressPercentage, RoundsHalfAwayFromZeroAndSaturates) {
    struct Case {
        std::uint64_t current, total;
        std::uint32_t expected;
    };
    // The halves decide the rounding rule: 1 of 200 is 0.5 and gives 1, 1 of 8 is 12.5 and gives
    // 13, while 1 of 400 is 0.25 and gives 0.
    const Case cases[] = {
        {1, 200, 1},   {1, 8, 13},   {1, 3, 33},  {2, 3, 67},     {3, 2, 150},
        {0, 0, 0},     {500, 0, 0},  {0, 10, 0},  {10, 10, 100},  {1, 400, 0},
        {UINT64_MAX, 1, UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::progress_percentage(c.current, c.total), c.expected)
            << c.current << " of " << c.total;
    }
}

// Names are upper-cased by Unicode rules, so ß grows to SS and the key can be longer than the name
// passed in.
TEST_F(ProcessingStatus, InitWritesUpperCaseProcessorsWithPendingEntries) {
    add_video("v1");
    store_->init_processing_status("v1", {"asr", "visual_chunk", "asr", "straße"}, 250);
    // The repeated asr stays twice in active_processors, which keeps the caller's order, but has a
    // single entry in progress because object keys are unique.
    json expected = {
        {"phase", "PROCESSING"},
        {"active_processors", {"ASR", "VISUAL_CHUNK", "ASR", "STRASSE"}},
        {"total_frames", 250},
        {"progress",
         {{"ASR", entry(0, 250, 0, "pending")},
          {"VISUAL_CHUNK", entry(0, 250, 0, "pending")},
          {"STRASSE", entry(0, 250, 0, "pending")}}},
    };
    EXPECT_EQ(document("v1"), expected);

    // A second start replaces the first document completely. With no processors the list and the
    // progress object are present but empty, not null or absent.
    store_->init_processing_status("v1", {}, 0);
    EXPECT_EQ(document("v1"), (json{{"phase", "PROCESSING"},
                                    {"active_processors", json::array()},
                                    {"total_frames", 0},
                                    {"progress", json::object()}}));
}

// An update touches one key under progress. ASR had a pending entry that is replaced, YOLO had
// none and gets one, and CUT stays as it was started.
TEST_F(ProcessingStatus, ProgressUpdateReplacesOrAddsOneEntry) {
    add_video("v1");
    store_->init_processing_status("v1", {"asr", "cut"}, 8);
    store_->update_processor_progress("v1", "asr", 1, 8, "running");
    store_->update_processor_progress("v1", "yolo", 8, 8, "completed");
    json doc = document("v1");
    EXPECT_EQ(doc["phase"], "PROCESSING");
    // Progress reported for yolo does not add it to the active processors, which still show what
    // the start call was given.
    EXPECT_EQ(doc["active_processors"], (json{"ASR", "CUT"}));
    EXPECT_EQ(doc["progress"]["ASR"], entry(1, 8, 13, "running"));
    EXPECT_EQ(doc["progress"]["CUT"], entry(0, 8, 0, "pending"));
    EXPECT_EQ(doc["progress"]["YOLO"], entry(8, 8, 100, "completed"));
}

// The batch write has to match a loop of single updates, so the same entries go to two videos that
// begin with the same document, and the two results are compared.
TEST_F(ProcessingStatus, SeveralProgressEntriesInOneWriteEndAsWrittenOneByOne) {
    // The cut processor appears twice, so the later entry has to win, as it would when written one
    // after the other.
    const std::vector<db::ProcessorProgress> entries = {
        {"asr", 0, 8, "running"}, {"cut", 0, 8, "running"}, {"cut", 8, 8, "completed"}, {"visual_chunk", 1, 8, "running"}};
    struct Case {
        const char* name;
        std::string document;  // the column before the writes
    };
    // The starting points include agents and untouched entries that must survive, and a progress
    // member that is an array, into which no key could be merged.
    const Case cases[] = {
        {"a PROCESSING document", "'{\"phase\": \"PROCESSING\", \"agents\": {\"five_w1h\": 1}, "
                                  "\"progress\": {\"ASR\": {\"status\": \"pending\"}, \"YOLO\": {\"status\": \"pending\"}}}'"},
        {"a NULL document", "NULL"},
        {"a document without progress", "'{\"phase\": \"PROCESSING\"}'"},
        {"a progress that is no object", "'{\"progress\": [1]}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's rows so that the same two uuids can be inserted again.
        sql("DELETE FROM videos");
        add_video("one", c.document);
        add_video("batch", c.document);
        for (const auto& e : entries) {
            store_->update_processor_progress("one", e.processor, e.current_frame, e.total_frames, e.status);
        }
        store_->update_processors_progress("batch", entries);
        EXPECT_EQ(document("batch"), document("one"));
        // Comparing the two documents would also pass if both were wrong in the same way, so one
        // entry is checked against a fixed value.
        EXPECT_EQ(document("batch")["progress"]["CUT"], entry(8, 8, 100, "completed"));
    }
    // No entries: nothing is written.
    const std::string before = scalar("SELECT updated_at::text FROM videos WHERE file_uuid = 'batch'");
    // An unchanged updated_at shows that an empty list leaves the row alone, beyond leaving the
    // document equal.
    store_->update_processors_progress("batch", {});
    EXPECT_EQ(scalar("SELECT updated_at::text FROM videos WHERE file_uuid = 'batch'"), before);

    // A fresh document with the entries in the same write ends as the fresh one, then the entries.
    sql("DELETE FROM videos");
    // Holds agents, which a fresh start keeps, beside an old phase and chunk count that it does
    // not. The SQL quotes are already part of the string.
    const std::string agents = "'{\"agents\": {\"five_w1h\": 1}, \"phase\": \"COMPLETED\", \"chunks_count\": 3}'";
    add_video("one", agents);
    add_video("fresh", agents);
    store_->init_processing_status("one", {"asr", "cut", "yolo"}, 8);
    store_->update_processors_progress("one", entries);
    // The fourth argument carries the entries, so one call does the work of the two calls made for
    // the other video.
    store_->init_processing_status("fresh", {"asr", "cut", "yolo"}, 8, entries);
    EXPECT_EQ(document("fresh"), document("one"));
    // None of the entries names yolo, so it keeps the pending state with the total of 8 from the
    // start.
    EXPECT_EQ(document("fresh")["progress"]["YOLO"], entry(0, 8, 0, "pending"));
}

TEST_F(ProcessingStatus, ProgressUpdateOnANullDocumentCreatesIt) {
    add_video("v1");
    // The created document holds progress and nothing else: no phase or processor list is made up.
    // Frame 3 of 2 is stored as 150 percent, not cut to 100.
    store_->update_processor_progress("v1", "visual_chunk", 3, 2, "running");
    EXPECT_EQ(document("v1"), (json{{"progress", {{"VISUAL_CHUNK", entry(3, 2, 150, "running")}}}}));

    // A document without a "progress" member gets one too; its other members stay.
    add_video("v2", "'{\"phase\": \"PROCESSING\"}'");
    store_->update_processor_progress("v2", "asr", 0, 0, "running");
    EXPECT_EQ(document("v2"),
              (json{{"phase", "PROCESSING"}, {"progress", {{"ASR", entry(0, 0, 0, "running")}}}}));
}

// The rows of v2 are there to be ignored. Its end frame of 9999 and its index of 7 would change
// the figures if a count missed the video filter.
TEST_F(ProcessingStatus, CompletionCountsOnlyThisVideosChunksAndPreChunks) {
    add_video("v1");
    add_video("v2");
    sql("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, content, start_frame, end_frame) VALUES "
        "('v1', 'c1', 'sentence', '{}', 0, 100), ('v1', 'c2', 'sentence', '{}', 100, 250), "
        "('v1', 'c3', 'time', '{}', NULL, NULL), ('v2', 'c1', 'sentence', '{}', 0, 9999)");
    sql("INSERT INTO pre_chunks (file_uuid, processor_type, coordinate_index) VALUES "
        "('v1', 'asr', 0), ('v1', 'asr', 1), ('v1', 'yolo', 1), ('v1', 'yolo', 5), "
        "('v2', 'asr', 7)");
    store_->init_processing_status("v1", {"asr"}, 300);
    store_->update_processing_status_completed("v1", 300);
    // The start call's active processor and progress are emptied. The time chunk counts among the
    // 3 chunks although its frames are NULL. The four pre-chunks have the indexes 0, 1, 1 and 5,
    // and pre_chunks_frames is 3 because the index shared by asr and yolo counts once.
    EXPECT_EQ(document("v1"), (json{{"phase", "COMPLETED"},
                                    {"active_processors", json::array()},
                                    {"total_frames", 300},
                                    {"chunks_count", 3},
                                    {"chunks_frames", 250},
                                    {"pre_chunks_count", 4},
                                    {"pre_chunks_frames", 3},
                                    {"progress", json::object()}}));

    // Without chunks and pre-chunks every count is zero.
    add_video("v3");
    // This video was never started, so completion also has to work on a NULL document, and the
    // figures must be 0 where an SQL maximum over no rows would be NULL.
    store_->update_processing_status_completed("v3", 0);
    json empty = document("v3");
    EXPECT_EQ(empty["chunks_count"], 0);
    EXPECT_EQ(empty["chunks_frames"], 0);
    EXPECT_EQ(empty["pre_chunks_count"], 0);
    EXPECT_EQ(empty["pre_chunks_frames"], 0);

    // A progress update after completion lands in the empty progress object.
    store_->update_processor_progress("v1", "face", 5, 10, "running");
    json after = document("v1");
    EXPECT_EQ(after["phase"], "COMPLETED");
    EXPECT_EQ(after["progress"], (json{{"FACE", entry(5, 10, 50, "running")}}));
}

TEST_F(ProcessingStatus, WholeDocumentWritesKeepTheAgentsStatus) {
    const json agents = {{"five_w1h", {{"status", "done"}, {"at", "2024-01-01"}}}};
    // dump gives JSON without single quotes for these values, so it can be wrapped in SQL quotes
    // as it is.
    add_video("v1", "'" + json{{"phase", "COMPLETED"}, {"chunks_count", 9}, {"agents", agents}}
                              .dump() + "'");
    store_->init_processing_status("v1", {"asr"}, 10);
    json doc = document("v1");
    EXPECT_EQ(doc["agents"], agents);
    // Shows that the start call builds a new document and carries over agents, instead of merging
    // into the old one.
    EXPECT_FALSE(doc.contains("chunks_count")) << "a member of the earlier document survived";
    EXPECT_EQ(doc["phase"], "PROCESSING");

    store_->update_processing_status_completed("v1", 10);
    doc = document("v1");
    EXPECT_EQ(doc["agents"], agents);
    EXPECT_EQ(doc["phase"], "COMPLETED");
}

// A write for a missing uuid is silently without effect: it neither throws nor inserts a video,
// and the other video's document stays NULL. Callers get no sign that the uuid was wrong.
TEST_F(ProcessingStatus, WritesForAnUnknownVideoChangeNothing) {
    add_video("v1");
    EXPECT_NO_THROW(store_->init_processing_status("nope", {"asr"}, 1));
    EXPECT_NO_THROW(store_->update_processor_progress("nope", "asr", 1, 1, "running"));
    EXPECT_NO_THROW(store_->update_processing_status_completed("nope", 1));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM videos"), "1");
    EXPECT_TRUE(document("v1").is_null());
}

TEST_F(ProcessingStatus, CachedVideoRecordSeesTheNewDocument) {
    add_video("v1");
    // Without this first read the later ones would go to the database anyway and could not reveal
    // a stale cache entry.
    ASSERT_TRUE(store_->get_video_by_uuid("v1").has_value());  // now cached
    store_->init_processing_status("v1", {"cut"}, 5);
    auto video = store_->get_video_by_uuid("v1");
    ASSERT_TRUE(video && video->processing_status);
    // json with braces around one string builds an array of one element, which is the shape of
    // active_processors.
    EXPECT_EQ((*video->processing_status)["active_processors"], (json{"CUT"}));
    // The read above has put the record in the cache again, so this checks that progress updates
    // refresh it as well as the start call.
    store_->update_processor_progress("v1", "cut", 5, 5, "completed");
    video = store_->get_video_by_uuid("v1");
    EXPECT_EQ((*video->processing_status)["progress"]["CUT"]["status"], "completed");
}

}  // namespace
