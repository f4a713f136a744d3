// test-labels: agents
// The identity agent's overlap analysis: person and speaker extraction, the overlap analysis
// and its JSON form.
#include "agents/identity/analysis.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent = quorvane::agents::identity;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A face document with one entry per frame, all for `person`.
std::string frames_doc(const std::string& person, const std::vector<int>& frames) {
    // The outer braces hold one key and value, so nlohmann builds an object. Starting from an
    // explicit empty array keeps "frames" an array even when the list is empty.
    json doc = {{"frames", json::array()}};
    // On an array, push_back turns the two pairs into one object. Repeated frames become separate
    // entries: {50, 50, 0} gives three, which the duplicate case of the analysis test relies on.
    for (int f : frames) doc["frames"].push_back({{"frame", f}, {"person_id", person}});
    return doc.dump();
}

// Frames 0, 25, 50, ...: one per second at 25 fps, seconds 0 to n - 1.
std::vector<int> seconds(int n) {
    std::vector<int> out;
    // Frame 25 * i lies at exactly i seconds, so segments with whole-second ends meet frame times
    // exactly and the inclusive ends matter: 0.0 to 4.0 covers frames 0, 25, 50, 75 and 100, five
    // frames and not four.
    for (int i = 0; i < n; ++i) out.push_back(25 * i);
    return out;
}

// Runs the chain from the two document texts to the result text: persons, speakers, then the
// analysis of both lists. A null `asrx` stands for a video without an ASRX document.
std::string results_json(const std::string& face, const char* asrx) {
    const json face_doc = json::parse(face);
    // Without a document this holds a JSON null that goes no further: the extractor below then
    // gets a null pointer, not the address of this value.
    const json asrx_doc = asrx ? json::parse(asrx) : json();
    const auto persons = agent::extract_persons_from_face_data(face_doc);
    const auto speakers = agent::extract_speakers_from_asrx_data(asrx ? &asrx_doc : nullptr);
    // ordered_json keeps keys in insertion order, where plain json would sort them by name. The
    // text comparison in the test therefore pins the key order too.
    const ordered_json out = agent::analyze_person_speaker_overlap(persons, speakers);
    return out.dump();
}

}  // namespace

// Persons and their frames are both compared by position, so a change that sorts or deduplicates
// either list fails here.
TEST(ExtractPersons, KeepsOnlyIntegerFramesAndTextIdsInOrderOfFirstAppearance) {
    struct Case {
        const char* name;
        const char* doc;
        std::vector<agent::PersonData> expected;
    };
    // The 32-bit case in numbers: 4294967303 is 2^32 + 7 and keeps 7; 9223372036854775807 has all
    // low bits set and becomes -1; -1 stays, and -4294967297, which is -2^32 - 1, also becomes -1;
    // 2147483648 sets just the top bit and becomes the smallest int32. The two values from 2^63
    // upwards leave no entry, so seven inputs give five frames.
    const Case cases[] = {
        {"not an object", R"([{"frame": 1, "person_id": "p"}])", {}},
        {"no frames key", R"({"faces": []})", {}},
        {"frames not an array", R"({"frames": {"frame": 1, "person_id": "p"}})", {}},
        {"persons in order of first appearance, frames in document order",
         R"({"frames": [{"frame": 3, "person_id": "p2"}, {"frame": 1, "person_id": "p1"},
                        {"frame": 2, "person_id": "p2"}]})",
         {{"p2", {3, 2}}, {"p1", {1}}}},
        {"a frame given twice is listed twice",
         R"({"frames": [{"frame": 7, "person_id": "p"}, {"frame": 7, "person_id": "p"}]})",
         {{"p", {7, 7}}}},
        {"float, text, null and missing frames and a numeric person id are skipped",
         R"({"frames": [{"frame": 12.0, "person_id": "p"}, {"frame": "12", "person_id": "p"},
                        {"frame": null, "person_id": "p"}, {"person_id": "p"},
                        {"frame": 12, "person_id": 5}, {"frame": 12}, "12",
                        {"frame": 13, "person_id": "q"}]})",
         {{"q", {13}}}},
        {"frames keep their low 32 bits; above signed 64 bits is skipped",
         R"({"frames": [{"frame": 4294967303, "person_id": "p"},
                        {"frame": 9223372036854775807, "person_id": "p"},
                        {"frame": 9223372036854775808, "person_id": "p"},
                        {"frame": 18446744073709551615, "person_id": "p"},
                        {"frame": -1, "person_id": "p"},
                        {"frame": -4294967297, "person_id": "p"},
                        {"frame": 2147483648, "person_id": "p"}]})",
         {{"p", {7, -1, -1, -1, std::numeric_limits<std::int32_t>::min()}}}},
        {"person ids are taken exactly, case and spaces included",
         R"({"frames": [{"frame": 1, "person_id": "P "}, {"frame": 2, "person_id": "p"}]})",
         {{"P ", {1}}, {"p", {2}}}},
    };
    for (const Case& c : cases) {
        const auto persons = agent::extract_persons_from_face_data(json::parse(c.doc));
        // The size must match before the loop indexes `expected`. Being an ASSERT, a mismatch ends
        // the whole test, and the cases after it do not run.
        ASSERT_EQ(persons.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < persons.size(); ++i) {
            EXPECT_EQ(persons[i].person_id, c.expected[i].person_id) << c.name;
            EXPECT_EQ(persons[i].frames, c.expected[i].frames) << c.name;
        }
    }
}

// Time keys are chosen by presence and speaker keys by type: a null `start` still wins and gives
// 0.0, while a null `speaker_id` gives way to `speaker`. Here `start` comes before `start_time`;
// bind_speakers, tested in agent_run_test.cpp, takes `start_time` first, so one reader cannot
// simply replace the other.
TEST(ExtractSpeakers, TakesTheFirstPresentTimeKeyAndTheFirstTextSpeaker) {
    using Segments = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        const char* doc;  // nullptr: no ASRX document
        std::vector<std::pair<std::string, Segments>> expected;
    };
    // The text-times case traced: the first segment has a text `start`, giving 0.0, and no `end`,
    // so `end_time` gives 4.0. The second has both end keys, and `end` with 3.5 wins over
    // `end_time` with 9.
    const Case cases[] = {
        {"no document", nullptr, {}},
        {"not an object", R"([{"speaker_id": "S", "start": 1, "end": 2}])", {}},
        {"no segments key", R"({"speakers": []})", {}},
        {"segments not an array", R"({"segments": "S1"})", {}},
        {"start null gives 0.0 and does not fall back; absent start takes start_time",
         R"({"segments": [{"speaker_id": "S", "start": null, "start_time": 5.0, "end": 6.0},
                          {"speaker_id": "S", "start_time": 5.0, "end": 6.0}]})",
         {{"S", {{0.0, 6.0}, {5.0, 6.0}}}}},
        {"text times give 0.0; end_time when end is absent; integers are numbers",
         R"({"segments": [{"speaker_id": "S", "start": "1.5", "end_time": 4},
                          {"speaker_id": "S", "start": 2, "end": 3.5, "end_time": 9}]})",
         {{"S", {{0.0, 4.0}, {2.0, 3.5}}}}},
        {"a segment without any time key covers (0.0, 0.0)", R"({"segments": [{"speaker": "S"}]})",
         {{"S", {{0.0, 0.0}}}}},
        {"speaker_id null falls back to speaker; neither as text skips the segment",
         R"({"segments": [{"speaker_id": null, "speaker": "S1", "start": 1, "end": 2},
                          {"speaker_id": 3, "speaker": 4, "start": 1, "end": 2},
                          {"start": 1, "end": 2}, 17,
                          {"speaker_id": "S2", "speaker": "S1", "start": 3, "end": 4}]})",
         {{"S1", {{1.0, 2.0}}}, {"S2", {{3.0, 4.0}}}}},
        {"speakers in order of first appearance",
         R"({"segments": [{"speaker_id": "B", "start": 1, "end": 2},
                          {"speaker_id": "A", "start": 3, "end": 4},
                          {"speaker_id": "B", "start": 5, "end": 6}]})",
         {{"B", {{1.0, 2.0}, {5.0, 6.0}}}, {"A", {{3.0, 4.0}}}}},
    };
    for (const Case& c : cases) {
        const json doc = c.doc ? json::parse(c.doc) : json();
        // The null pointer is passed on as such, so the first case tests the missing document
        // itself and not a document that is JSON null.
        const auto speakers = agent::extract_speakers_from_asrx_data(c.doc ? &doc : nullptr);
        ASSERT_EQ(speakers.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i].speaker_id, c.expected[i].first) << c.name;
            EXPECT_EQ(speakers[i].segments, c.expected[i].second) << c.name;
        }
    }
}

// "Once" is meant per list entry: a frame in two overlapping segments adds 1, but a frame listed
// twice adds 2. The analysis divides by the list length, duplicates included, so both sides of the
// ratio count alike.
TEST(CalculateOverlap, CountsEachFrameOnceAt25FpsWithBothEndsInside) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> frames;
        std::vector<std::pair<double, double>> segments;
        std::int32_t expected;
    };
    // The 1.96 case needs a time equal to the literal. The division 49 / 25.0 rounds to the double
    // nearest 1.96, which is the literal's own value; another formula, such as multiplying by
    // 0.04, carries no such guarantee and could put the frame past the end.
    const Case cases[] = {
        {"frame 50 is 2.0 s: inside 2.0-3.0", {50}, {{2.0, 3.0}}, 1},
        {"frame 50 is outside 0.0-1.96", {50}, {{0.0, 1.96}}, 0},
        {"frame 49 is 1.96 s: the end is inside", {49}, {{0.0, 1.96}}, 1},
        {"a frame inside two overlapping segments counts once", {50}, {{1.0, 3.0}, {2.0, 2.5}}, 1},
        {"duplicates count twice", {50, 50, 0}, {{2.0, 3.0}}, 2},
        {"a (0,0) segment covers only frame 0", {0, 1}, {{0.0, 0.0}}, 1},
        {"a reversed segment covers nothing", {50}, {{3.0, 1.0}}, 0},
        {"negative frames are negative times", {-25}, {{-1.0, 0.0}}, 1},
    };
    for (const Case& c : cases) {
        // The braces fill the person and speaker by member order, id first. The ids "p" and "s"
        // are fillers; the expected counts depend on frames and segments alone.
        EXPECT_EQ(agent::calculate_overlap({"p", c.frames}, {"s", c.segments}), c.expected)
            << c.name;
    }
}

// The whole analysis as its JSON form: selection strictly above one half, speaker-list order,
// the confidence formula's exact doubles, and every key in order.
TEST(AnalyzePersonSpeakerOverlap, SelectsSpeakersAboveHalfAndWritesTheResultJson) {
    struct Case {
        const char* name;
        // Owns its text because frames_doc returns a temporary; a `const char*` into it would
        // dangle once the table is built.
        std::string face;
        const char* asrx;
        const char* expected;
    };
    // In the two-speaker case B covers seconds 0 to 5, 6 of 10 frames, and A seconds 1 to 9, 9 of
    // 10. The evidence carries 0.9 and the confidence is 0.7 + 0.2 * 0.9 = 0.88. Without a
    // selected speaker the confidence is 0.5 and the overlaps read 0.0, even where a speaker
    // reached exactly 0.5. `frame_ratio` is the frame count over 1000 and is not capped at 1.
    // Adjacent literals join without whitespace, matching the compact dump.
    const Case cases[] = {
        {"5 of 10 frames is exactly 0.5: not selected", frames_doc("p1", seconds(10)),
         R"({"segments": [{"speaker_id": "S1", "start": 0.0, "end": 4.0}]})",
         R"([{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":[],"confidence":0.5,)"
         R"("evidence":{"face_similarity":null,"speaker_overlap":0.0,"time_overlap":0.0,)"
         R"("frame_ratio":0.01},"reasoning":"Person has no speaker overlap"}])"},
        {"ratios 0.6 and 0.9 are both selected in speaker-list order",
         frames_doc("p1", seconds(10)),
         R"({"segments": [{"speaker_id": "B", "start": 0.0, "end": 5.0},
                          {"speaker_id": "A", "start": 1.0, "end": 9.0}]})",
         R"([{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":["B","A"],)"
         R"("confidence":0.88,"evidence":{"face_similarity":null,"speaker_overlap":0.9,)"
         R"("time_overlap":0.9,"frame_ratio":0.01},)"
         R"("reasoning":"Person has high overlap with speakers: B, A"}])"},
        {"ratio 1.0 gives 0.7 + 0.2 in doubles", frames_doc("p1", seconds(4)),
         R"({"segments": [{"speaker_id": "S1", "start": 0, "end": 3}]})",
         R"([{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":["S1"],)"
         R"("confidence":0.8999999999999999,"evidence":{"face_similarity":null,)"
         R"("speaker_overlap":1.0,"time_overlap":1.0,"frame_ratio":0.004},)"
         R"("reasoning":"Person has high overlap with speakers: S1"}])"},
        // 0.2 × 5/6 is inexact: rounding it before the sum gives ...667, a fused
        // multiply-add would give ...666.
        {"the product is rounded before the sum", frames_doc("p1", seconds(6)),
         R"({"segments": [{"speaker_id": "S1", "start": 0, "end": 4}]})",
         R"([{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":["S1"],)"
         R"("confidence":0.8666666666666667,"evidence":{"face_similarity":null,)"
         R"("speaker_overlap":0.8333333333333334,"time_overlap":0.8333333333333334,)"
         R"("frame_ratio":0.006},"reasoning":"Person has high overlap with speakers: S1"}])"},
        {"a duplicate frame counts in numerator and denominator", frames_doc("p1", {50, 50, 0}),
         R"({"segments": [{"speaker_id": "S1", "start": 2.0, "end": 3.0}]})",
         R"([{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":["S1"],)"
         R"("confidence":0.8333333333333333,"evidence":{"face_similarity":null,)"
         R"("speaker_overlap":0.6666666666666666,"time_overlap":0.6666666666666666,)"
         R"("frame_ratio":0.003},"reasoning":"Person has high overlap with speakers: S1"}])"},
        {"no ASRX document: every person has no overlap, numbered 1 to n",
         R"({"frames": [{"frame": 1, "person_id": "b"}, {"frame": 2, "person_id": "a"}]})", nullptr,
         R"([{"identity_id":"identity_1","person_ids":["b"],"speaker_ids":[],"confidence":0.5,)"
         R"("evidence":{"face_similarity":null,"speaker_overlap":0.0,"time_overlap":0.0,)"
         R"("frame_ratio":0.001},"reasoning":"Person has no speaker overlap"},)"
         R"({"identity_id":"identity_2","person_ids":["a"],"speaker_ids":[],"confidence":0.5,)"
         R"("evidence":{"face_similarity":null,"speaker_overlap":0.0,"time_overlap":0.0,)"
         R"("frame_ratio":0.001},"reasoning":"Person has no speaker overlap"}])"},
        {"2500 frames give frame_ratio 2.5", frames_doc("p1", std::vector<int>(2500, 0)),
         R"({"segments": []})",
         R"([{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":[],"confidence":0.5,)"
         R"("evidence":{"face_similarity":null,"speaker_overlap":0.0,"time_overlap":0.0,)"
         R"("frame_ratio":2.5},"reasoning":"Person has no speaker overlap"}])"},
        {"no persons give no results", R"({"frames": "none"})",
         R"({"segments": [{"speaker_id": "S1", "start": 0, "end": 3}]})", "[]"},
    };
    // Comparing text makes the check exact: dump() writes doubles with enough digits to read back
    // the same value, so a change in the last bit, as from reordering the confidence sum, shows up
    // as different digits.
    for (const Case& c : cases) EXPECT_EQ(results_json(c.face, c.asrx), c.expected) << c.name;
}
