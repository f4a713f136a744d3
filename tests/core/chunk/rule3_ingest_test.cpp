// Rule 3 scene chunks from the CUT result file and the sentence chunks, with the chat stand-in.
// test-labels: pipeline

#include "core/chunk/rule3_ingest.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/chunk/rule1_ingest.hpp"
#include "core/chunk/types.hpp"
#include "core/llm.hpp"
#include "support/chunk_fixture.hpp"
#include "support/llm_standin_test.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/what_of.hpp"

namespace r3 = quorvane::core::chunk::rule3_ingest;
namespace chunk = quorvane::core::chunk;
using quorvane::testing::LogCapture;
using quorvane::testing::what_of;
using Strings = std::vector<std::string>;

namespace {

// One entry of the CUT file's scene list. The tests fill it by position: number, first and last
// frame, then start and end in seconds.
struct Scene {
    int number;
    std::int64_t start_frame, end_frame;
    double start_time, end_time;
};

class Rule3 : public quorvane::testing::ChunkFixture {
protected:
    Rule3() : server_(quorvane::testing::llm_standin_script()) {}

    // Options aimed at the temporary output directory and the stand-in, with `switches` as
    // path segments ("reply=...", "status=500").
    r3::Options options(const std::string& switches = "") const {
        std::string url = server_.url() + "/" + tag_;
        if (!switches.empty()) url += "/" + switches;
        return r3::Options{dir_.path().string(),
                           {url + "/v1/chat/completions", "gemma4", true, 30}};
    }
    static std::string reply(const std::string& text) {
        // The reply travels as one path segment, so a space, as in "the summary", or a slash has
        // to be encoded to stay inside it.
        return "reply=" + quorvane::core::config::parse::percent_encode(text);
    }
    // The transcripts the stand-in was asked to summarise, in request order.
    Strings asked_transcripts() const {
        Strings out;
        for (const auto& r : quorvane::testing::requests_matching(server_.log_path(), tag_)) {
            // The second message holds the whole prompt, so a caller compares it with
            // summary_prompt(transcript) and not with the bare transcript.
            out.push_back(r["json"]["messages"][1]["content"].get<std::string>());
        }
        return out;
    }

    void write_cut_text(const std::string& text) const {
        // The text goes out unchecked, which lets a test write broken JSON. The temporary stream
        // closes at the end of the statement, so the file is complete before the run reads it.
        std::ofstream(dir_.path() / (std::string(kUuid) + ".cut.json")) << text;
    }
    void write_cut(const std::vector<Scene>& scenes) const {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : scenes) {
            list.push_back({{"scene_number", s.number}, {"start_frame", s.start_frame},
                            {"end_frame", s.end_frame}, {"start_time", s.start_time},
                            {"end_time", s.end_time}});
        }
        // The fps written here is fixed at 25 whatever the video's rate. Stored scenes take theirs
        // from the videos row, as the test with 30 fps shows.
        write_cut_text(nlohmann::json{{"frame_count", 1000}, {"fps", 25.0}, {"scenes", list}}.dump());
    }
    void write_asr() const {
        // An empty segment list is enough: the file's presence avoids the "ASR file not found"
        // line, while transcripts are built from the stored sentence chunks.
        std::ofstream(dir_.path() / (std::string(kUuid) + ".asr.json")) << R"({"segments": []})";
    }

    // A sentence chunk as rule 1 stores it (an empty text is stored as NULL).
    void add_sentence(const std::string& id, std::int64_t start, std::int64_t end,
                      const std::string& text, const std::string& uuid = kUuid,
                      chunk::ChunkType type = chunk::ChunkType::sentence) const {
        store_->store_chunk(chunk::Chunk::create(1, uuid, id, type, chunk::ChunkRule::rule1, start,
                                                 end, {{"text", text}}, 25.0)
                                .with_text_content(text));
    }

    struct SceneRow {
        // A set, because the order of the child ids is not part of what the tests check.
        std::set<std::string> children;
        std::string text, summary;
        nlohmann::json rest;  // the other written columns
    };
    SceneRow scene_row(const std::string& chunk_id) const {
        // A NULL transcript reads as the word NULL, so it differs from the empty one a silent
        // scene has. The columns gathered into one JSON object can be compared in a single step.
        auto r = sql("SELECT child_chunk_ids, COALESCE(text_content, 'NULL'), summary_text, "
                     "json_build_object('chunk_type', chunk_type, 'start_time', start_time, "
                     "'end_time', end_time, 'fps', fps, 'start_frame', start_frame, "
                     "'end_frame', end_frame, 'content', content, 'metadata', metadata, "
                     "'file_id', file_id, 'frame_count', frame_count) "
                     "FROM chunk WHERE chunk_id = '" + chunk_id + "'");
        EXPECT_EQ(r.size(), 1u) << chunk_id;
        if (r.empty()) return {};
        SceneRow out;
        // The parser also reports where the array begins and ends, and only string_value steps
        // carry an element. An empty array has none of these and leaves the set empty.
        auto children = r[0][0].as_array();
        for (auto e = children.get_next(); e.first != pqxx::array_parser::juncture::done;
             e = children.get_next()) {
            if (e.first == pqxx::array_parser::juncture::string_value) out.children.insert(e.second);
        }
        out.text = r[0][1].c_str();
        out.summary = r[0][2].c_str();
        out.rest = nlohmann::json::parse(r[0][3].c_str());
        return out;
    }
    std::string all_rows() const {
        // Whole rows are turned to text in a fixed order, so comparing two results shows a change
        // in any column, including ones the other helpers do not read.
        return scalar("SELECT json_agg(c ORDER BY chunk_id)::text FROM chunk c WHERE chunk_type = 'cut'");
    }

    quorvane::testing::TempDir dir_;
    quorvane::testing::StandinServer server_;
    std::string tag_ = quorvane::testing::unique_name("t");
};

TEST_F(Rule3, EachSentenceBelongsToTheOneSceneItSharesMostFramesWith) {
    register_video(25.0);
    write_asr();
    // The third scene has number 7 to show that the chunk id comes from the scene number, not from
    // the position in the list.
    write_cut({{1, 0, 100, 0.0, 4.0}, {2, 101, 200, 4.04, 8.0}, {7, 201, 300, 8.04, 12.0}});
    // Scene and sentence ranges both include their last frame, so the shared frames are min(ends)
    // - max(starts) + 1. For "crossing" and scene 1 that is 100 - 90 + 1 = 11. Sentence 4 shares
    // one frame with each of scenes 1 and 2, and the tie goes to the earlier scene.
    add_sentence("0", 0, 50, "hello");
    add_sentence("1", 50, 100, "world");      // ends on the scene's last frame
    add_sentence("2", 90, 150, "crossing");   // over the cut, 11 frames before it and 50 after
    add_sentence("3", 101, 200, "second");    // exactly the scene
    add_sentence("4", 100, 101, "");          // one frame on each side: the earlier scene's
    add_sentence("5", 400, 410, "after the last scene");  // shares no frame with a scene
    // This chunk lies inside scene 2 but is not a sentence, so it must not become a child. The
    // other video's sentence below has the same frames and the id of a real one, which shows that
    // sentences are picked by video as well.
    add_sentence("t", 120, 130, "trace", kUuid, chunk::ChunkType::trace);
    register_video(25.0, "fedcba9876543210fedcba9876543210");
    add_sentence("0", 120, 130, "other video", "fedcba9876543210fedcba9876543210");

    LogCapture logs;
    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, options(reply("the summary"))), 3u);

    const auto first = scene_row("scene_1");
    // Sentence 4 is a child although its text is empty, and it leaves no stray space in the joined
    // transcript.
    EXPECT_EQ(first.children, (std::set<std::string>{"0", "1", "4"}));
    EXPECT_EQ(first.text, "hello world");
    EXPECT_EQ(first.summary, "the summary");
    const nlohmann::json scene1 = {{"type", "scene"}, {"scene_number", 1}};
    // file_id and frame_count stay NULL in scene rows. Numbers are compared by value, so it does
    // not matter whether the database prints 4 or 4.0.
    EXPECT_EQ(first.rest, (nlohmann::json{{"chunk_type", "cut"}, {"start_time", 0.0},
                                          {"end_time", 4.0}, {"fps", 25.0}, {"start_frame", 0},
                                          {"end_frame", 100}, {"content", scene1},
                                          {"metadata", scene1}, {"file_id", nullptr},
                                          {"frame_count", nullptr}}));

    const auto second = scene_row("scene_2");
    EXPECT_EQ(second.children, (std::set<std::string>{"2", "3"}));
    EXPECT_EQ(second.text, "crossing second");

    // The silent scene: no request, an empty (not NULL) transcript.
    const auto silent = scene_row("scene_7");
    EXPECT_TRUE(silent.children.empty());
    EXPECT_EQ(silent.text, "");
    EXPECT_EQ(silent.summary, "No Audio");
    // Requests go out in scene order, and scene 7 has nothing to summarise.
    EXPECT_EQ(asked_transcripts(), (Strings{quorvane::core::llm::summary_prompt("hello world"),
                                            quorvane::core::llm::summary_prompt("crossing second")}));

    // The sentence count includes the one without text, and times are printed without needless
    // decimals, 4 for 4.0.
    EXPECT_EQ(logs.count_starting_with("Scene 1: 0 -> 4 (3 sentences)"), 1);
    EXPECT_EQ(logs.count_starting_with("Scene 2: 4.04 -> 8 (2 sentences)"), 1);
    EXPECT_EQ(logs.count_starting_with("Scene 7: 8.04 -> 12 (0 sentences)"), 1);
    EXPECT_EQ(logs.count_starting_with("ASR file not found"), 0);
}

TEST_F(Rule3, SentencesThatRule1WroteFromPreChunksFallIntoTheirScenes) {
    const double fps = 25.0;
    register_video(fps);
    add_asr_text(0, 0.0, 1.0, fps, "inside one");    // frames 0..25
    add_asr_text(1, 3.0, 4.0, fps, "on the end");    // frames 75..100
    // Rule 1 turns 3.9 s into frame 98 (97.5 rounded up) and 4.2 s into 105, so the sentence
    // starts before the cut at frame 100 and ends after it.
    add_asr_text(2, 3.9, 4.2, fps, "across");        // frames 98..105
    add_asr_text(3, 4.04, 5.0, fps, "inside two");   // frames 101..125
    // Stops the test on a mismatch, since the scenes below can be checked only against these four
    // sentences.
    ASSERT_EQ(quorvane::core::chunk::rule1_ingest::execute_rule1(store_, kUuid, fps), 4u);
    write_cut({{1, 0, 100, 0.0, 4.0}, {2, 101, 200, 4.04, 8.0}});
    auto disabled = options();
    disabled.summary.enabled = false;

    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, disabled), 2u);
    const auto first = scene_row("scene_1");
    EXPECT_EQ(first.children, (std::set<std::string>{"0", "1"}));
    EXPECT_EQ(first.text, "inside one on the end");
    EXPECT_EQ(first.summary, "LLM Disabled");
    // 3 of its frames before the cut, 5 after.
    EXPECT_EQ(scene_row("scene_2").children, (std::set<std::string>{"2", "3"}));
    EXPECT_EQ(scene_row("scene_2").text, "across inside two");
    EXPECT_TRUE(asked_transcripts().empty());
}

TEST_F(Rule3, ASecondRunCountsEverySceneAndChangesNoRow) {
    register_video(25.0);
    write_cut({{1, 0, 100, 0.0, 4.0}, {2, 101, 200, 4.04, 8.0}});
    add_sentence("0", 0, 50, "hello");
    LogCapture logs;
    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, options(reply("first"))), 2u);
    // Two scenes but one line: the absent ASR file is reported per run, not per scene, and does
    // not stop it.
    EXPECT_EQ(logs.count_starting_with(
                  "ASR file not found, proceeding with empty transcript for scenes"), 1);
    const std::string before = all_rows();

    // Three inputs change before the second run: a new sentence inside scene 2, the video's frame
    // rate and the reply. Had the run rewritten its rows, all_rows would differ. The returned 2
    // counts the scenes handled, not rows added.
    add_sentence("1", 110, 120, "late sentence");
    sql("UPDATE videos SET fps = 50");
    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, options(reply("second"))), 2u);
    EXPECT_EQ(all_rows(), before);
    EXPECT_EQ(scene_row("scene_1").summary, "first");
}

TEST_F(Rule3, SummaryOutcomes) {
    register_video(25.0);
    write_cut({{1, 0, 100, 0.0, 4.0}});
    add_sentence("0", 0, 50, "hello");
    struct Case {
        const char* name;
        r3::Options options;
        const char* summary;
        const char* warning;  // a WARN line that must be logged, or nullptr
    };
    auto disabled = options();
    disabled.summary.enabled = false;
    const Case cases[] = {
        {"disabled", disabled, "LLM Disabled", "LLM Summary is disabled via config"},
        {"error answer", options("status=500/body=boom"), "LLM Error",
         "LLM Summary failed for scene 1: LLM API error: boom"},
        {"no choice", options("choices=empty"), "LLM Error",
         "LLM Summary failed for scene 1: Empty response from LLM"},
    };
    for (const auto& c : cases) {
        // A stored scene is kept as it is by a later run, so without this delete the second and
        // third case would read the first case's summary. The sentence chunk has another type and
        // stays.
        sql("DELETE FROM chunk WHERE chunk_type = 'cut'");
        LogCapture logs;
        // A failed summary does not fail the run: the scene is stored and counted, with "LLM
        // Error" in place of the summary.
        EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, c.options), 1u) << c.name;
        EXPECT_EQ(scene_row("scene_1").summary, c.summary) << c.name;
        EXPECT_EQ(logs.count_starting_with(c.warning), 1) << c.name;
    }
    // Only the two enabled runs asked.
    EXPECT_EQ(asked_transcripts().size(), 2u);
}

TEST_F(Rule3, NoConnectionIsHeldWhileTheChatServerAnswers) {
    register_video(25.0);
    write_cut({{1, 0, 100, 0.0, 4.0}});
    add_sentence("0", 0, 50, "hello");
    auto& pool = store_->pool();
    // The run needs its own thread, because it blocks on the held-back answer while this thread
    // looks at the pool.
    auto run = std::async(std::launch::async, [&] {
        return r3::ingest_rule3(pool, kUuid, options("delay=3"));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (asked_transcripts().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(asked_transcripts().size(), 1u);
    // The stand-in holds its answer back: every open connection is idle meanwhile.
    EXPECT_EQ(pool.open_connections(), pool.idle_connections());
    // get() waits for the delayed answer and would rethrow an exception from the run, so the scene
    // must also have been completed normally.
    EXPECT_EQ(run.get(), 1u);
}

TEST_F(Rule3, EdgeCasesOfTheFileAndTheRows) {
    // Two scenes of one number share one row and both count; a sentence stored without text is
    // a child that adds nothing to the transcript.
    register_video(30.0);
    // Both scenes map to scene_4. The second has no sentences, so the children and text checked
    // below show that the row of the first is kept.
    write_cut({{4, 0, 100, 0.0, 4.0}, {4, 200, 300, 8.0, 12.0}});
    add_sentence("0", 0, 10, "");
    add_sentence("1", 10, 20, "spoken");
    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, options(reply("s"))), 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk WHERE chunk_type = 'cut'"), "1");
    const auto row = scene_row("scene_4");
    // The rate is that of the videos row; the CUT file says 25.
    EXPECT_EQ(row.rest["fps"], 30.0);
    EXPECT_EQ(row.children, (std::set<std::string>{"0", "1"}));
    // The child without text adds no leading space either.
    EXPECT_EQ(row.text, "spoken");

    // An empty scene list commits nothing and counts 0.
    sql("DELETE FROM chunk");
    write_cut_text(R"({"scenes": []})");
    // This is the outcome for a valid file with nothing in it, in contrast to a missing "scenes"
    // member, which is an error.
    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, options()), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk"), "0");

    // Without a videos row (the video unregistered meanwhile) nothing is written.
    sql("DELETE FROM videos");
    write_cut({{4, 0, 100, 0.0, 4.0}});
    // The CUT file is valid here, so the failure comes from the absent videos row and not from
    // reading the file.
    EXPECT_EQ(what_of([&] { r3::ingest_rule3(store_->pool(), kUuid, options(reply("s"))); }),
              std::string("Video not registered: ") + kUuid);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk"), "0");
}

TEST_F(Rule3, FileErrorsWriteNothing) {
    register_video(25.0);
    const std::string path = dir_.path().string() + "/" + kUuid + ".cut.json";
    // The message names the full path and the system's reason, so a missing file can be told from
    // one with bad content.
    EXPECT_EQ(what_of([&] { r3::ingest_rule3(store_->pool(), kUuid, options()); }),
              "Failed to read CUT file: " + path + ": No such file or directory");

    // The members of a valid scene without the braces, so that a case can append to them: a second
    // end_frame for the duplicate error, an undeclared member for the accepted file at the end.
    const std::string scene =
        R"("scene_number": 1, "start_frame": 0, "end_frame": 10, "start_time": 0.0, "end_time": 1.0)";
    struct Case {
        const char* name;
        std::string text;
        const char* cause;  // the start of the reader's message
    };
    // The reader is strict about types: 0.0 is refused as a frame although it is a whole number,
    // and "1" is not taken as 1. A repeated member is an error too, where a plain JSON object
    // parse would quietly keep one of the values.
    const Case cases[] = {
        {"negative frame", R"({"scenes": [{"scene_number": 1, "start_frame": -1, "end_frame": 10, "start_time": 0.0, "end_time": 1.0}]})",
         "invalid value: integer `-1`"},
        {"member twice", R"({"scenes": [{)" + scene + R"(, "end_frame": 11}]})",
         "duplicate field `end_frame`"},
        {"member missing", R"({"scenes": [{"scene_number": 1, "start_frame": 0, "end_frame": 10, "start_time": 0.0}]})",
         "missing field `end_time`"},
        {"frame as float", R"({"scenes": [{"scene_number": 1, "start_frame": 0.0, "end_frame": 10, "start_time": 0.0, "end_time": 1.0}]})",
         "invalid type: floating point"},
        {"scene number as text", R"({"scenes": [{"scene_number": "1", "start_frame": 0, "end_frame": 10, "start_time": 0.0, "end_time": 1.0}]})",
         "invalid type: string"},
        {"no scenes", R"({"frame_count": 10})", "missing field `scenes`"},
        {"scenes given twice", R"({"scenes": [], "scenes": []})", "duplicate field `scenes`"},
        {"not JSON", "scenes", "expected value"},
    };
    for (const auto& c : cases) {
        write_cut_text(c.text);
        const std::string what =
            what_of([&] { r3::ingest_rule3(store_->pool(), kUuid, options()); });
        // rfind with position 0 tests for a prefix. Whatever follows the cause in the message is
        // left open.
        EXPECT_EQ(what.rfind(std::string("Invalid CUT JSON: ") + c.cause, 0), 0u)
            << c.name << " gave: " << what;
    }
    // Members the scenes do not declare are ignored.
    write_cut_text(R"({"fps": "any", "scenes": [{)" + scene + R"(, "extra": [1, {"x": null}]}]})");
    EXPECT_EQ(r3::ingest_rule3(store_->pool(), kUuid, options()), 1u);

    // One row in total, from the accepted file: the refused ones before it left nothing behind. No
    // request was made either, as the scene has no sentences.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk"), "1");
    EXPECT_TRUE(asked_transcripts().empty());
}

TEST_F(Rule3, AUuidThatIsNoVideoUuidNamesNoFile) {
    // The UUID becomes part of the CUT file's name, so it is checked before a path is built. The
    // error therefore speaks of the UUID and not of an unreadable file.
    EXPECT_EQ(what_of([&] { r3::ingest_rule3(store_->pool(), "../etc/x", options()); })
                  .rfind("Invalid video UUID", 0),
              0u);
}

TEST_F(Rule3, ANullVideoFrameRateFailsTheRunWithNothingStored) {
    register_video(25.0);
    sql("UPDATE videos SET fps = NULL");
    write_cut({{1, 0, 100, 0.0, 4.0}, {2, 101, 200, 4.04, 8.0}});
    // The 25 fps in the CUT file is not used as a substitute for the NULL rate. The run fails as a
    // whole, and neither of the two scenes is stored.
    EXPECT_THROW(r3::ingest_rule3(store_->pool(), kUuid, options()), quorvane::Error);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunk"), "0");
}

}  // namespace
