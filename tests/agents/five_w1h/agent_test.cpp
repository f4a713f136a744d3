// The 5W1H agent's scene reads, its exchange with the chat model and its summary writes,
// against the local PostgreSQL and the LLM stand-in.
// test-labels: agents

#include "agents/five_w1h/agent.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/llm.hpp"
#include "support/llm_standin_test.hpp"
#include "support/standin.hpp"
#include "support/store_fixture.hpp"
#include "support/what_of.hpp"

namespace {

namespace agent = quorvane::agents::five_w1h;
namespace db = quorvane::core::db;
using agent::ChildSummary;
using agent::CutScene;
using agent::SceneSummaryResult;
using agent::SentenceChunk;
using nlohmann::json;
using nlohmann::ordered_json;
using quorvane::testing::ScopedEnv;
using quorvane::testing::StandinServer;
using quorvane::testing::what_of;

const std::string kFile = "f0000000000000000000000000000001";
// A second video whose rows would match in everything but the file, so a query or update that
// forgets to filter by file picks them up and fails the test.
const std::string kOtherFile = "f0000000000000000000000000000002";

class FiveW1h : public quorvane::testing::StoreFixture {
protected:
    void run(const std::string& statement, const db::Params& params = {}) const {
        db::exec(store_->pool(), statement, params);
    }

    // Takes frames and times separately, so a test can put a row on an exact frame. Metadata is
    // written as an empty object because scene reads fail on a NULL there.
    void add_chunk(const std::string& chunk_id, const std::string& type, double start_time,
                   double end_time, std::int64_t start_frame, std::int64_t end_frame,
                   const std::optional<std::string>& text = std::nullopt,
                   const json& content = json::object(), const std::string& file = kFile) const {
        run("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, "
            "start_frame, end_frame, text_content, content, metadata) "
            "VALUES ($1, $2, $3, $4, $5, 30, $6, $7, $8, $9::jsonb, '{}'::jsonb)",
            db::Params()
                .add(file)
                .add(chunk_id)
                .add(type)
                .add(start_time)
                .add(end_time)
                .add(start_frame)
                .add(end_frame)
                .add(text)
                .add_json(content));
    }
    // Frames are the times multiplied by 30 and cut to whole numbers: 9.5 s becomes frame 285. The
    // text goes both into text_content and into content under data.text; the second copy is what
    // the storage tests use to show that a rewrite leaves the spoken words in place. With no text
    // the column is NULL and the copy is empty.
    void add_sentence(const std::string& chunk_id, double start, double end,
                      const std::optional<std::string>& text, const std::string& file = kFile) const {
        add_chunk(chunk_id, "sentence", start, end, static_cast<std::int64_t>(start * 30),
                  static_cast<std::int64_t>(end * 30), text,
                  {{"rule", "rule1"}, {"data", {{"text", text.value_or("")}}}}, file);
    }
    // Passing no name stores a NULL, for the cases where a binding exists but has nothing to show.
    // The generated id is returned for use with bind().
    std::int32_t add_identity(const std::optional<std::string>& name) const {
        auto rows = db::exec(store_->pool(),
                             "INSERT INTO identities (name) VALUES ($1) RETURNING id",
                             db::Params().add(name));
        return rows[0][0].as<std::int32_t>();
    }
    // A trace binding names its video (kFile unless told), a speaker binding none.
    void bind(std::int32_t identity, const std::string& type, const std::string& value,
              const std::string& file = kFile) const {
        run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid) "
            "VALUES ($1, $2, $3, $4)",
            db::Params().add(identity).add(type).add(value).add(
                type == "trace" ? std::optional<std::string>(file) : std::nullopt));
    }
    // Without a trace the detection stands alone, and the scene's trace list must pass over it.
    void add_face(std::int64_t frame, std::optional<std::int32_t> trace,
                  const std::string& file = kFile) const {
        run("INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id) "
            "VALUES ($1, $2, 0.9, $3)",
            db::Params().add(file).add(frame).add(trace));
    }
    // A diarisation pre-chunk spanning the given frames.
    void add_speaker_pre_chunk(std::int64_t start_frame, std::int64_t end_frame,
                               const json& speaker, const std::string& file = kFile,
                               const std::string& type = "asrx") const {
        // The speaker is given as JSON, so a test can store a JSON null, which the query has to
        // tell from a speaker's text.
        run("INSERT INTO pre_chunks (file_uuid, processor_type, coordinate_type, "
            "coordinate_index, start_frame, end_frame, data) "
            "VALUES ($1, $2, 'frame', 0, $3, $4, $5::jsonb)",
            db::Params()
                .add(file)
                .add(type)
                .add(start_frame)
                .add(end_frame)
                .add_json(json{{"text", "line"}, {"speaker_id", speaker}, {"timestamp", 1.0}}));
    }
    // Object-detection frames as the processor pool stores them.
    void add_yolo_frames(const std::vector<std::pair<std::int64_t, json>>& frames,
                         const std::string& file = kFile) const {
        // Writes through the store's own batch method instead of plain SQL, so the query is tested
        // on rows of the shape the system itself stores. Times follow from the frames at 30 fps:
        // frame 300 is 10.0 s.
        std::vector<db::FramePreChunk> items;
        for (const auto& [frame, objects] : frames) {
            items.push_back(db::FramePreChunk{frame, frame / 30.0,
                                              json{{"objects", objects}, {"timestamp", frame / 30.0}}});
        }
        register_videos({file});
        store_->store_raw_pre_chunks_batch(file, "yolo", std::move(items));
    }
    static json object(const std::string& class_name) {
        return {{"class_name", class_name}, {"class_id", 0}, {"x", 1.0},     {"y", 2.0},
                {"width", 3.0},             {"height", 4.0}, {"confidence", 0.8}};
    }

    // Builds the scene in memory and inserts nothing. That is enough for the label reads, which go
    // by the frame range, and it is why the times may stay 0. fetch_sentences_in_scene also needs
    // the scene to be stored under its id.
    static CutScene scene(std::int64_t start_frame, std::int64_t end_frame, double start_time = 0,
                          double end_time = 0) {
        CutScene s;
        s.chunk_id = "scene_1";
        s.start_frame = start_frame;
        s.end_frame = end_frame;
        s.fps = 30;
        s.start_time = start_time;
        s.end_time = end_time;
        return s;
    }
    static std::vector<std::string> ids(const std::vector<SentenceChunk>& sentences) {
        std::vector<std::string> out;
        for (const auto& s : sentences) out.push_back(s.chunk_id);
        return out;
    }
};

using Texts = std::vector<std::string>;

// ---- scene context ----

TEST_F(FiveW1h, ScenesComeInFrameOrderWithTheirColumns) {
    EXPECT_TRUE(agent::fetch_cut_scenes(*store_, kFile).empty());

    // Inserted in reverse so that the expected order has to come from the query. The row of the
    // other file and the sentence row added below must both stay out of the result.
    add_chunk("scene_2", "cut", 10.0, 20.5, 300, 615);
    add_chunk("scene_1", "cut", 0.0, 10.0, 0, 300, std::nullopt, {{"scene_number", 1}});
    add_chunk("scene_x", "cut", 0.0, 5.0, 0, 150, std::nullopt, json::object(), kOtherFile);
    add_chunk("0", "sentence", 1.0, 2.0, 30, 60, "hello");
    run("UPDATE chunk SET summary_text = 'told', metadata = '{\"k\": 1}' WHERE chunk_id = 'scene_2'");

    auto scenes = agent::fetch_cut_scenes(*store_, kFile);
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0].chunk_id, "scene_1");
    EXPECT_EQ(scenes[0].content, json({{"scene_number", 1}}));
    EXPECT_EQ(scenes[0].summary_text, std::nullopt);
    EXPECT_EQ(scenes[1].chunk_id, "scene_2");
    EXPECT_EQ(scenes[1].start_frame, 300);
    EXPECT_EQ(scenes[1].end_frame, 615);
    EXPECT_EQ(scenes[1].fps, 30.0);
    EXPECT_EQ(scenes[1].start_time, 10.0);
    EXPECT_EQ(scenes[1].end_time, 20.5);
    EXPECT_EQ(scenes[1].metadata, json({{"k", 1}}));
    EXPECT_EQ(scenes[1].summary_text, std::optional<std::string>("told"));
}

TEST_F(FiveW1h, ANullInARequiredColumnFailsTheWholeQuery) {
    struct Case {
        const char* type;
        const char* column;
    };
    // Columns that the reads require. A sentence's start_frame is not among them: a NULL there
    // just leaves the sentence without a scene, as the next test shows.
    const Case cases[] = {{"cut", "fps"},         {"cut", "metadata"},        {"cut", "end_frame"},
                          {"sentence", "start_time"}, {"sentence", "end_time"}};
    for (const auto& c : cases) {
        run("DELETE FROM chunk");
        // Sentences are assigned only to scenes that the file holds, so the sentence cases need a
        // stored scene to reach the faulty row at all.
        if (std::string(c.type) == "sentence") add_chunk("scene_1", "cut", 0.0, 10.0, 0, 300);
        add_chunk("good", c.type, 0.0, 10.0, 0, 300, "fine text");
        // Next to a complete row, this shows that one bad row makes the whole read throw rather
        // than being dropped while the rest is returned.
        add_chunk("bad", c.type, 1.0, 2.0, 30, 60, "fine text");
        run(std::string("UPDATE chunk SET ") + c.column + " = NULL WHERE chunk_id = 'bad'");
        const std::string what = what_of([&] {
            if (std::string(c.type) == "cut") {
                agent::fetch_cut_scenes(*store_, kFile);
            } else {
                agent::fetch_sentences_in_scene(*store_, kFile, scene(0, 300, 0.0, 10.0));
            }
        });
        EXPECT_NE(what.find("unexpected NULL"), std::string::npos) << c.column << ": " << what;
    }
}

// Each sentence belongs to the one scene it shares most frames with (ends included), the
// earlier scene on a tie: a sentence spoken over a cut is summarised with exactly one scene.
TEST_F(FiveW1h, SentencesBelongToTheOneSceneTheyShareMostFramesWith) {
    // The three scenes split the frames without overlap: 0 to 299, 300 to 600 and 601 to 900. A
    // frame belongs to exactly one of them, so shared frames can be counted for each scene and
    // compared.
    add_chunk("scene_0", "cut", 0.0, 9.97, 0, 299);
    add_chunk("scene_1", "cut", 10.0, 20.0, 300, 600);
    add_chunk("scene_2", "cut", 20.03, 30.0, 601, 900);
    add_sentence("on_bounds", 10.0, 20.0, "exactly the scene");
    add_sentence("inside", 12.0, 13.0, std::nullopt);
    // At 30 fps this covers frames 285 to 330, so 285 to 299 (15) lie in scene_0 and 300 to 330
    // (31) in scene_1, which wins.
    add_sentence("crosses_start", 9.5, 11.0, "15 frames before, 31 inside");
    add_sentence("crosses_end", 19.0, 20.5, "31 frames inside, 15 after");
    // Frames 240 to 315: 60 of them lie before the cut and 16 after, so it goes to scene_0 even
    // though it ends inside scene_1.
    add_sentence("mostly_before", 8.0, 10.5, "60 frames before, 16 inside");
    add_chunk("tie", "sentence", 9.97, 10.0, 299, 300, "one frame on each side");
    add_sentence("earlier", 10.5, 11.0, "second by time");
    add_sentence("other_file", 11.0, 12.0, "not this video", kOtherFile);
    add_chunk("no_frames", "sentence", 11.0, 12.0, 330, 360, "in no scene");
    // Its times lie well inside scene_1, yet without a start frame it joins no scene: membership
    // is decided by frames, not by seconds.
    run("UPDATE chunk SET start_frame = NULL WHERE chunk_id = 'no_frames'");

    auto scene_of = [&](const std::string& id, std::int64_t start, std::int64_t end, double t0, double t1) {
        CutScene s = scene(start, end, t0, t1);
        s.chunk_id = id;
        return ids(agent::fetch_sentences_in_scene(*store_, kFile, s));
    };
    EXPECT_EQ(scene_of("scene_0", 0, 299, 0.0, 9.97), (Texts{"mostly_before", "tie"}));
    auto sentences = agent::fetch_sentences_in_scene(*store_, kFile, scene(300, 600, 10.0, 20.0));
    // The result is ordered by start time (9.5, 10.0, 10.5, 12.0, 19.0), not by insertion.
    EXPECT_EQ(ids(sentences), (Texts{"crosses_start", "on_bounds", "earlier", "inside", "crosses_end"}));
    ASSERT_EQ(sentences.size(), 5u);
    EXPECT_EQ(sentences[1].text, "exactly the scene");
    EXPECT_EQ(sentences[1].start_frame, 300);
    EXPECT_EQ(sentences[1].end_frame, 600);
    EXPECT_EQ(sentences[1].content["data"]["text"], "exactly the scene");
    EXPECT_EQ(sentences[3].text, "") << "a NULL text reads as the empty text";
    // crosses_end has 15 frames in this scene but belongs to scene_1 with 31, so it must not be
    // listed a second time here.
    EXPECT_TRUE(scene_of("scene_2", 601, 900, 20.03, 30.0).empty());

    EXPECT_TRUE(scene_of("scene_9", 0, 60, 0.0, 2.0).empty()) << "a scene the file does not hold has none";
}

TEST_F(FiveW1h, FaceTracesAndIdentityNamesOfTheSceneFrames) {
    const auto anna = add_identity("Anna");
    const auto ben = add_identity("Ben");
    const auto nameless = add_identity(std::nullopt);
    bind(anna, "trace", "12");
    bind(ben, "trace", "15");
    bind(anna, "trace", "15");  // one trace, two identities
    bind(nameless, "trace", "20");
    bind(ben, "speaker", "7");  // a speaker binding does not bind trace 7
    const auto cleo = add_identity("Cleo");
    bind(cleo, "trace", "7", kOtherFile);  // trace 7 of another video is another trace
    add_face(100, 12);
    add_face(150, 12);  // the same trace again
    add_face(100, 7);
    add_face(200, 15);
    add_face(300, 20);  // on the last frame
    add_face(301, 30);  // after the scene
    add_face(99, 31);   // before it
    add_face(150, std::nullopt);
    add_face(150, 40, kOtherFile);

    // Both bounds count: detections on frames 100 and 300 are in, those on 99 and 301 are out.
    const auto s = scene(100, 300);
    auto traces = agent::fetch_trace_info(*store_, kFile, s);
    // Four traces give five entries because trace 15 has two names. Order is by number: as text,
    // trace_12 would come before trace_7. Trace 7 stays bare, since its only bindings are a
    // speaker binding and one from the other video.
    ASSERT_EQ(traces.size(), 5u);
    EXPECT_EQ(traces[0], "trace_7");
    EXPECT_EQ(traces[1], "trace_12 (Anna)");
    // The two names of one trace come in no fixed order.
    EXPECT_EQ(std::set<std::string>(traces.begin() + 2, traces.begin() + 4),
              (std::set<std::string>{"trace_15 (Anna)", "trace_15 (Ben)"}));
    EXPECT_EQ(traces[4], "trace_20") << "an identity without a name leaves the trace bare";
    // Names are listed once each however many traces carry them: Anna is bound to both 12 and 15.
    // Cleo stays out because her trace 7 is in the other video.
    EXPECT_EQ(agent::fetch_identity_names_for_scene(*store_, kFile, s), (Texts{"Anna", "Ben"}))
        << "an identity without a name adds nothing and fails nothing";
    EXPECT_TRUE(agent::fetch_trace_info(*store_, kFile, scene(1000, 2000)).empty());
}

TEST_F(FiveW1h, SpeakersOverlappingTheSceneWithTheirBoundNames) {
    const auto anna = add_identity("Anna");
    const auto nameless = add_identity(std::nullopt);
    bind(anna, "speaker", "SPEAKER_01");
    bind(nameless, "speaker", "SPEAKER_02");
    bind(anna, "trace", "SPEAKER_03");  // a trace binding names no speaker
    add_speaker_pre_chunk(50, 100, "SPEAKER_01");   // ends on the scene's first frame
    add_speaker_pre_chunk(150, 160, "SPEAKER_01");  // the same speaker again
    add_speaker_pre_chunk(90, 400, "SPEAKER_02");   // covers the whole scene
    add_speaker_pre_chunk(300, 310, "SPEAKER_03");  // starts on the last frame
    add_speaker_pre_chunk(301, 400, "SPEAKER_04");  // after the scene
    add_speaker_pre_chunk(0, 99, "SPEAKER_05");     // before it
    add_speaker_pre_chunk(120, 130, nullptr);       // no speaker
    add_speaker_pre_chunk(120, 130, "SPEAKER_06", kOtherFile);
    add_speaker_pre_chunk(120, 130, "SPEAKER_07", kFile, "asr");

    // A segment counts when it shares at least one frame with 100 to 300, so one ending on 100 and
    // one starting on 300 both do. Each speaker appears once, and stays without a name when the
    // identity has none or the binding is of another type.
    EXPECT_EQ(agent::fetch_speakers_for_scene(*store_, kFile, scene(100, 300)),
              (Texts{"SPEAKER_01 (Anna)", "SPEAKER_02", "SPEAKER_03"}));
    EXPECT_TRUE(agent::fetch_speakers_for_scene(*store_, kFile, scene(500, 600)).empty());
}

TEST_F(FiveW1h, ObjectLabelsComeFromThePoolsDetectionFrames) {
    add_yolo_frames({
        {100, json::array({object("person"), object("car")})},  // the first frame
        {200, json::array({object("person"), object("dog")})},
        {300, json::array({object("bicycle")})},  // the last frame
        {250, json::array()},
        {99, json::array({object("before")})},
        {301, json::array({object("after")})},
    });
    add_yolo_frames({{150, json::array({object("elsewhere")})}}, kOtherFile);
    // Rows that must add nothing without failing the list: objects that are not an array, an
    // object without a text class name, and a row of another processor.
    store_->store_raw_pre_chunks_batch(kFile, "yolo",
                                       {db::FramePreChunk{150, 5.0, {{"objects", "person"}}},
                                        db::FramePreChunk{160, 5.3, {{"timestamp", 5.3}}},
                                        db::FramePreChunk{170, 5.6,
                                                          {{"objects", json::array({
                                                                           json{{"class_name", 3}},
                                                                           json{{"label", "x"}},
                                                                       })}}}});
    // The same frame and shape under another processor: only the processor type keeps "text" out
    // of the list.
    store_->store_raw_pre_chunks_batch(
        kFile, "ocr", {db::FramePreChunk{150, 5.0, {{"objects", json::array({object("text")})}}}});
    // The shape no writer of the system produces: a frame_number column and a top-level label.
    run("INSERT INTO pre_chunks (file_uuid, processor_type, frame_number, data) "
        "VALUES ($1, 'yolo', 150, '{\"label\": \"ghost\"}')",
        db::Params().add(kFile));

    // The labels are distinct and sorted: "person" occurs in two frames and is listed once.
    EXPECT_EQ(agent::fetch_yolo_objects_for_scene(*store_, kFile, scene(100, 300)),
              (Texts{"bicycle", "car", "dog", "person"}));
    EXPECT_TRUE(agent::fetch_yolo_objects_for_scene(*store_, kFile, scene(400, 500)).empty());
}

// ---- settings ----

TEST(FiveW1hSettings, ReadAtEveryCall) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string url, model;
    };
    // The default replaces a value that is unset or not valid UTF-8. A value that is set but empty
    // is used as it is and not replaced.
    const Case cases[] = {
        {"unset", std::nullopt, "http://127.0.0.1:8081/v1/chat/completions",
         "gemma-4-31B-it-Q5_K_M.gguf"},
        {"set", std::string("http://h:1/x"), "http://h:1/x", "http://h:1/x"},
        {"empty stays empty", std::string(""), "", ""},
        {"invalid UTF-8", std::string("\xff\xfe"), "http://127.0.0.1:8081/v1/chat/completions",
         "gemma-4-31B-it-Q5_K_M.gguf"},
    };
    for (const auto& c : cases) {
        // Both variables get the same value, which is why the model column of the table repeats
        // the address. Each pass ends its overrides before the next begins, so a case cannot see
        // the value of the one before.
        ScopedEnv url("QUORVANE_LLM_SUMMARY_URL", c.value);
        ScopedEnv model("QUORVANE_LLM_SUMMARY_MODEL", c.value);
        EXPECT_EQ(agent::llm_base_url(), c.url) << c.name;
        EXPECT_EQ(agent::llm_model(), c.model) << c.name;
    }
}

// ---- the exchange ----

// A store and a private LLM stand-in; the summary URL points at the stand-in with the test's
// tag and the given switches in the path.
class FiveW1hExchange : public FiveW1h {
protected:
    FiveW1hExchange() : server_(quorvane::testing::llm_standin_script()) {}

    std::string url(const std::string& switches = "") const {
        std::string u = server_.url() + "/" + tag_;
        if (!switches.empty()) u += "/" + switches;
        return u + "/v1/chat/completions";
    }
    std::vector<json> requests() const {
        return quorvane::testing::requests_matching(server_.log_path(), tag_);
    }
    static std::string reply(const std::string& content) {
        return "reply=" + quorvane::core::config::parse::percent_encode(content);
    }
    // Replaces the entire HTTP body, for answers whose outer structure is not that of a chat
    // completion.
    static std::string body(const std::string& text) {
        return "status=200/body=" + quorvane::core::config::parse::percent_encode(text);
    }
    SceneSummaryResult summarize(const std::string& switches,
                                 const std::vector<SentenceChunk>& sentences,
                                 const std::string& context = "") const {
        // The override lasts for this one call. The scene is not stored; summarize_one_scene works
        // from the scene and the sentences it is handed and looks up just the labels.
        ScopedEnv env("QUORVANE_LLM_SUMMARY_URL", url(switches));
        return agent::summarize_one_scene(*store_, kFile, scene(0, 300, 0.0, 10.0), sentences,
                                          context);
    }
    static SentenceChunk sentence(const std::string& id, const std::string& text) {
        SentenceChunk s;
        s.chunk_id = id;
        s.text = text;
        return s;
    }
    // Three sentences, the second blank.
    static std::vector<SentenceChunk> three() {
        // s1 carries white space around its text so that trimming shows in the results. s2 is
        // blank but still takes up position 2, so an item's index counts it while the fallback
        // skips it.
        return {sentence("s1", "  Hello there.  "), sentence("s2", " \t"),
                sentence("s3", "Go now!")};
    }

    StandinServer server_;
    std::string tag_ = quorvane::testing::unique_name("t");
};

// Reads in binary mode so that line ends stay as stored, which the exact prompt comparison relies
// on. A file that cannot be opened gives an empty string, and the comparison then fails.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(FiveW1hExchange, SendsTheGoldenPromptInTheExactRequest) {
    // The scene from 30.49 s to 61.7 s, frames 915 to 1851.
    add_chunk("scene_2", "cut", 30.49, 61.7, 915, 1851);
    add_sentence("10", 31.0, 33.0, "  We leave at dawn.\n");
    add_sentence("11", 34.0, 35.0, std::nullopt);
    add_sentence("12", 36.0, 40.0, "Then bring the map.");
    const auto anna = add_identity("Anna");
    const auto ben = add_identity("Ben");
    bind(anna, "trace", "12");
    bind(ben, "trace", "15");
    bind(anna, "speaker", "SPEAKER_00");
    add_face(1000, 12);
    add_face(1200, 7);
    add_face(1500, 15);
    // Both segments reach over the scene's bounds (900 to 1000 and 1700 to 1900 against 915 to
    // 1851) and still count as its speakers.
    add_speaker_pre_chunk(900, 1000, "SPEAKER_00");
    add_speaker_pre_chunk(1700, 1900, "SPEAKER_01");
    add_yolo_frames({{920, json::array({object("person")})},
                     {1800, json::array({object("car"), object("person")})}});

    ScopedEnv env_url("QUORVANE_LLM_SUMMARY_URL", url());
    ScopedEnv env_model("QUORVANE_LLM_SUMMARY_MODEL", "test-model");
    // Goes through the agent's own reads instead of handmade structs, so the golden text covers
    // the path from the rows to the prompt.
    auto scenes = agent::fetch_cut_scenes(*store_, kFile);
    ASSERT_EQ(scenes.size(), 1u);
    auto sentences = agent::fetch_sentences_in_scene(*store_, kFile, scenes[0]);
    agent::summarize_one_scene(*store_, kFile, scenes[0], sentences,
                               "Scene 1: Anna meets Ben at the harbour.");

    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(log[0]["headers"].contains("authorization"));
    // The raw body is parsed again because the log entry is a plain json value, which sorts its
    // keys and would hide the order that was sent.
    auto sent = ordered_json::parse(log[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent.items()) keys.push_back(key);
    EXPECT_EQ(keys, (Texts{"model", "messages", "temperature", "max_tokens", "stream"}));
    EXPECT_EQ(sent["model"], "test-model");
    EXPECT_EQ(sent["temperature"], 0.1);
    EXPECT_EQ(sent["max_tokens"], 4096);
    EXPECT_EQ(sent["stream"], false);
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][0].dump(),
              R"({"role":"system","content":"You output JSON only. Be specific. Quote actual )"
              R"(dialogue. Avoid template phrases."})");
    EXPECT_EQ(sent["messages"][1].begin().key(), "role");
    EXPECT_EQ(sent["messages"][1]["role"], "user");
    // A byte-for-byte comparison of the full user message: every change to the prompt's wording,
    // spacing or list order must be made in the fixture file as well.
    EXPECT_EQ(sent["messages"][1]["content"].get<std::string>(),
              read_file(quorvane::testing::source_dir() / "tests/fixtures/five_w1h/golden_prompt.txt"));
}

TEST_F(FiveW1hExchange, PromptEdgesAndFailedLabelListsAreEmpty) {
    // No label table at all: every list fails and is described as empty; all sentences blank.
    run("DROP TABLE face_detections, pre_chunks");
    ScopedEnv env("QUORVANE_LLM_SUMMARY_URL", url());
    // The times appear in whole seconds with halves going to the even number: 0.2 gives 0s and 2.5
    // gives 2s.
    CutScene s = scene(0, 300, 0.2, 2.5);
    // Blank sentences are still sentences, so a request goes out, and "Dialogue:" is directly
    // followed by "Actors:". An empty list would send nothing, as a later test shows. The failed
    // label queries must not stop the exchange either.
    agent::summarize_one_scene(*store_, kFile, s, {sentence("a", " "), sentence("b", "")}, "");
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    const std::string prompt = log[0]["json"]["messages"][1]["content"];
    EXPECT_NE(prompt.find("Scene time: 0s\u20132s\n\nDialogue:\nActors: \nObjects: \n"
                          "Face traces: \nSpeakers: \n\nOutput EXACTLY this JSON format:\n{\n"),
              std::string::npos)
        << prompt;
}

TEST_F(FiveW1hExchange, AnswersBecomeSummariesAndChildren) {
    const ordered_json five = {{"who", "Ann"}, {"what", "greets"}, {"where", "hall"},
                               {"when", "noon"}, {"why", "politeness"}, {"how", "warmly"}};
    // "what" is the number 5 on purpose. Values that are not text become empty strings, and all
    // six keys are filled in, as item_five below spells out.
    auto item = [](json index, const std::string& enhanced) {
        return ordered_json{{"index", index}, {"who", "w"}, {"what", 5}, {"enhanced", enhanced}};
    };
    auto answer = [&](const ordered_json& items, const std::string& summary = "S.") {
        return ordered_json{{"scene_summary", summary}, {"5w1h", five}, {"sentences", items}}.dump();
    };
    // The six-key value of an item with who "w" (what 5 is not a text).
    const ordered_json item_five = {{"who", "w"}, {"what", ""}, {"where", ""},
                                    {"when", ""}, {"why", ""},  {"how", ""}};
    // The expected child. five_w1h is null for fallback children, because there was no item to
    // take the record from.
    struct Child {
        std::string chunk_id, enhanced;
        ordered_json five_w1h;
    };
    struct Case {
        std::string name;
        std::string content;
        std::string summary;
        ordered_json five_w1h;
        std::vector<Child> children;
    };
    const std::string one = answer(ordered_json::array({item(1, "E1")}));
    // Items name sentences from 1, and 0 also means the first: with three sentences, index 3 gives
    // s3, 4 is skipped, and "3", 2.0 and -2 count as 0 and give s1. Children keep the order of the
    // items, duplicates included. If no item is usable but there is a summary, every non-blank
    // sentence gets "{trimmed text} Scene: {summary}". Code fences are stripped even when
    // repeated, but text in front of a fence leaves the answer unreadable and the result empty.
    const std::vector<Case> cases = {
        {"plain JSON", one, "S.", five, {{"s1", "E1", item_five}}},
        {"fenced", "```json\n" + one + "\n```", "S.", five, {{"s1", "E1", item_five}}},
        {"fenced with another language word", "```JSON\n" + one + "\n```", "S.", five, {{"s1", "E1", item_five}}},
        {"a bare fence", "```\n" + one + "\n```", "S.", five, {{"s1", "E1", item_five}}},
        {"fences repeated", "```json```json``````" + one + "``````", "S.", five,
         {{"s1", "E1", item_five}}},
        {"fenced with a final line feed", "```json\n" + one + "\n```\n", "S.", five, {{"s1", "E1", item_five}}},
        {"fenced with trailing blank lines", "```json\n" + one + "\n```\n\n \n", "S.", five,
         {{"s1", "E1", item_five}}},
        {"fenced, white space before and inside", "\n  ```json  \n" + one + "  \n\t```\r\n", "S.", five,
         {{"s1", "E1", item_five}}},
        {"no fence, trailing blank lines", one + "\n\n", "S.", five, {{"s1", "E1", item_five}}},
        {"only a fence", "```json\n```\n", "", nullptr, {}},
        {"only the opening fence", "```", "", nullptr, {}},
        {"text before the fence", "Sure: ```json\n" + one + "\n```", "", nullptr, {}},
        {"not JSON", "I cannot help with that.", "", nullptr, {}},
        {"JSON that is not an object", "[1, 2]", "", nullptr, {}},
        {"index 0 and 1 both give the first sentence",
         answer(ordered_json::array({item(0, "zero"), item(1, "one")})), "S.", five,
         {{"s1", "zero", item_five}, {"s1", "one", item_five}}},
        {"beyond the count is skipped, the last one kept",
         answer(ordered_json::array({item(4, "four"), item(3, "three"), item(2, "blank one")})),
         "S.", five, {{"s3", "three", item_five}, {"s2", "blank one", item_five}}},
        {"text, fraction and negative index count as 0",
         answer(ordered_json::array({item("3", "text"), item(2.0, "fraction"), item(-2, "neg")})),
         "S.", five,
         {{"s1", "text", item_five}, {"s1", "fraction", item_five}, {"s1", "neg", item_five}}},
        {"two items for one sentence", answer(ordered_json::array({item(3, "A"), item(3, "B")})),
         "S.", five, {{"s3", "A", item_five}, {"s3", "B", item_five}}},
        {"an item without enhanced text is skipped, enhanced kept untrimmed",
         answer(ordered_json::array(
             {ordered_json{{"index", 1}, {"who", "w"}, {"what", "x"}},
              ordered_json{{"index", 1}, {"enhanced", 7}}, item(3, " spaced ")})),
         "S.", five, {{"s3", " spaced ", item_five}}},
        {"no usable item: one fallback child per non-blank sentence",
         answer(ordered_json::array({item(9, "far")}), "They talk."), "They talk.", five,
         {{"s1", "Hello there. Scene: They talk.", nullptr},
          {"s3", "Go now! Scene: They talk.", nullptr}}},
        {"no sentences list: fallback", R"({"scene_summary": "Short."})", "Short.", nullptr,
         {{"s1", "Hello there. Scene: Short.", nullptr}, {"s3", "Go now! Scene: Short.", nullptr}}},
        {"no summary and no item: nothing", R"({"5w1h": {"who": "x"}, "sentences": []})", "",
         ordered_json{{"who", "x"}}, {}},
        {"a text 5w1h is passed on", R"({"scene_summary": 3, "5w1h": "plain words"})", "",
         "plain words", {}},
        {"a list 5w1h is passed on", R"({"5w1h": ["b", "a"]})", "", ordered_json{"b", "a"}, {}},
    };
    for (const auto& c : cases) {
        SceneSummaryResult r = summarize(reply(c.content), three());
        EXPECT_EQ(r.scene_summary, c.summary) << c.name;
        // Compared as text so that key order counts too; a record that was not given shows as
        // "null".
        EXPECT_EQ(r.five_w1h.dump(), c.five_w1h.dump()) << c.name;
        // Must be an ASSERT: the loop below indexes the actual children by the expected count.
        ASSERT_EQ(r.children.size(), c.children.size()) << c.name;
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            EXPECT_EQ(r.children[i].chunk_id, c.children[i].chunk_id) << c.name << " #" << i;
            EXPECT_EQ(r.children[i].enhanced, c.children[i].enhanced) << c.name << " #" << i;
            EXPECT_EQ(r.children[i].five_w1h.dump(), c.children[i].five_w1h.dump())
                << c.name << " #" << i;
        }
    }
}

TEST_F(FiveW1hExchange, AnswerBodiesWithoutAContentText) {
    struct Case {
        std::string name, switches;
    };
    // Each of these bodies is valid JSON without a usable content text. They yield an empty result
    // instead of an error, even with status 500: the status alone does not decide. A body that is
    // not JSON throws, as the next test shows.
    const std::vector<Case> cases = {
        {"status 500 with a JSON body", "status=500"},
        {"no choices", "choices=none"},
        {"empty choices", "choices=empty"},
        {"content null", body(R"({"choices": [{"message": {"content": null}}]})")},
        {"message not an object", body(R"({"choices": ["x"]})")},
        {"body a JSON text", body(R"("hello")")},
    };
    for (const auto& c : cases) {
        SceneSummaryResult r = summarize(c.switches, three());
        EXPECT_EQ(r.scene_summary, "") << c.name;
        EXPECT_TRUE(r.five_w1h.is_null()) << c.name;
        EXPECT_TRUE(r.children.empty()) << c.name;
    }
    // One request per case, so an unusable answer is not asked for again.
    EXPECT_EQ(requests().size(), cases.size());
}

TEST_F(FiveW1hExchange, TransportAndDecodingFailuresAreErrors) {
    EXPECT_EQ(what_of([&] { summarize("status=500/body=overloaded", three()); })
                  .rfind("error decoding response body: ", 0),
              0u);
    {
        // An empty address is passed on as it stands and fails as a transport error, the same type
        // as the refused connection below, so callers can handle both alike.
        ScopedEnv env("QUORVANE_LLM_SUMMARY_URL", "");
        EXPECT_THROW(agent::summarize_one_scene(*store_, kFile, scene(0, 1), three(), ""),
                     quorvane::core::http::TransportError);
    }
    {
        ScopedEnv env("QUORVANE_LLM_SUMMARY_URL", "http://127.0.0.1:1/v1/chat/completions");
        EXPECT_THROW(agent::summarize_one_scene(*store_, kFile, scene(0, 1), three(), ""),
                     quorvane::core::http::TransportError);
    }
}

TEST_F(FiveW1hExchange, ASceneWithoutSentencesSendsNothing) {
    // The agent returns early with the same empty result that an unusable answer gives. The empty
    // request log tells the two apart.
    SceneSummaryResult r = summarize("", {});
    EXPECT_EQ(r.scene_summary, "");
    EXPECT_TRUE(r.five_w1h.is_null());
    EXPECT_TRUE(r.children.empty());
    EXPECT_TRUE(requests().empty());
}

// ---- storage ----

TEST_F(FiveW1h, ParentSummaryMergesItsMetadata) {
    add_chunk("scene_1", "cut", 0.0, 10.0, 0, 300);
    add_chunk("scene_1", "cut", 0.0, 10.0, 0, 300, std::nullopt, json::object(), kOtherFile);
    // Changes both videos' rows. The old keys show the merge rule: "5w1h" and "sentence_count" are
    // overwritten, the unrelated "scene_type" has to survive.
    run("UPDATE chunk SET metadata = '{\"scene_type\": \"street\", \"5w1h\": {\"old\": true}, "
        "\"sentence_count\": 9}'");
    std::vector<SentenceChunk> sentences(3);
    sentences[0].chunk_id = "4";
    sentences[1].chunk_id = "5";  // blank ones are listed too
    sentences[2].chunk_id = "6";
    const ordered_json five = {{"who", "Ann"}, {"how", "quietly"}};

    agent::store_parent_summary(*store_, "scene_1", kFile, "A quiet talk.", five, sentences);
    EXPECT_EQ(scalar("SELECT summary_text FROM chunk WHERE file_uuid = '" + kFile + "'"),
              "A quiet talk.");
    // The merge works on the top level only: the new "5w1h" object replaces the old one, so its
    // "old" key is gone instead of being mixed in. The count of 9 becomes 3, the number of
    // sentences passed.
    EXPECT_EQ(json::parse(scalar("SELECT metadata FROM chunk WHERE file_uuid = '" + kFile + "'")),
              json::parse(R"({"scene_type": "street", "5w1h": {"who": "Ann", "how": "quietly"},
                              "sentence_ids": ["4", "5", "6"], "sentence_count": 3})"));
    EXPECT_EQ(scalar("SELECT summary_text FROM chunk WHERE file_uuid = '" + kOtherFile + "'"),
              "NULL");

    // A null record is stored as a JSON null under "5w1h" and an empty list as [] with count 0.
    // The values of the first call are overwritten, not kept.
    agent::store_parent_summary(*store_, "scene_1", kFile, "Again.", nullptr, {});
    EXPECT_EQ(json::parse(scalar("SELECT metadata FROM chunk WHERE file_uuid = '" + kFile + "'")),
              json::parse(R"({"scene_type": "street", "5w1h": null, "sentence_ids": [],
                              "sentence_count": 0})"));
    // An update that matches no row passes without an error, so a caller cannot learn from this
    // call that the scene was not there.
    EXPECT_NO_THROW(agent::store_parent_summary(*store_, "scene_9", kFile, "x", nullptr, {}));
}

TEST_F(FiveW1h, ChildSummariesRewriteLongEnoughSentences) {
    struct Case {
        const char* name;
        std::string enhanced;
        std::optional<std::string> stored;  // nullopt: the row keeps its text
    };
    // The limit is ten bytes after trimming, counted in UTF-8 bytes and not in characters: three
    // CJK characters are 9 bytes and leave the row alone, four are 12 and are stored. Trimming
    // also removes Unicode spaces such as U+3000, U+00A0 and U+2003.
    const Case cases[] = {
        {"nine bytes", "123456789", std::nullopt},
        {"ten bytes", "1234567890", "1234567890"},
        {"nine bytes inside white space", " \t\n123456789\u3000\u00a0 ", std::nullopt},
        {"ten bytes inside white space", "\u2003 1234567890 \n", "1234567890"},
        {"three CJK characters (nine bytes)", "\u3000你好吗\u3000", std::nullopt},
        {"four CJK characters", "\u3000你好吗？", "你好吗？"},
        {"inner white space stays", "  go  on now  ", "go  on now"},
    };
    const ordered_json five = {{"who", "w"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        add_sentence(id, 1.0, 2.0, "original text");
        // Plants an old record, so that a text that is too short can be shown to leave both the
        // sentence and its "5w1h" as they were, not just one of them.
        run("UPDATE chunk SET content = content || '{\"5w1h\": \"old\"}' WHERE chunk_id = $1",
            db::Params().add(id));
        agent::store_child_summaries(*store_, kFile, {ChildSummary{id, c.enhanced, five}});
        auto row = sql("SELECT text_content, content FROM chunk WHERE chunk_id = '" + id + "'")[0];
        auto content = json::parse(row[1].c_str());
        // Holds in both branches: the rewrite goes to text_content, while the words under
        // data.text stay the original ones.
        EXPECT_EQ(content["data"]["text"], "original text") << c.name;
        if (c.stored) {
            EXPECT_EQ(row[0].c_str(), *c.stored) << c.name;
            EXPECT_EQ(content["5w1h"], json({{"who", "w"}})) << c.name;
        } else {
            EXPECT_STREQ(row[0].c_str(), "original text") << c.name;
            EXPECT_EQ(content["5w1h"], "old") << c.name;
        }
    }
}

TEST_F(FiveW1h, ChildSummariesInOrderClearingTheEmbedding) {
    add_sentence("0", 1.0, 2.0, "first sentence");
    add_sentence("1", 2.0, 3.0, "second sentence");
    add_sentence("0", 1.0, 2.0, "other video's sentence", kOtherFile);
    // Gives every row a vector, the other video's included. NULL afterwards therefore means
    // cleared by the rewrite, and the other video's row shows that a shared chunk id is not enough
    // to be touched.
    run("UPDATE chunk SET embedding = array_fill(0.5::real, ARRAY[768])::vector, "
        "content = content || '{\"5w1h\": {\"who\": \"old\", \"extra\": 1}, \"kept\": true}'");
    const ordered_json six = {{"who", "Ann"}, {"what", "asks"}, {"where", ""},
                              {"when", ""},   {"why", ""},      {"how", ""}};

    // Items are applied in order, so the third overwrites the first. The last names no row and is
    // passed over without an error.
    agent::store_child_summaries(*store_, kFile,
                                 {ChildSummary{"0", "Ann asks where the map is.", six},
                                  ChildSummary{"1", "A fallback rewrite. Scene: S.", nullptr},
                                  ChildSummary{"0", "Ann asks again, louder.", six},
                                  ChildSummary{"missing", "matches no sentence row", six}});
    auto rows = sql("SELECT chunk_id, text_content, content, embedding IS NULL FROM chunk "
                    "WHERE file_uuid = '" + kFile + "' ORDER BY chunk_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0][1].c_str(), "Ann asks again, louder.") << "the later item wins";
    // The record is replaced as a whole ("extra" is gone), while its neighbours "rule", "data" and
    // "kept" stay.
    EXPECT_EQ(json::parse(rows[0][2].c_str()),
              json::parse(R"({"rule": "rule1", "data": {"text": "first sentence"}, "kept": true,
                              "5w1h": {"who": "Ann", "what": "asks", "where": "", "when": "",
                                       "why": "", "how": ""}})"));
    // The vector belonged to the former text, so it has to be cleared with the rewrite; the NULL
    // is also what makes the vectorize stage pick the row up again. "t" is how PostgreSQL sends a
    // boolean as text, unlike the "false" produced by the ::text cast below.
    EXPECT_STREQ(rows[0][3].c_str(), "t");
    EXPECT_STREQ(rows[1][1].c_str(), "A fallback rewrite. Scene: S.");
    EXPECT_TRUE(json::parse(rows[1][2].c_str())["5w1h"].is_null());
    EXPECT_EQ(json::parse(rows[1][2].c_str())["kept"], true);
    EXPECT_STREQ(rows[1][3].c_str(), "t");
    EXPECT_EQ(scalar("SELECT text_content || ' ' || (embedding IS NULL)::text FROM chunk "
                     "WHERE file_uuid = '" + kOtherFile + "'"),
              "other video's sentence false");
}

TEST_F(FiveW1h, AFailingChildUpdateStopsTheRest) {
    add_sentence("0", 1.0, 2.0, "first sentence");
    add_sentence("1", 2.0, 3.0, "second sentence");
    add_sentence("2", 3.0, 4.0, "third sentence");
    // jsonb cannot hold a NUL character, so the second update fails in the database.
    const std::string what = what_of([&] {
        // The NUL is built with std::string(1, '\0') because a "\0" literal would arrive as an
        // empty string and the update would succeed.
        agent::store_child_summaries(
            *store_, kFile,
            {ChildSummary{"0", "first rewritten", nullptr},
             ChildSummary{"1", "second rewritten", ordered_json{{"who", std::string(1, '\0')}}},
             ChildSummary{"2", "third rewritten", nullptr}});
    });
    // what_of gives this marker when nothing was thrown, so the check asserts that the database
    // error reaches the caller.
    EXPECT_NE(what, "<no error>");
    // The updates do not share one transaction: the first stays written, the second leaves its row
    // unchanged and the third is not attempted. A caller that catches the error has to expect a
    // partly rewritten scene.
    EXPECT_EQ(scalar("SELECT string_agg(text_content, '|' ORDER BY chunk_id) FROM chunk"),
              "first rewritten|second sentence|third sentence");
}

}  // namespace
