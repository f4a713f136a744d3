// Trace chunks from the face detection rows and the ASR pre-chunks.
// test-labels: pipeline

#include "core/chunk/trace_ingest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/chunk_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/what_of.hpp"

namespace tr = quorvane::core::chunk::trace_ingest;
using quorvane::testing::LogCapture;
using quorvane::testing::what_of;

namespace {

// Follows traces from face detections and speech segments to stored trace chunks. The first two
// tests call the pure steps directly, the overlap of frame spans and the gathering of text, on
// values built in memory. The fixture tests fill the database with a video row, detections and ASR
// pre-chunks, run ingest_traces, then read the chunk table and the captured log. The video must be
// registered before a run can succeed, and the tests share store_ and kUuid from the fixture.
// Re-runs, refused writes, a zero frame rate and failed reads are covered as well.
tr::TraceAgg trace(std::int32_t id, std::int64_t first, std::int64_t last) {
    tr::TraceAgg t;
    t.trace_id = id;
    t.first_frame = first;
    t.last_frame = last;
    return t;
}

// The overlap is the smaller last frame minus the larger first frame, with no one added: spans
// 0-10 and 5-20 give 10 - 5 = 5. Spans that meet on frame 100 give 0 and are dropped. Each pair
// found yields two entries, one from either side, so a trace can look up its partners by its own
// id.
TEST(TraceOverlaps, PairsThatShareMoreThanOneFrameInBothDirections) {
    struct Case {
        const char* name;
        std::vector<tr::TraceAgg> traces;
        std::vector<tr::TraceOverlap> expected;
    };
    const Case cases[] = {
        {"partial overlap", {trace(1, 0, 10), trace(2, 5, 20)}, {{5, 1, 2}, {5, 2, 1}}},
        {"one shared frame is no overlap", {trace(1, 0, 100), trace(2, 100, 200)}, {}},
        {"disjoint", {trace(1, 0, 10), trace(2, 20, 30)}, {}},
        {"containment", {trace(4, 0, 100), trace(9, 10, 20)}, {{10, 4, 9}, {10, 9, 4}}},
        {"three mutually overlapping, pairs in list order",
         {trace(1, 0, 50), trace(2, 10, 60), trace(3, 20, 70)},
         {{40, 1, 2}, {40, 2, 1}, {30, 1, 3}, {30, 3, 1}, {40, 2, 3}, {40, 3, 2}}},
        {"a single trace", {trace(1, 0, 10)}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tr::compute_overlaps(c.traces), c.expected) << c.name;
    }
}

TEST(TraceSpeech, InclusiveWindowAndTheTextFallbacks) {
    auto seg = [](double start, double end, nlohmann::json data) {
        tr::AsrSegment s;
        s.start_time = start;
        s.end_time = end;
        s.data = std::move(data);
        return s;
    };
    // For the window 10.0 to 12.0 the segments ending at 10.0 and starting at 12.0 both count, as
    // the bounds are inclusive. A top-level text that is a number is passed over in favour of the
    // nested data text; with neither, the segment has no text.
    const std::vector<tr::AsrSegment> segments = {
        seg(9.0, 10.0, {{"text", "touching before"}}),
        seg(10.5, 11.0, {{"data", {{"text", "inner"}}}}),
        seg(11.0, 11.5, {{"text", 7}}),                    // no text at all
        seg(11.5, 11.6, {{"text", ""}}),                   // an empty piece
        seg(11.6, 11.8, {{"text", 7}, {"data", {{"text", "inner wins over a number"}}}}),
        seg(12.0, 13.0, {{"text", "touching after"}}),
        seg(13.5, 14.0, {{"text", "outside"}}),
        seg(5.0, 9.5, {{"text", "before"}}),
    };
    // The two spaces after the first "inner" come from the empty piece, which is still joined with
    // its own separator. The segment without text adds neither a piece nor a separator.
    EXPECT_EQ(tr::collect_overlapping_text(segments, 10.0, 12.0),
              "touching before inner  inner wins over a number touching after");
    EXPECT_EQ(tr::collect_overlapping_text(segments, 20.0, 30.0), "");
    EXPECT_EQ(segments[2].text(), std::nullopt);
}

class Traces : public quorvane::testing::ChunkFixture {
protected:
    // Stores just two detections, at the first and last frame, so a trace's face count is 2
    // however long its span. x grows by 10 between them, which puts the average at 15 for the
    // default start of 10.
    void add_trace(std::int32_t id, std::int64_t first, std::int64_t last, double fps,
                   std::int32_t x = 10) const {
        for (auto frame : {first, last}) {
            Face f;
            f.face_id = "face_" + std::to_string(id);
            f.frame = frame;
            f.trace_id = id;
            f.time = static_cast<double>(frame) / fps;
            f.x = x;
            add_face(f);
            x += 10;
        }
    }
    struct Row {
        std::string text, start_frame, end_frame, frame_count, chunk_type, rule;
        nlohmann::json data, metadata;
    };
    Row row(const std::string& chunk_id) const {
        // A NULL text_content comes back as the word NULL, so a silent trace can be told from one
        // with empty text.
        auto r = sql("SELECT COALESCE(text_content, 'NULL'), start_frame::text, end_frame::text, "
                     "frame_count::text, chunk_type, content->>'rule', content->'data', metadata "
                     "FROM chunk WHERE chunk_id = '" + chunk_id + "'");
        EXPECT_EQ(r.size(), 1u) << chunk_id;
        // The size check above does not stop the function, so a missing row must return here
        // before r[0] is indexed.
        if (r.empty()) return {};
        return {r[0][0].c_str(), r[0][1].c_str(), r[0][2].c_str(), r[0][3].c_str(),
                r[0][4].c_str(), r[0][5].c_str(), nlohmann::json::parse(r[0][6].c_str()),
                nlohmann::json::parse(r[0][7].c_str())};
    }
    // The ids sort as text, not by number, which is why trace_11 comes before trace_3 in the
    // expected lists.
    std::string ids() const {
        return scalar("SELECT string_agg(chunk_id, ',' ORDER BY chunk_id) FROM chunk");
    }
};

TEST_F(Traces, OneChunkPerTraceWithBoxCoAppearancesAndSpeech) {
    const double fps = 25.0;
    register_video(fps);
    add_trace(1, 0, 10, fps);          // 0.0 .. 0.4 s
    add_trace(2, 5, 20, fps, 100);     // 0.2 .. 0.8 s
    add_trace(5, 500, 600, fps);       // 20 .. 24 s, silent
    add_face(face("untraced", 300));       // no trace id: no chunk
    // Trace 1 ends at 0.4 s and so reaches into both segments, which is why its text joins them.
    // Trace 5 starts at 20 s, long after the speech has ended.
    add_asr_text(0, 0.0, 0.3, fps, "first words");
    add_asr_text(1, 0.3, 1.0, fps, "more");

    LogCapture logs;
    EXPECT_EQ(tr::ingest_traces(store_, kUuid), 3u);
    EXPECT_EQ(ids(), "trace_1,trace_2,trace_5");

    const auto one = row("trace_1");
    EXPECT_EQ(one.chunk_type, "trace");
    EXPECT_EQ(one.rule, "rule_1");
    EXPECT_EQ(one.start_frame, "0");
    EXPECT_EQ(one.end_frame, "10");
    EXPECT_EQ(one.frame_count, "2");   // the detections, not the span
    EXPECT_EQ(one.text, "first words more");
    // The box is the mean over the trace's detections, here x = (10 + 20) / 2. The shared 5 frames
    // become 5 / 25 = 0.2 s at the video's rate.
    const nlohmann::json meta1 = {
        {"trace_id", 1},
        {"face_count", 2},
        {"bbox", {{"x", 15.0}, {"y", 20.0}, {"width", 30.0}, {"height", 40.0}}},
        {"co_appearances", {{{"trace_id", 2}, {"overlap_frames", 5}, {"overlap_secs", 0.2}}}}};
    EXPECT_EQ(one.metadata, meta1);
    // The same object is stored twice, as metadata and under content's data key, so a change to
    // one has to be made to both.
    EXPECT_EQ(one.data, meta1);

    EXPECT_EQ(row("trace_2").metadata["co_appearances"],
              (nlohmann::json{{{"trace_id", 1}, {"overlap_frames", 5}, {"overlap_secs", 0.2}}}));
    const auto silent = row("trace_5");
    EXPECT_EQ(silent.text, "NULL");
    // Without partners the list is an empty array rather than null, so readers can iterate over it
    // unconditionally.
    EXPECT_EQ(silent.metadata["co_appearances"], nlohmann::json::array());

    EXPECT_EQ(logs.count_starting_with(
                  "Trace chunk trace_1: trace_id=1 frames=0-10 faces=2 co_appear=1 text=first words more"),
              1);
    EXPECT_EQ(logs.count_starting_with(std::string("Ingested 3 trace chunks for ") + kUuid), 1);
}

TEST_F(Traces, IdsFollowTheTracesOverReRunsAndFailedStores) {
    const double fps = 25.0;
    register_video(fps);
    for (std::int32_t id : {3, 8, 11, 40}) add_trace(id, id * 100, id * 100 + 50, fps);

    // The store fails for the second of four traces: the others keep their own ids.
    fail_chunk_writes_of("trace_8", "refused");
    {
        LogCapture logs;
        // A refused write is logged and skipped, and the returned count covers only the chunks
        // that were stored.
        EXPECT_EQ(tr::ingest_traces(store_, kUuid), 3u);
        EXPECT_EQ(logs.count_starting_with("Failed to store trace chunk 8: "), 1);
        EXPECT_EQ(logs.count_starting_with("Ingested 3 trace chunks"), 1);
    }
    EXPECT_EQ(ids(), "trace_11,trace_3,trace_40");
    const std::string row_ids = scalar("SELECT string_agg(id::text, ',' ORDER BY chunk_id) FROM chunk");

    // A re-run (the store works again) updates the same rows and adds the missing one.
    sql("DROP TRIGGER refuse_chunk ON chunk");
    EXPECT_EQ(tr::ingest_traces(store_, kUuid), 4u);
    EXPECT_EQ(ids(), "trace_11,trace_3,trace_40,trace_8");
    // trace_8 is left out because row_ids was taken before it had a row. Equal ids show that the
    // other rows were updated in place and not deleted and inserted again.
    EXPECT_EQ(scalar("SELECT string_agg(id::text, ',' ORDER BY chunk_id) FROM chunk "
                     "WHERE chunk_id <> 'trace_8'"),
              row_ids);
    for (std::int32_t id : {3, 8, 11, 40}) {
        EXPECT_EQ(row("trace_" + std::to_string(id)).metadata["trace_id"], id);
    }
}

TEST_F(Traces, ZeroFrameRateWritesNullSeconds) {
    // Only the video's rate is zero; the detection times still come from 25 fps. The 5 shared
    // frames cannot be turned into seconds, so the entry stays but its seconds are null.
    register_video(0.0);
    add_trace(1, 0, 10, 25.0);
    add_trace(2, 5, 20, 25.0);
    EXPECT_EQ(tr::ingest_traces(store_, kUuid), 2u);
    EXPECT_TRUE(row("trace_1").metadata["co_appearances"][0]["overlap_secs"].is_null());
}

TEST_F(Traces, LogShowsTheFirstSixtyCharacters) {
    register_video(25.0);
    add_trace(1, 0, 100, 25.0);
    // The 50 letters and the ten accented characters make 60 characters but 70 bytes in UTF-8. A
    // cut at 60 bytes would lose five of the accented ones.
    const std::string text = std::string(50, 'a') + std::string("äöüßéèêëïî") + std::string(40, 'z');
    add_asr_text(0, 0.0, 1.0, 25.0, text);
    LogCapture logs;
    EXPECT_EQ(tr::ingest_traces(store_, kUuid), 1u);
    const std::string shown = std::string(50, 'a') + "äöüßéèêëïî";
    int found = 0;
    for (const auto& e : logs.entries()) {
        if (e.message.rfind("Trace chunk trace_1: ", 0) != 0) continue;
        ++found;
        // Comparing the whole rest of the message also shows that nothing, such as an ellipsis,
        // follows the cut.
        EXPECT_EQ(e.message.substr(e.message.find("text=") + 5), shown);
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(row("trace_1").text, text);
}

TEST_F(Traces, NothingToDoAndFailuresBeforeAnyStore) {
    // No video row.
    add_trace(1, 0, 10, 25.0);
    EXPECT_EQ(what_of([&] { tr::ingest_traces(store_, kUuid); }), "Video not found");

    // No detection with a trace id.
    register_video(25.0);
    sql("UPDATE face_detections SET trace_id = NULL");
    {
        LogCapture logs;
        EXPECT_EQ(tr::ingest_traces(store_, kUuid), 0u);
        EXPECT_EQ(logs.count_starting_with(std::string("No traces found for ") + kUuid), 1);
    }

    // A trace whose boxes all lack x fails the read, and nothing is stored.
    add_trace(1, 0, 10, 25.0);
    add_trace(2, 20, 30, 25.0);
    sql("UPDATE face_detections SET x = NULL WHERE trace_id = 2");
    EXPECT_NE(what_of([&] { tr::ingest_traces(store_, kUuid); }).find("avg_x"), std::string::npos);
    // Trace 1 has complete boxes, yet it is not stored either: all traces are read before the
    // first write.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk"), "0");
}

}  // namespace
