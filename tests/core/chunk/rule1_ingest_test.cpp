// Rule 1 sentence chunks from the pre-chunk layouts the processor pool writes.
// test-labels: pipeline

#include "core/chunk/rule1_ingest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/chunk_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/what_of.hpp"

namespace r1 = quorvane::core::chunk::rule1_ingest;
using quorvane::testing::LogCapture;
using quorvane::testing::what_of;
using Strings = std::vector<std::string>;

namespace {

// ---- the pure lookups ----

TEST(Rule1BestSpeaker, LongestStrictOverlapWinsAndTiesGoToTheEarlier) {
    // The two builders fill just the fields the speaker lookup needs, times in seconds, so that a
    // case below reads as plain intervals.
    auto seg = [](double start, double end) {
        r1::AsrSegment s;
        s.start_time = start;
        s.end_time = end;
        return s;
    };
    auto spk = [](const char* name, double start, double end) {
        r1::AsrxSegment s;
        s.speaker = name;
        s.start_time = start;
        s.end_time = end;
        return s;
    };
    struct Case {
        const char* name;
        r1::AsrSegment segment;
        std::vector<r1::AsrxSegment> speakers;
        const char* expected;
    };
    // Overlap is min(ends) minus max(starts), and a speaker has to beat the best so far by a
    // strictly longer one, starting from zero. In "longest overlap" A shares 3 s, B 7 s and C 1 s
    // with 0..10, so B wins. In "equal overlaps" A and B share 2 s each and the first keeps its
    // place. Touching intervals share 0 s and leave the default UNKNOWN. In the last row UNKNOWN
    // is an ordinary name that wins with 8 s against 2 s.
    const Case cases[] = {
        {"no speakers", seg(1, 2), {}, "UNKNOWN"},
        {"touching at the start does not count", seg(5, 8), {spk("A", 2, 5)}, "UNKNOWN"},
        {"touching at the end does not count", seg(5, 8), {spk("A", 8, 9)}, "UNKNOWN"},
        {"disjoint", seg(5, 8), {spk("A", 0, 1), spk("B", 9, 10)}, "UNKNOWN"},
        {"longest overlap", seg(0, 10), {spk("A", 0, 3), spk("B", 3, 10), spk("C", 9, 12)}, "B"},
        {"equal overlaps: the earlier", seg(0, 10), {spk("A", -1, 2), spk("B", 8, 11)}, "A"},
        {"containing segment", seg(2, 3), {spk("A", 0, 100)}, "A"},
        {"a speaker without name competes as UNKNOWN", seg(0, 10),
         {spk("UNKNOWN", 0, 8), spk("B", 8, 10)}, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r1::find_best_speaker(c.segment, c.speakers), c.expected) << c.name;
    }
}

TEST(Rule1Objects, InclusiveFramesConfidenceAboveHalfFirstSeenWithoutRepeats) {
    // For the range 10..20, frames 9 and 21 lie one step outside and 10 and 20 are the included
    // ends. In frame 10 person sits exactly at 0.5 and is dropped, while dog is just above and
    // kept. Person gets in through frame 20, hence its last place. Names are compared with their
    // case, so dog and Dog are two entries.
    const std::vector<r1::YoloFrame> frames = {
        {9, {{"cat", 0.9}}},
        {10, {{"person", 0.5}, {"dog", 0.5000001}}},
        {12, {{"car", 0.8}, {"dog", 0.9}, {"Dog", 0.9}}},
        {20, {{"person", 0.99}}},
        {21, {{"bus", 0.9}}},
    };
    EXPECT_EQ(r1::find_yolo_objects(10, 20, frames), (Strings{"dog", "car", "Dog", "person"}));
    // No YOLO row falls on frame 11. The lookup gives an empty list and does not borrow the
    // detections of frames 10 or 12.
    EXPECT_EQ(r1::find_yolo_objects(11, 11, frames), Strings{});
    EXPECT_EQ(r1::find_yolo_objects(21, 30, frames), Strings{"bus"});
}

TEST(Rule1Faces, SameRuleAsObjects) {
    // The range 5..7 leaves out f0 and f4 in the frames next to it, and f1 at exactly 0.5 is
    // dropped. f2 qualifies in frames 5 and 7 but is listed once. The optional third member has no
    // effect on the result.
    const std::vector<r1::FaceFrame> frames = {
        {4, {{"f0", 0.9, std::nullopt}}},
        {5, {{"f1", 0.5, std::nullopt}, {"f2", 0.51, 3}}},
        {7, {{"f2", 0.9, std::nullopt}, {"f3", 0.6, std::nullopt}}},
        {8, {{"f4", 0.9, std::nullopt}}},
    };
    EXPECT_EQ(r1::find_face_ids(5, 7, frames), (Strings{"f2", "f3"}));
}

// ---- against the store ----

class Rule1 : public quorvane::testing::ChunkFixture {
protected:
    // Numeric columns are kept as the text PostgreSQL prints, so the tests compare strings such as
    // "25" for fps. The members stand in the order of the SELECT list in chunk_row, which fills
    // them by position.
    struct Row {
        std::string chunk_type, text, start_frame, end_frame, frame_count, file_id, fps, rule;
        nlohmann::json data, metadata;
    };
    Row chunk_row(const std::string& chunk_id) const {
        // COALESCE turns a NULL text into the word NULL, which lets a test tell a missing text
        // from an empty one. The lookup is by chunk_id alone, so two videos holding the same id
        // would fail the size check below.
        auto r = sql("SELECT chunk_type, COALESCE(text_content, 'NULL'), start_frame::text, "
                     "end_frame::text, frame_count::text, file_id::text, fps::text, "
                     "content->>'rule', content->'data', metadata FROM chunk WHERE chunk_id = '" +
                     chunk_id + "'");
        // This check does not stop the test. The early return after it is what keeps r[0] from
        // being read when no row was found.
        EXPECT_EQ(r.size(), 1u) << chunk_id;
        if (r.empty()) return {};
        const auto& f = r[0];
        // Aggregate initialisation goes by position: a column added to the SELECT or a member
        // added to Row has to be added here at the same place.
        return {f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(),
                f[5].c_str(), f[6].c_str(), f[7].c_str(),
                nlohmann::json::parse(f[8].c_str()), nlohmann::json::parse(f[9].c_str())};
    }
    std::string chunk_count() const { return scalar("SELECT COUNT(*) FROM chunk"); }
};

TEST_F(Rule1, SentencesGetTheirSpeakersObjectsFacesAndLanguage) {
    const double fps = 25.0;
    const auto video_id = register_video(fps);
    add_asr_text(0, 0.0, 2.0, fps, "Hello THERE Ärger");           // frames 0..50
    add_asr(1, 2.0, 4.0, fps, {{"text", "second"}});             // frames 50..100, no language
    // Sentence 0 covers 0..2 s and shares 1.5 s with SPEAKER_00 but 0.5 s with SPEAKER_01.
    // Sentence 1 covers 2..4 s and meets SPEAKER_01 alone.
    add_speaker(0, 0.0, 1.5, fps, "SPEAKER_00");
    add_speaker(1, 1.5, 4.0, fps, "SPEAKER_01");
    add_yolo(0, fps, {{"person", 0.9}, {"chair", 0.4}});
    add_yolo(50, fps, {{"person", 0.95}, {"dog", 0.7}});           // the shared boundary frame
    add_yolo(75, fps, {{"car", 0.8}});
    // Another writer's key: read as well.
    add_yolo_row(60, fps, {{"detections", {{{"class_name", "bike"}, {"confidence", 0.6}}}}});
    add_face(face("face_a", 10, 0.9));
    add_face(face("face_b", 50, 0.8));
    add_face(face("face_c", 100, 0.5));  // not above 0.5

    EXPECT_EQ(r1::execute_rule1(store_, kUuid, fps), 2u);

    // A chunk's id is the index of its ASR segment written as text.
    const auto first = chunk_row("0");
    EXPECT_EQ(first.chunk_type, "sentence");
    EXPECT_EQ(first.rule, "rule_1");
    EXPECT_EQ(first.file_id, std::to_string(video_id));
    EXPECT_EQ(first.fps, "25");
    EXPECT_EQ(first.start_frame, "0");
    EXPECT_EQ(first.end_frame, "50");
    // The count is end minus start, 50 - 0 = 50, although the object and face lookups include both
    // end frames.
    EXPECT_EQ(first.frame_count, "50");
    EXPECT_EQ(first.text, "Hello THERE Ärger");
    // Normalising lowers letters beyond ASCII too (Ä becomes ä). The text member and the
    // text_content column keep the original spelling.
    EXPECT_EQ(first.data, (nlohmann::json{{"text", "Hello THERE Ärger"},
                                          {"text_normalized", "hello there ärger"}}));
    // Frame 50 is the end of this sentence and the start of the next, so dog and face_b turn up in
    // both chunks. Chair at 0.4 is below the limit.
    EXPECT_EQ(first.metadata, (nlohmann::json{{"speaker_id", "SPEAKER_00"},
                                              {"yolo_objects", {"person", "dog"}},
                                              {"face_ids", {"face_a", "face_b"}},
                                              {"language", "en"}}));

    const auto second = chunk_row("1");
    EXPECT_EQ(second.start_frame, "50");
    EXPECT_EQ(second.end_frame, "100");
    // The objects follow frame order, not insertion order: bike in frame 60 comes before car in
    // frame 75 although its row was added later. The segment names no language, which gives
    // "unknown".
    EXPECT_EQ(second.metadata, (nlohmann::json{{"speaker_id", "SPEAKER_01"},
                                               {"yolo_objects", {"person", "dog", "bike", "car"}},
                                               {"face_ids", {"face_b"}},
                                               {"language", "unknown"}}));
}

TEST_F(Rule1, SpeakerKeysAndOddValuesTakeTheirDefaults) {
    const double fps = 10.0;
    register_video(fps);
    // Values of the wrong JSON type count as absent: the number 5 gives no text and the null gives
    // the language "unknown". Data that is not an object at all, as in the next row, is treated
    // the same way instead of failing the run.
    add_asr(0, 0.0, 1.0, fps, {{"text", 5}, {"language", nullptr}});  // not strings
    add_asr(1, 1.0, 2.0, fps, nlohmann::json::array({"not", "an", "object"}));
    add_asr(2, 2.0, 3.0, fps, {{"text", "third"}});
    add_asr(3, 3.0, 4.0, fps, {{"text", "fourth"}});
    // The name is taken from "speaker_id", and "speaker" serves when that key is absent. Row 2
    // carries both and shows which one wins.
    add_asrx(0, 0.0, 1.0, fps, {{"speaker", "OTHER_KEY"}});
    add_speaker(1, 1.0, 2.0, fps, std::nullopt);       // "speaker_id": null
    add_asrx(2, 2.0, 3.0, fps, {{"speaker_id", "BOTH"}, {"speaker", "IGNORED"}});
    // A row without end time (written before the pool stored one) overlaps nothing.
    sql("INSERT INTO pre_chunks (file_uuid, processor_type, coordinate_type, coordinate_index, "
        "start_frame, end_frame, start_time, data) VALUES ('" + std::string(kUuid) +
        "', 'asrx', 'frame', 3, 3, 3, 3.0, '{\"speaker_id\": \"NO_END\"}')");
    // YOLO elements without confidence or class are dropped; an integer confidence counts.
    add_yolo_row(5, fps, {{"objects", {{{"class_name", "nameless"}}, {{"confidence", 0.9}},
                                       {{"class_name", "kept"}, {"confidence", 1}}}}});

    // Segments without usable text still become chunks, so the count equals the number of ASR
    // rows.
    EXPECT_EQ(r1::execute_rule1(store_, kUuid, fps), 4u);
    struct Case {
        const char* chunk_id;
        const char* text;
        const char* speaker;
        const char* language;
        Strings objects;
    };
    // At 10 fps segment 0 covers frames 0..10, so the YOLO row in frame 5 belongs to it alone.
    // Segment 3 stays UNKNOWN although the NO_END row starts at the same moment.
    const Case cases[] = {
        {"0", "NULL", "OTHER_KEY", "unknown", {"kept"}},
        {"1", "NULL", "UNKNOWN", "unknown", {}},
        {"2", "third", "BOTH", "unknown", {}},
        {"3", "fourth", "UNKNOWN", "unknown", {}},
    };
    for (const auto& c : cases) {
        const auto row = chunk_row(c.chunk_id);
        EXPECT_EQ(row.text, c.text) << c.chunk_id;
        EXPECT_EQ(row.metadata["speaker_id"], c.speaker) << c.chunk_id;
        EXPECT_EQ(row.metadata["language"], c.language) << c.chunk_id;
        // An empty list converts to a JSON array, so the stored member has to be [] and not null.
        EXPECT_EQ(row.metadata["yolo_objects"], nlohmann::json(c.objects)) << c.chunk_id;
    }
    // A missing text appears in two forms: NULL in the text_content column, checked above, and
    // empty strings inside the content data.
    EXPECT_EQ(chunk_row("0").data, (nlohmann::json{{"text", ""}, {"text_normalized", ""}}));
}

TEST_F(Rule1, FaceRowsAreGroupedByFrameInAscendingOrder) {
    register_video();
    // The rows go in out of frame order so that the ascending result cannot come from insertion
    // order. The face without an id in frame 10 is left out, which leaves two of its three rows.
    add_face(face("late", 30));
    add_face(face("early", 10));
    add_face(face(std::nullopt, 10));
    add_face(face("early_too", 10));
    add_face(face("middle", 20, 0.7));
    const auto frames = r1::fetch_face_frames(store_->pool(), kUuid);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].frame, 10);
    ASSERT_EQ(frames[0].faces.size(), 2u);
    EXPECT_EQ(frames[0].faces[0].face_id, "early");
    EXPECT_EQ(frames[0].faces[1].face_id, "early_too");
    EXPECT_EQ(frames[1].frame, 20);
    // 0.7 has no exact binary form and may lose digits on its way through the database, hence the
    // tolerance.
    EXPECT_NEAR(frames[1].faces[0].confidence, 0.7, 1e-6);
    EXPECT_EQ(frames[2].frame, 30);
}

TEST_F(Rule1, NoSpeechCommitsNothingAndCountsZero) {
    register_video();
    LogCapture logs;
    // A video without ASR rows is a normal outcome: no exception, a count of 0 and the usual
    // completion line.
    EXPECT_EQ(r1::execute_rule1(store_, kUuid, 25.0), 0u);
    EXPECT_EQ(chunk_count(), "0");
    EXPECT_EQ(logs.count_starting_with(
                  std::string("Rule 1 completed: 0 sentence chunks created for video ") + kUuid),
              1);
}

// The order of the two halves matters. The first run needs the cached record still in place so
// that it gets as far as the chunk writes; evicting the record then makes the lookup at the start
// fail, with a different message.
TEST_F(Rule1, UnregisteredVideoWritesNothing) {
    register_video();
    add_asr_text(0, 0.0, 1.0, 25.0, "orphan");
    // The row goes behind the store's back (another process unregisters it): the store's cached
    // record still shows the video, and the chunk writes find no row.
    sql("DELETE FROM videos");
    EXPECT_EQ(what_of([&] { r1::execute_rule1(store_, kUuid, 25.0); }), std::string("Video not registered: ") + kUuid);
    EXPECT_EQ(chunk_count(), "0");
    // A store that knows: "Video not found" before any write.
    store_->evict_video(kUuid);
    EXPECT_EQ(what_of([&] { r1::execute_rule1(store_, kUuid, 25.0); }), "Video not found");
    EXPECT_EQ(chunk_count(), "0");
}

TEST_F(Rule1, ZeroFrameRateGivesZeroFrames) {
    register_video();
    // The segment is stored with 25 fps, yet the chunk below has frames 0..0. The run works frames
    // out from the times and the rate it is given: 1.0 * 0 and 2.0 * 0.
    add_asr_text(0, 1.0, 2.0, 25.0, "t");
    EXPECT_EQ(r1::execute_rule1(store_, kUuid, 0.0), 1u);
    const auto row = chunk_row("0");
    EXPECT_EQ(row.start_frame, "0");
    EXPECT_EQ(row.end_frame, "0");
    EXPECT_EQ(row.frame_count, "0");
}

TEST_F(Rule1, ManySegmentsLogProgressAndAFailedWriteLeavesNothing) {
    const double fps = 10.0;
    register_video(fps);
    std::vector<quorvane::core::db::SegmentPreChunk> items;
    for (int i = 0; i < 250; ++i) {
        // Segment i covers frames i*10 to i*10+10 and the second from i to i+1, which agrees with
        // 10 fps.
        items.push_back({i, i * 10, i * 10 + 10, i * 1.0, i * 1.0 + 1.0,
                         {{"text", "s" + std::to_string(i)}}});
    }
    store_->store_asr_pre_chunks_batch(kUuid, items);

    {
        LogCapture logs;
        EXPECT_EQ(r1::execute_rule1(store_, kUuid, fps), 250u);
        const std::string video = std::string(" segments for video ") + kUuid;
        EXPECT_EQ(logs.count_starting_with("Rule 1: Processed 100" + video), 1);
        EXPECT_EQ(logs.count_starting_with("Rule 1: Processed 200" + video), 1);
        // Progress is logged after each full hundred. The remaining 50 segments get no line of
        // their own and show up in the completion line.
        EXPECT_EQ(logs.count_starting_with("Rule 1: Processed"), 2);
        EXPECT_EQ(logs.count_starting_with("Rule 1 completed: 250 sentence chunks"), 1);
    }
    EXPECT_EQ(chunk_count(), "250");
    // chunk_id is text, where "99" sorts after "249", so it is cast to a number before taking the
    // maximum.
    EXPECT_EQ(scalar("SELECT MAX(chunk_id::int) FROM chunk"), "249");

    // A second run whose 120th write fails keeps the first run's rows as they were.
    sql("UPDATE pre_chunks SET data = '{\"text\": \"changed\"}'");
    // Chunk 119 is the 120th write, so 119 writes have gone through when it is refused. All
    // pre-chunks now say "changed", which would expose any of those writes that outlived the
    // failure.
    fail_chunk_writes_of("119", "refused");
    EXPECT_NE(what_of([&] { r1::execute_rule1(store_, kUuid, fps); }).find("refused"),
              std::string::npos);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk WHERE text_content = 'changed'"), "0");
    EXPECT_EQ(chunk_row("0").text, "s0");
}

TEST_F(Rule1, FailedFirstRunLeavesNoChunk) {
    register_video(10.0);
    for (int i = 0; i < 3; ++i) add_asr_text(i, i, i + 1, 10.0, "t" + std::to_string(i));
    // Here no earlier rows exist to fall back on. The third of three writes fails, and the first
    // two have to vanish with it.
    fail_chunk_writes_of("2", "refused");
    EXPECT_THROW(r1::execute_rule1(store_, kUuid, 10.0), quorvane::Error);
    EXPECT_EQ(chunk_count(), "0");
}

}  // namespace
