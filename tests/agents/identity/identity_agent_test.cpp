// test-labels: agents
// The identity agent's pure parts: person and speaker extraction, the overlap analysis and its
// JSON form, cosine similarity, and the matching steps (sort, thinning, rounds).
#include "agents/identity/identity_agent.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent = quorvane::agents::identity;
using agent::Embedding;
using agent::SortDirection;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// NaN compares unequal to everything, itself included, so the tests below detect it with
// std::isnan or follow it by a tag in the second component instead of using EXPECT_EQ on it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A face document with one entry per frame, all for `person`.
std::string frames_doc(const std::string& person, const std::vector<int>& frames) {
    // Starting from an explicit empty array means an empty frame list still yields a "frames" key
    // with an array in it, not a missing or null one.
    json doc = {{"frames", json::array()}};
    for (int f : frames) doc["frames"].push_back({{"frame", f}, {"person_id", person}});
    return doc.dump();
}

// Frames 0, 25, 50, ...: one per second at 25 fps, seconds 0 to n - 1.
std::vector<int> seconds(int n) {
    // seconds(4) gives 0, 25, 50, 75. A segment from 0 to n seconds therefore covers n + 1 of
    // these frames, because both ends count.
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(25 * i);
    return out;
}

// Runs the whole chain from the two documents to text: extract persons, extract speakers, analyse,
// dump. A null `asrx` reaches the extractor as a null pointer, which is the "no document" input,
// and not as a JSON null. The result is held as ordered_json because plain json sorts its keys,
// which would hide a change in key order.
std::string results_json(const std::string& face, const char* asrx) {
    const json face_doc = json::parse(face);
    const json asrx_doc = asrx ? json::parse(asrx) : json();
    const auto persons = agent::extract_persons_from_face_data(face_doc);
    const auto speakers = agent::extract_speakers_from_asrx_data(asrx ? &asrx_doc : nullptr);
    const ordered_json out = agent::analyze_person_speaker_overlap(persons, speakers);
    return out.dump();
}

}  // namespace

// Each skipped entry is dropped on its own and does not end the scan: in the mixed case the last
// entry still yields person q after seven unusable ones. A person whose entries are all skipped
// does not appear at all, not even with an empty frame list.
TEST(ExtractPersons, KeepsOnlyIntegerFramesAndTextIdsInOrderOfFirstAppearance) {
    struct Case {
        const char* name;
        const char* doc;
        std::vector<agent::PersonData> expected;
    };
    // The 32-bit case works out as follows: 4294967303 is 2^32 + 7 and becomes 7; 2^63 - 1 has all
    // low bits set and becomes -1, as do -1 and -2^32 - 1; 2^31 becomes the smallest int32. The
    // two values from 2^63 upwards do not fit a signed 64-bit integer and leave no entry, so seven
    // inputs give five frames.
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
        // The sizes must agree before the loop indexes both lists. A failed ASSERT returns from
        // the test function, so the cases after it do not run either.
        ASSERT_EQ(persons.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < persons.size(); ++i) {
            EXPECT_EQ(persons[i].person_id, c.expected[i].person_id) << c.name;
            EXPECT_EQ(persons[i].frames, c.expected[i].frames) << c.name;
        }
    }
}

// The two fallbacks follow different rules. A time key is chosen by presence, so a present but
// unusable "start" gives 0.0 even when "start_time" holds a number. The speaker is chosen by type,
// so a "speaker_id" that is null or a number gives way to a text "speaker".
TEST(ExtractSpeakers, TakesTheFirstPresentTimeKeyAndTheFirstTextSpeaker) {
    using Segments = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        const char* doc;  // nullptr: no ASRX document
        // Speaker id, then its (start, end) pairs in seconds, in document order. Speakers are
        // listed by first appearance, which is why B comes before A in the last case.
        std::vector<std::pair<std::string, Segments>> expected;
    };
    // In the text-time case the first segment has start "1.5", which counts as 0.0, and no "end",
    // so "end_time" 4 is read as 4.0. The second has both "end" 3.5 and "end_time" 9, and "end"
    // wins.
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
        // The pointer is null only for the case without a document; passing &doc there would test
        // a JSON null instead, which is a different input.
        const auto speakers = agent::extract_speakers_from_asrx_data(c.doc ? &doc : nullptr);
        ASSERT_EQ(speakers.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i].speaker_id, c.expected[i].first) << c.name;
            EXPECT_EQ(speakers[i].segments, c.expected[i].second) << c.name;
        }
    }
}

// A frame's time is its number divided by 25, and it counts when start <= time <= end for at least
// one segment. The sum runs over list entries and not distinct frame numbers, so {50, 50, 0}
// against 2.0-3.0 gives 2.
TEST(CalculateOverlap, CountsEachFrameOnceAt25FpsWithBothEndsInside) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> frames;
        std::vector<std::pair<double, double>> segments;
        std::int32_t expected;
    };
    // 49 / 25 in doubles is the same value as the literal 1.96, so the case at the end boundary is
    // exact and needs no tolerance. The reversed segment fails because 2.0 is not at or above 3.0.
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
        // The ids are the same in every case, so only the frames and segments account for the
        // different counts.
        EXPECT_EQ(agent::calculate_overlap({"p", c.frames}, {"s", c.segments}), c.expected)
            << c.name;
    }
}

// The whole analysis as its JSON form: selection strictly above one half, speaker-list order,
// the confidence formula's exact doubles, and every key in order.
TEST(AnalyzePersonSpeakerOverlap, SelectsSpeakersAboveHalfAndWritesTheResultJson) {
    // `face` is a std::string because most cases build it with frames_doc, while `asrx` stays a
    // raw pointer so that nullptr can mean no document.
    struct Case {
        const char* name;
        std::string face;
        const char* asrx;
        const char* expected;
    };
    // With a selected speaker the confidence is 0.7 + 0.2 × overlap, otherwise 0.5. For B and A,
    // the frames at seconds 0-5 give 6/10 and those at 1-9 give 9/10; the evidence shows 0.9 and
    // the confidence is 0.7 + 0.18 = 0.88. An overlap of exactly 0.5 is reported as 0.0, since no
    // speaker was selected. frame_ratio is the person's frame count over 1000, so 10 frames give
    // 0.01 and 2500 give 2.5, with no cap at 1.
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
    // Comparing the full text makes key order, the numbering of identities and the last digit of
    // each double all part of the check.
    for (const Case& c : cases) EXPECT_EQ(results_json(c.face, c.asrx), c.expected) << c.name;
}

// The results are compared exactly, without a tolerance, because matching and thinning cut at
// fixed thresholds where one float step decides. For the first case the dot product is 1 and the
// norms are 1 and 2, giving 0.5. Unequal lengths give 0 and not the similarity of the shared
// prefix, which would be 1 here.
TEST(CosineSimilarity, SumsInSinglePrecisionInIndexOrder) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {"(1,0,0,0) and (1,1,1,1) is exactly one half", {1, 0, 0, 0}, {1, 1, 1, 1}, 0.5f},
        {"a slightly longer fourth component is just below", {1, 0, 0, 0}, {1, 1, 1, 1.0001f},
         0.499987483f},
        {"identical", {0.3f, 0.4f}, {0.3f, 0.4f}, 1.0f},
        {"opposite", {1, 2}, {-1, -2}, -1.0f},
        {"unequal lengths", {1, 0, 0, 0}, {1, 0, 0}, 0.0f},
        {"both empty", {}, {}, 0.0f},
        {"a zero norm", {0, 0, 0, 0}, {1, 1, 1, 1}, 0.0f},
        // 1e8 + 1 is 1e8 in single precision, so the dot product in index order is 0; any wider
        // sum, or another order, would leave a small positive value.
        {"index order in single precision", {1e8f, 1, -1e8f}, {1, 1, 1}, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(agent::cosine_similarity(c.a, c.b), c.expected) << c.name;
    // Kept out of the table because EXPECT_EQ cannot succeed on NaN. The NaN must come through as
    // NaN and not turn into 0.
    EXPECT_TRUE(std::isnan(agent::cosine_similarity({kNaN, 1}, {1, 1})));
}

// Second components tag the embeddings so the expected order can name them.
TEST(SortEmbeddings, StableByFirstComponentWithEmptiesLastAndNaNKeepingRowOrder) {
    // Tags are unique within a case, so comparing them identifies each embedding even where first
    // components are equal or NaN.
    struct Case {
        const char* name;
        std::vector<Embedding> input;
        SortDirection direction;
        std::vector<Embedding> expected;
    };
    // One NaN first component switches off ordering for the whole list and not just for its own
    // row: {1,1} stays ahead of {3,3} even when descending. Empty embeddings still move to the end
    // in that case. -0.0 and 0.0 count as equal, so tags 4 and 5 keep their row order.
    const Case cases[] = {
        {"descending, equal components keep row order",
         {{1, 1}, {3, 2}, {1, 3}, {3, 4}}, SortDirection::Descending,
         {{3, 2}, {3, 4}, {1, 1}, {1, 3}}},
        {"ascending, equal components keep row order",
         {{1, 1}, {3, 2}, {1, 3}, {-0.0f, 4}, {0.0f, 5}}, SortDirection::Ascending,
         {{-0.0f, 4}, {0.0f, 5}, {1, 1}, {1, 3}, {3, 2}}},
        {"an empty embedding goes last, descending", {{}, {1, 1}, {2, 2}},
         SortDirection::Descending,
         {{2, 2}, {1, 1}, {}}},
        {"an empty embedding goes last, ascending", {{2, 2}, {}, {1, 1}}, SortDirection::Ascending,
         {{1, 1}, {2, 2}, {}}},
        {"a NaN first component keeps the row order", {{1, 1}, {kNaN, 2}, {3, 3}, {2, 4}},
         SortDirection::Descending, {{1, 1}, {kNaN, 2}, {3, 3}, {2, 4}}},
        {"NaN and an empty embedding together", {{}, {1, 1}, {kNaN, 2}, {3, 3}},
         SortDirection::Ascending, {{1, 1}, {kNaN, 2}, {3, 3}, {}}},
        {"only empty embeddings", {{}, {}}, SortDirection::Descending, {{}, {}}},
    };
    for (const Case& c : cases) {
        std::vector<Embedding> got = c.input;
        agent::sort_embeddings(got, c.direction);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.expected[i].size()) << c.name << " at " << i;
            // An empty embedding has no tag to read, and the size check above has already
            // confirmed that an empty one was expected here.
            if (got[i].empty()) continue;
            EXPECT_EQ(got[i][1], c.expected[i][1]) << c.name << " at " << i;
        }
    }
}

TEST(ThinEmbeddings, DropsOnlyNeighboursAboveNinetyNineHundredths) {
    // Pairs whose single-precision similarity is exactly 0.99, and the next float above it.
    const Embedding at_a{15, 11, 0, 0}, at_b{91, 89, 0, 0};
    // The dot product is 10 × 1 + 65 × 90 = 5860 and the product of the norms about 5919.1, so the
    // similarity is just over 0.99.
    const Embedding above_a{10, 65, 0, 0}, above_b{1, 90, 0, 0};
    // These two checks guard the table: if the similarity arithmetic shifted by one float step,
    // the first two cases would no longer sit on either side of the threshold.
    ASSERT_EQ(agent::cosine_similarity(at_a, at_b), 0.99f);
    ASSERT_GT(agent::cosine_similarity(above_a, above_b), 0.99f);
    // Orthogonal to the four vectors above, so its similarity to them is 0 and it separates
    // near-duplicates without being dropped.
    const Embedding other{0, 0, 1, 0};

    struct Case {
        const char* name;
        std::vector<Embedding> input;
        std::vector<Embedding> expected;
    };
    // In the last-kept case both copies of above_b are measured against above_a and dropped, then
    // `other` is measured against above_a and stays. An embedding is dropped only when the
    // similarity is greater than 0.99; NaN fails that comparison and two empties have similarity
    // 0, so both kinds stay.
    const Case cases[] = {
        {"exactly 0.99 keeps both", {at_b, at_a}, {at_b, at_a}},
        {"above 0.99 drops the later one", {above_a, above_b}, {above_a}},
        {"identical copies collapse to the first", {other, other, other}, {other}},
        {"near-duplicates apart from each other both stay", {above_a, other, above_b},
         {above_a, other, above_b}},
        {"compared with the last kept, not the last seen", {above_a, above_b, above_b, other},
         {above_a, other}},
        {"NaN and empty embeddings are never duplicates", {{kNaN, 1}, {kNaN, 1}, {}, {}},
         {{kNaN, 1}, {kNaN, 1}, {}, {}}},
        {"one embedding stays", {other}, {other}},
    };
    for (const Case& c : cases) {
        std::vector<Embedding> got = c.input;
        agent::thin_embeddings(got);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.expected[i].size()) << c.name << " at " << i;
            for (std::size_t k = 0; k < got[i].size(); ++k) {
                // The expected value picks the branch, so a NaN that appears where a number was
                // expected still fails in the EXPECT_EQ below.
                if (std::isnan(c.expected[i][k])) {
                    EXPECT_TRUE(std::isnan(got[i][k])) << c.name;
                } else {
                    EXPECT_EQ(got[i][k], c.expected[i][k]) << c.name << " at " << i;
                }
            }
        }
    }
}

// The front of each trace's list is its representative, so the sort direction decides which
// embedding that is. The two non-empty embeddings of trace 1 have a similarity of about 0.2, so
// thinning removes neither.
TEST(PrepareTraces, TheRepresentativeIsTheFirstKeptAfterSorting) {
    agent::TraceMap traces{{1, {{0.2f, 1}, {}, {0.9f, 0}}}, {2, {{0.5f, 0.5f}}}};
    agent::prepare_traces(traces, SortDirection::Descending);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(traces[1].front(), (Embedding{0.9f, 0}));
    EXPECT_TRUE(traces[1].back().empty());
    // Preparing an already prepared map works here because nothing was thinned away: the same
    // embeddings are sorted again the other way.
    agent::prepare_traces(traces, SortDirection::Ascending);
    EXPECT_EQ(traces[1].front(), (Embedding{0.2f, 1}));
    EXPECT_EQ(traces[2].size(), 1u);
}

TEST(MatchAgainstSeeds, BestOverSeedsAndKeptEmbeddingsFromHalfUp) {
    // The ids are deliberately out of order in the list, and Bea sorts before Bob by name, so a
    // tie broken by name would show up as a wrong result for trace 3.
    const std::vector<agent::SeedIdentity> seeds = {
        {7, "Ann", {1, 0, 0, 0}},
        {3, "Bob", {0, 1, 0, 0}},
        {9, "Bea", {0, 1, 0, 0}},  // ties with Bob, comes later
        {4, "Cid", {0, 0, 1}},     // three components: only trace 6 can match it
    };
    // Every kept embedding is compared with every seed and the best similarity must reach 0.5.
    // Trace 4 scores 0 with its first embedding and about 0.99 with Ann through its second. Trace
    // 1 scores 0.5 with Ann, Bob and Bea alike, and Ann is first in the list.
    const agent::TraceMap traces{
        {1, {{1, 1, 1, 1}}},          // exactly 0.5 with Ann
        {2, {{1, 1, 1, 1.0001f}}},    // just below 0.5 with Ann and Bob
        {3, {{0, 2, 0, 0}}},          // Bob and Bea tie: the first seed wins
        {4, {{0, 0, 0, 1}, {0.9f, 0.1f, 0, 0}}},  // matched by its second kept embedding
        {5, {{-1, -1, 0, 0}}},        // negative with everyone
        {6, {{0, 0, 1}}},             // the same length as Cid
        {7, {{kNaN, 1, 0, 0}}},       // NaN never beats the best
        {8, {{}}},                    // empty: similarity 0
    };
    const auto by_name = agent::match_against_seeds<std::string>(traces, seeds, &agent::seed_name);
    // Traces below the threshold have no entry at all, so 2, 5, 7 and 8 are missing from the map
    // and not mapped to an empty name.
    const agent::MatchMap<std::string> expected_names{
        {1, "Ann"}, {3, "Bob"}, {4, "Ann"}, {6, "Cid"}};
    EXPECT_EQ(by_name, expected_names);
    // The accessor only chooses what is recorded for a match; the same four traces must match
    // under ids as under names.
    const auto by_id = agent::match_against_seeds<std::int32_t>(traces, seeds, &agent::seed_id);
    const agent::MatchMap<std::int32_t> expected_ids{{1, 7}, {3, 3}, {4, 7}, {6, 4}};
    EXPECT_EQ(by_id, expected_ids);

    // The tie follows the seed list, not the name: with Bea first, Bea wins.
    const std::vector<agent::SeedIdentity> reordered = {seeds[2], seeds[1]};
    // Bea also has the larger id, 9 against 3, so this rules out a tie broken by the lowest id as
    // well.
    EXPECT_EQ((agent::match_against_seeds<std::string>({{3, {{0, 2, 0, 0}}}}, reordered,
                                                        &agent::seed_name)),
              (agent::MatchMap<std::string>{{3, "Bea"}}));
}

TEST(BuildPool, SameKeySharesOneEntryHoldingEveryKeptEmbedding) {
    const agent::TraceMap traces{{1, {{1, 0}, {0, 1}}}, {2, {{1, 1}}}, {3, {{2, 2}}}};
    const agent::MatchMap<std::string> matches{{1, "Ann"}, {2, "Ann"}, {3, "Bob"}};
    // The pool holds pointers into `traces`, so the map has to outlive it, and its lists must not
    // be sorted, thinned or extended while the pool is in use.
    const auto pool = agent::build_pool(traces, matches);
    ASSERT_EQ(pool.size(), 2u);
    // Two embeddings from trace 1 followed by one from trace 2, which is why index 2 below is the
    // first embedding of trace 2.
    ASSERT_EQ(pool.at("Ann").size(), 3u);
    EXPECT_EQ(pool.at("Ann")[0], &traces.at(1)[0]);  // references, not copies
    EXPECT_EQ(pool.at("Ann")[2], &traces.at(2)[0]);
    EXPECT_EQ(pool.at("Bob").size(), 1u);
}

// A chain of traces in 13 dimensions: group g holds traces whose embedding is e_g + e_{g+1} +
// e_{g+2}, so neighbouring groups have similarity 2/3 and groups two apart 1/3. The seed e_0
// matches only group 0 in round 1; each later round can reach just the next group.
namespace {

// Ids run on from 1 across the groups. A group of size 0 adds no trace but keeps its place, so it
// breaks the chain: {0, 5, 5} has nothing that the seed can reach.
agent::TraceMap chain(const std::vector<int>& group_sizes) {
    agent::TraceMap traces;
    std::int32_t next_id = 1;
    for (std::size_t g = 0; g < group_sizes.size(); ++g) {
        // Thirteen dimensions hold eleven full groups, since group 10 uses components 10, 11 and
        // 12. A longer chain would get cut-off embeddings with other similarities.
        Embedding e(13, 0.0f);
        for (std::size_t k = g; k < g + 3 && k < e.size(); ++k) e[k] = 1.0f;
        for (int i = 0; i < group_sizes[g]; ++i) traces[next_id++] = {e};
    }
    return traces;
}

// Writes each round as round:+added=matched, so "2:+5=6" means that round 2 added 5 traces for a
// total of 6. Plain strings make a failed comparison readable.
std::vector<std::string> outcomes_text(const std::vector<agent::RoundOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& o : outcomes) {
        out.push_back(std::to_string(o.round) + ":+" + std::to_string(o.added) + "=" +
                      std::to_string(o.matched));
    }
    return out;
}

}  // namespace

// Round 1 is match_against_seeds, so grow_matches numbers its rounds from 2. Traces added in a
// round join the pool only for the next one; otherwise group 2 could match through group 1 within
// round 2 and the counts would differ.
TEST(GrowMatches, RoundsStopBelowFiveAddedAndAfterRoundTen) {
    Embedding e0(13, 0.0f);
    e0[0] = 1.0f;
    const std::vector<agent::SeedIdentity> seeds = {{1, "Ann", e0}};
    struct Case {
        const char* name;
        std::vector<int> groups;
        std::vector<std::string> expected_rounds;
        std::size_t expected_matched;
    };
    // In the first case the 3 traces of group 3 stay unmatched because round 3 added only 4. In
    // the round-ten case the chain has 51 traces; 1 + 9 × 5 = 46 are matched and group 10, which
    // only an eleventh round could reach, is left out.
    const Case cases[] = {
        {"round 2 adds 5 so round 3 runs; round 3 adds 4 and ends it", {1, 5, 4, 3},
         {"2:+5=6", "3:+4=10"}, 10},
        {"a round adding exactly 5 is followed by another", {1, 5, 5, 0},
         {"2:+5=6", "3:+5=11", "4:+0=11"}, 11},
        {"round 10 is the last even when it adds 5",
         {1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
         {"2:+5=6", "3:+5=11", "4:+5=16", "5:+5=21", "6:+5=26", "7:+5=31", "8:+5=36", "9:+5=41",
          "10:+5=46"},
         46},
        {"round 1 matches nothing: round 2 runs on an empty pool and ends it", {0, 5, 5},
         {"2:+0=0"}, 0},
    };
    for (const Case& c : cases) {
        agent::TraceMap traces = chain(c.groups);
        // The seed matches must exist first, because grow_matches builds its pool from them. It
        // then adds to `matches` in place and returns only the per-round counts.
        auto matches = agent::match_against_seeds<std::string>(traces, seeds, &agent::seed_name);
        const auto outcomes = agent::grow_matches(traces, matches);
        EXPECT_EQ(outcomes_text(outcomes), c.expected_rounds) << c.name;
        EXPECT_EQ(matches.size(), c.expected_matched) << c.name;
        // From group 1 on the traces have similarity 0 with the seed itself, so the name must have
        // been passed along from group to group.
        for (const auto& [trace, name] : matches) EXPECT_EQ(name, "Ann") << c.name;
    }
}

TEST(GrowMatches, PoolRoundsUseTheRepresentativeAndRecordTheEntryKey) {
    // Trace 3's representative (largest first component) is far from everyone; its second
    // embedding would match trace 1 but only the representative is compared in later rounds.
    agent::TraceMap traces{
        {1, {{0, 1, 0, 0}}},
        {2, {{0, 0.9f, 0.1f, 0}}},
        {3, {{0, 0, 0, 1}, {0, 1, 0, 0}}},
    };
    // Both embeddings of trace 3 have first component 0, so the stable sort leaves {0, 0, 0, 1} in
    // front as its representative. They are orthogonal, so thinning keeps both.
    agent::prepare_traces(traces, SortDirection::Descending);
    // Round 1 is replaced by a hand-made match. Trace 2 has a similarity of about 0.99 with trace
    // 1 and must take over its key, 42.
    agent::MatchMap<std::int32_t> matches{{1, 42}};
    const auto outcomes = agent::grow_matches(traces, matches);
    // Adding 1 trace is below the 5 needed to go on, so round 2 is the only one.
    EXPECT_EQ(outcomes_text(outcomes), (std::vector<std::string>{"2:+1=2"}));
    EXPECT_EQ(matches, (agent::MatchMap<std::int32_t>{{1, 42}, {2, 42}}));
}

// 1 of 11 is 9.09 and 2 of 3 is 66.67; both are cut down and not rounded, so 100 appears only when
// the part reaches the whole. A total of 0 gives 0.
TEST(PercentOf, TruncatesAndNeverDividesByZero) {
    EXPECT_EQ(agent::percent_of(1, 11), 9u);
    EXPECT_EQ(agent::percent_of(2, 3), 66u);
    EXPECT_EQ(agent::percent_of(3, 3), 100u);
    EXPECT_EQ(agent::percent_of(0, 0), 0u);
}
