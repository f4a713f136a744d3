// test-labels: workbench
#include "ui/progress/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvane::ui::progress;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Feeds events and chosen points in time into a ProgressState and checks the rows, counts, ratios
// and time estimates that come out. The table tests replay lists of Event through apply, which
// hands them to update_from_redis in order; a counter or message left unset there means the event
// does not carry it. The ProgressClock tests stamp their calls with instants of their own and read
// the result from frame_copy, because elapsed time of a running row is worked out for the copy and
// not in the shared state.
struct Event {
    std::string type;
    std::string processor;
    std::optional<std::uint32_t> current{};
    std::optional<std::uint32_t> total{};
    std::optional<std::string> message{};
};

// The whole list gets the same instant, so no time passes between its events. Tests about elapsed
// time call update_from_redis themselves, with a different instant per event.
void apply(ProgressState& state, const std::vector<Event>& events, Instant now = Instant{}) {
    for (const Event& e : events) {
        state.update_from_redis(e.type, e.processor, e.current, e.total, e.message, now);
    }
}

TEST(ProgressState, FreshStateHasNinePendingRowsInKindOrder) {
    const ProgressState state = ProgressState::create("clip.mp4");
    const char* const kNames[] = {"ASR", "CUT", "ASRX", "YOLO", "OCR",
                                  "Face", "Pose", "Story", "Caption"};
    ASSERT_EQ(state.processors.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        const ProcessorProgress& row = state.processors[i];
        EXPECT_EQ(as_str(row.processor_type), kNames[i]);
        EXPECT_EQ(row.status, ProcessorStatus::Pending);
        EXPECT_EQ(row.current, 0u);
        EXPECT_EQ(row.total, 0u);
        EXPECT_EQ(row.elapsed_secs, 0u);
        EXPECT_EQ(row.message, "");
        // A total of 0 must lead to no estimate and a ratio of 0 rather than a division by zero;
        // the exact comparison of the overall progress below relies on that.
        EXPECT_FALSE(row.eta()) << kNames[i];
    }
    EXPECT_EQ(state.video_name, "clip.mp4");
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.completed_count(), 0u);
    EXPECT_EQ(state.total_count(), 9u);
    EXPECT_EQ(state.overall_progress(), 0.0);
}

// One row after a sequence of events; every other row must stay as it was made.
TEST(ProgressState, EventTable) {
    struct Case {
        const char* what;
        std::vector<Event> events;
        ProcessorType row;
        ProcessorStatus status;
        std::uint32_t current;
        std::uint32_t total;
        std::string message;
        double ratio;
    };
    using S = ProcessorStatus;
    using T = ProcessorType;
    // PROGRESS overwrites just the counters it carries: 7/10 followed by a lone total of 50 gives
    // 7/50 = 0.14. The other event types ignore the counters sent with them: INFO with 1/2 leaves
    // 8/8, COMPLETE with 1/1 sets current to the row's own total of 8, and ERROR with 9/9 leaves
    // 2/4. A missing message keeps the previous one. Processor names are upper-cased before
    // matching, where the long s becomes S and the dotless i becomes I, but event types must match
    // in case.
    const Case kCases[] = {
        {"progress with only current keeps the total",
         {{"PROGRESS", "ASR", 0, 100, "decoding"}, {"PROGRESS", "ASR", 30}},
         T::ASR, S::Running, 30, 100, "decoding", 0.3},
        {"progress with only total keeps current",
         {{"PROGRESS", "OCR", 7, 10}, {"PROGRESS", "OCR", std::nullopt, 50}},
         T::OCR, S::Running, 7, 50, "", 0.14},
        {"start and info make the row running, counters untouched",
         {{"PROGRESS", "YOLO", 4, 8}, {"COMPLETE", "YOLO"}, {"INFO", "YOLO", 1, 2, "again"}},
         T::YOLO, S::Running, 8, 8, "again", 1.0},
        {"complete with total 0 leaves current 0",
         {{"START", "CUT"}, {"COMPLETE", "CUT"}}, T::CUT, S::Completed, 0, 0, "", 0.0},
        {"complete sets current to total and takes the message",
         {{"PROGRESS", "ASRX", 3, 8, "speakers"}, {"COMPLETE", "ASRX", 1, 1, "ok"}},
         T::ASRX, S::Completed, 8, 8, "ok", 1.0},
        {"event type in lower case changes nothing",
         {{"progress", "ASR", 5, 10, "x"}}, T::ASR, S::Pending, 0, 0, "", 0.0},
        {"unknown event type changes nothing",
         {{"FINISHED", "ASR", 5, 10, "x"}}, T::ASR, S::Pending, 0, 0, "", 0.0},
        {"processor name in lower case is accepted",
         {{"PROGRESS", "pose", 1, 2}}, T::Pose, S::Running, 1, 2, "", 0.5},
        {"processor name in mixed case is accepted",
         {{"START", "Face", std::nullopt, std::nullopt, "faces"}},
         T::Face, S::Running, 0, 0, "faces", 0.0},
        {"full Unicode upper-casing: long s",
         {{"START", "po\u017Fe"}}, T::Pose, S::Running, 0, 0, "", 0.0},
        {"full Unicode upper-casing: dotless i",
         {{"START", "capt\u0131on"}}, T::Caption, S::Running, 0, 0, "", 0.0},
        {"error without a message keeps the previous one",
         {{"START", "story", std::nullopt, std::nullopt, "working"}, {"ERROR", "story"}},
         T::Story, S::Failed, 0, 0, "working", 0.0},
        {"error keeps its counters and takes its message",
         {{"PROGRESS", "story", 2, 4}, {"ERROR", "story", 9, 9, "crashed"}},
         T::Story, S::Failed, 2, 4, "crashed", 0.5},
        {"current above total is not clamped",
         {{"PROGRESS", "asr", 150, 100}}, T::ASR, S::Running, 150, 100, "", 1.5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ProgressState state = ProgressState::create("v");
        apply(state, c.events);
        const ProcessorProgress& row = state.get_processor(c.row);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.current, c.current);
        EXPECT_EQ(row.total, c.total);
        EXPECT_EQ(row.message, c.message);
        EXPECT_DOUBLE_EQ(row.progress_ratio(), c.ratio);
        // Guards against an event reaching a second row, for example when ASR and ASRX are mixed
        // up.
        for (const ProcessorProgress& other : state.processors) {
            if (other.processor_type == c.row) continue;
            EXPECT_EQ(other.status, ProcessorStatus::Pending) << as_str(other.processor_type);
            EXPECT_EQ(other.total, 0u) << as_str(other.processor_type);
        }
    }
}

TEST(ProgressState, NamesOfOtherModulesChangeNoRow) {
    // Matching needs the whole name: the trailing space in \"asr \" is not trimmed, and ASRXX and
    // faces do not match the known names they begin with.
    for (const char* name : {"scene", "visual_chunk", "asr ", "", "ASRXX", "faces"}) {
        ProgressState state = ProgressState::create("v");
        apply(state, {{"START", name, 1, 2, "m"}, {"COMPLETE", name}});
        for (const ProcessorProgress& row : state.processors) {
            EXPECT_EQ(row.status, ProcessorStatus::Pending) << '"' << name << '"';
            EXPECT_EQ(row.message, "") << '"' << name << '"';
        }
    }
}

TEST(ProgressState, CompletedCountLeavesFailedRowsOut) {
    ProgressState state = ProgressState::create("v");
    // Rows are counted by status, so COMPLETE without an earlier START or total still counts. The
    // failed row is left out of the completed count but stays in the total.
    apply(state, {{"COMPLETE", "asr"}, {"COMPLETE", "cut"}, {"ERROR", "yolo"}});
    EXPECT_EQ(state.completed_count(), 2u);
    EXPECT_EQ(state.total_count(), 9u);
}

TEST(ProgressState, OverallProgressIsTheMeanOfTheRatios) {
    ProgressState state = ProgressState::create("v");
    // A total of 1 lets complete raise the ratio to 1.0. The mean is taken over all nine rows,
    // pending ones included, so 1.5 / 9 is about 0.167.
    state.get_processor(ProcessorType::ASR).start(1);
    state.get_processor(ProcessorType::ASR).complete("done");
    apply(state, {{"PROGRESS", "cut", 50, 100}});
    EXPECT_NEAR(state.overall_progress(), (1.0 + 0.5) / 9, 1e-12);

    // A completed row with an unknown total counts nothing.
    apply(state, {{"COMPLETE", "yolo"}});
    EXPECT_NEAR(state.overall_progress(), (1.0 + 0.5) / 9, 1e-12);
}

TEST(ProgressState, StartKeepsTheMessageAndResetsTheCounters) {
    ProgressState state = ProgressState::create("v");
    apply(state, {{"PROGRESS", "ocr", 5, 10, "old"}});
    // This is a reference into the state, so start acts on the stored row: 5/10 becomes 0/40 while
    // the old message stays.
    ProcessorProgress& row = state.get_processor(ProcessorType::OCR);
    row.start(40);
    EXPECT_EQ(row.status, ProcessorStatus::Running);
    EXPECT_EQ(row.current, 0u);
    EXPECT_EQ(row.total, 40u);
    EXPECT_EQ(row.message, "old");
    state.start();
    EXPECT_TRUE(state.running);
    state.stop();
    EXPECT_FALSE(state.running);
}

// The elapsed time and the estimate, driven by an injected clock.
class ProgressClock : public ::testing::Test {
protected:
    // Lies well after the default Instant{}, so a time before the start can be formed and a call
    // that lost its instant would show up as a wrong elapsed time.
    const Instant t0 = Instant{} + std::chrono::hours(1);
    Instant at(milliseconds offset) const { return t0 + offset; }
    // Returns a copy because callers pass the temporary result of frame_copy; a reference into it
    // would dangle once the statement ends.
    static ProcessorProgress row_of(const ProgressState& state, ProcessorType type) {
        return state.get_processor(type);
    }
};

TEST_F(ProgressClock, EstimateFromTheWholeSecondsSinceTheRowStarted) {
    ProgressState state = ProgressState::create("v");
    state.get_processor(ProcessorType::ASR).start(100, t0);
    state.update_from_redis("PROGRESS", "asr", 25, std::nullopt, std::nullopt, at(seconds(1)));

    // The elapsed 10.9 s are cut to 10 before the estimate is made; from the uncut time it would
    // be 32.7 s. The event at 1 s has not restarted the clock.
    ProcessorProgress row = row_of(state.frame_copy(at(milliseconds(10'900))), ProcessorType::ASR);
    EXPECT_EQ(row.elapsed_secs, 10u);
    ASSERT_TRUE(row.eta());
    EXPECT_EQ(*row.eta(), seconds(30));  // 10 s for a quarter: 30 s to go

    // The shared state itself is not changed by a frame copy.
    EXPECT_EQ(state.get_processor(ProcessorType::ASR).elapsed_secs, 0u);
}

TEST_F(ProgressClock, TheFirstRunningEventStartsTheClock) {
    ProgressState state = ProgressState::create("v");
    // INFO is enough to start the clock. START and PROGRESS find the row already running and leave
    // the start time at t0, so 8 s have passed at the frame; with 1 of 4 done, the remaining three
    // quarters take 24 s.
    state.update_from_redis("INFO", "cut", std::nullopt, std::nullopt, "loading", t0);
    state.update_from_redis("START", "cut", std::nullopt, std::nullopt, std::nullopt,
                            at(seconds(3)));
    state.update_from_redis("PROGRESS", "cut", 1, 4, std::nullopt, at(seconds(5)));
    ProcessorProgress row = row_of(state.frame_copy(at(seconds(8))), ProcessorType::CUT);
    EXPECT_EQ(row.elapsed_secs, 8u);
    EXPECT_EQ(*row.eta(), seconds(24));
}

TEST_F(ProgressClock, CompletedAndFailedRowsKeepTheirLastElapsedTime) {
    ProgressState state = ProgressState::create("v");
    state.get_processor(ProcessorType::YOLO).start(10, t0);
    state.get_processor(ProcessorType::YOLO).complete("done", at(seconds(40)));
    state.update_from_redis("PROGRESS", "ocr", 5, 10, std::nullopt, t0);
    state.update_from_redis("ERROR", "ocr", std::nullopt, std::nullopt, "boom", at(seconds(7)));
    // An error on a row that already failed does not move its time.
    state.update_from_redis("ERROR", "ocr", std::nullopt, std::nullopt, std::nullopt,
                            at(seconds(30)));

    // The frame is taken long after both rows ended, yet they keep 40 s and 7 s. A failed row
    // still gives an estimate, 7 s for the second half of 5/10, while a completed one gives none.
    ProgressState frame = state.frame_copy(at(seconds(100)));
    EXPECT_EQ(row_of(frame, ProcessorType::YOLO).elapsed_secs, 40u);
    EXPECT_FALSE(row_of(frame, ProcessorType::YOLO).eta());
    EXPECT_EQ(row_of(frame, ProcessorType::OCR).elapsed_secs, 7u);
    EXPECT_EQ(*row_of(frame, ProcessorType::OCR).eta(), seconds(7));
}

TEST_F(ProgressClock, StartingAgainRestartsTheClock) {
    ProgressState state = ProgressState::create("v");
    state.update_from_redis("PROGRESS", "face", 5, 10, std::nullopt, t0);
    state.update_from_redis("COMPLETE", "face", std::nullopt, std::nullopt, std::nullopt,
                            at(seconds(50)));
    // The row was completed, so this event starts a new run at 60 s and the frame at 62 s shows 2
    // s.
    state.update_from_redis("PROGRESS", "face", 1, 10, std::nullopt, at(seconds(60)));
    EXPECT_EQ(row_of(state.frame_copy(at(seconds(62))), ProcessorType::Face).elapsed_secs, 2u);

    // Unlike a START event, calling start on a row that is already running does restart its clock,
    // here at 70 s.
    state.get_processor(ProcessorType::Face).start(10, at(seconds(70)));
    EXPECT_EQ(row_of(state.frame_copy(at(seconds(75))), ProcessorType::Face).elapsed_secs, 5u);
}

TEST_F(ProgressClock, NoEstimateWithoutProgressOrForACompletedRow) {
    ProgressState state = ProgressState::create("v");
    state.get_processor(ProcessorType::ASR).start(100, t0);              // nothing done
    state.update_from_redis("START", "cut", std::nullopt, std::nullopt,  // total unknown
                            std::nullopt, t0);
    // Pose has counters and an elapsed time, so its missing estimate comes from the completed
    // status alone.
    state.update_from_redis("PROGRESS", "pose", 3, 3, std::nullopt, t0);
    state.update_from_redis("COMPLETE", "pose", std::nullopt, std::nullopt, std::nullopt,
                            at(seconds(9)));
    ProgressState frame = state.frame_copy(at(seconds(20)));
    EXPECT_FALSE(row_of(frame, ProcessorType::ASR).eta());
    EXPECT_FALSE(row_of(frame, ProcessorType::CUT).eta());
    EXPECT_FALSE(row_of(frame, ProcessorType::Pose).eta());
}

TEST_F(ProgressClock, MoreDoneThanPlannedGivesZeroRemaining) {
    ProgressState state = ProgressState::create("v");
    // The formula would give 12 / 1.5 - 12 = -4 s. The estimate is held at zero but still present,
    // and the ratio itself is not capped.
    state.update_from_redis("PROGRESS", "asr", 150, 100, std::nullopt, t0);
    ProcessorProgress row = row_of(state.frame_copy(at(seconds(12))), ProcessorType::ASR);
    EXPECT_DOUBLE_EQ(row.progress_ratio(), 1.5);
    ASSERT_TRUE(row.eta());
    EXPECT_EQ(*row.eta(), nanoseconds(0));
}

TEST_F(ProgressClock, AHugeEstimateSaturatesInsteadOfOverflowing) {
    ProcessorProgress row = ProcessorProgress::create(ProcessorType::Story);
    // One unit in 100,000,000 s with almost 4,000,000,000 to go means about 4e17 s, while 64-bit
    // nanoseconds end near 9.2e9 s. The fields are set by hand because the estimate reads
    // elapsed_secs and not the clock.
    row.start(4'000'000'000u, t0);
    row.current = 1;
    row.elapsed_secs = 100'000'000;
    ASSERT_TRUE(row.eta());
    EXPECT_EQ(*row.eta(), nanoseconds::max());
}

TEST_F(ProgressClock, AClockGoingBackwardsGivesZeroElapsed) {
    ProgressState state = ProgressState::create("v");
    state.get_processor(ProcessorType::ASR).start(10, t0);
    // The frame lies 5 s before the start. Elapsed seconds are unsigned, so a negative difference
    // has to be held at 0 or it would wrap to a huge number.
    EXPECT_EQ(row_of(state.frame_copy(t0 - seconds(5)), ProcessorType::ASR).elapsed_secs, 0u);
}

}  // namespace
