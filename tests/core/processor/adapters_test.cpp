// test-labels: modules
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/caption.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/fake_root.hpp"
#include "core/processor/story.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
namespace pr = quorvane::core::processor;
namespace json = quorvane::core::json;
using quorvane::testing::FakeProjectRoot;
using quorvane::testing::LogCapture;
using quorvane::testing::read_text;
using quorvane::testing::write_text;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "0123456789abcdef0123456789abcdef";

// Returns the message of the quorvane::Error that f throws, or an empty string when nothing is
// thrown, so a comparison with an expected message also fails if the call succeeds. Exceptions of
// other types pass through and fail the test.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const quorvane::Error& e) {
        return e.what();
    }
    return "";
}

// Looks for an entry whose whole message equals the text, at any level and in any position. A
// longer message that merely contains the text does not count.
bool logged(const LogCapture& log, const std::string& message) {
    for (const auto& e : log.entries()) {
        if (e.message == message) return true;
    }
    return false;
}

// A script that writes its fixed result to the output path ($2).
std::string writes(const std::string& json) { return "cat > \"$2\" <<'QV_EOF'\n" + json + "\nQV_EOF\n"; }

// The sample holds keys the records do not know ("extra" and "x"), whole numbers where floats are
// stored, a jump from scene 1 to scene 3, and scenes that overlap in frames 50 to 99. The adapter
// must accept it all unchanged apart from the extra keys.
constexpr const char* kCutJson =
    R"({"frame_count": 250, "fps": 25, "extra": true,
        "scenes": [{"scene_number": 1, "start_frame": 0, "end_frame": 99, "start_time": 0, "end_time": 3.96, "x": 1},
                   {"scene_number": 3, "start_frame": 50, "end_frame": 249, "start_time": 2.0, "end_time": 9.96}]})";

}  // namespace

TEST(CutAdapter, RunsTheScriptAndReadsItsResult) {
    FakeProjectRoot root;
    // The body is shell text although the name ends in .py. The output path is its second argument
    // because the adapters pass the video first, then the output, then --uuid and the id.
    root.script("cut_processor.py", writes(kCutJson));
    auto out = (root.out_dir() / (kUuid + ".cut.json")).string();
    LogCapture log;
    auto r = pr::process_cut("/v/a.mp4", out, kUuid, {.project_root = root.root()});
    EXPECT_EQ(r.frame_count, 250u);
    EXPECT_EQ(r.fps, 25.0);
    ASSERT_EQ(r.scenes.size(), 2u);
    EXPECT_EQ(r.scenes[1].scene_number, 3u);  // overlaps and gaps are kept as written
    EXPECT_EQ(r.scenes[1].start_frame, 50u);
    EXPECT_TRUE(logged(log, "[CUT] Starting scene detection: /v/a.mp4"));
    EXPECT_TRUE(logged(log, "[CUT] Result: 2 scenes detected"));
    // Writing again drops the extra keys and gives whole floats a fraction.
    EXPECT_EQ(json::to_string(r),
              R"({"frame_count":250,"fps":25.0,"scenes":[{"scene_number":1,"start_frame":0,"end_frame":99,)"
              R"("start_time":0.0,"end_time":3.96},{"scene_number":3,"start_frame":50,"end_frame":249,)"
              R"("start_time":2.0,"end_time":9.96}]})");
}

TEST(CutAdapter, MissingScriptGivesTheEmptyResultWithoutTouchingTheOutput) {
    FakeProjectRoot root;
    auto out = root.out_dir() / (kUuid + ".cut.json");
    // The old content is not valid JSON, so reading it would raise a parse error, and clearing or
    // rewriting the file would show in the comparison further down.
    write_text(out, "not json");
    LogCapture log;
    auto r = pr::process_cut("/v/a.mp4", out.string(), kUuid, {.project_root = root.root()});
    EXPECT_EQ(r, pr::CutResult{});
    EXPECT_EQ(json::to_string(r), R"({"frame_count":0,"fps":0.0,"scenes":[]})");
    EXPECT_EQ(read_text(out), "not json");
    auto entries = log.entries();
    // The exact count matters: no "Result" line may follow when the script did not run.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "[CUT] Starting scene detection: /v/a.mp4");
    EXPECT_EQ(entries[1].message, "[CUT] Script not found, returning empty result");
}

TEST(Adapters, MissingInterpreterFailsBeforeTheStartLine) {
    quorvane::testing::TempDir empty;
    // The scripts directory exists but no interpreter does, so the failure can be tied to the
    // interpreter and not to a missing script, which several adapters answer with an empty result.
    fs::create_directories(empty.path() / "scripts");
    LogCapture log;
    pr::AdapterOptions opts{.project_root = empty.path()};
    // Each lambda has a type of its own, so std::function is what allows all five adapters to
    // share one loop.
    for (auto call : std::vector<std::function<void()>>{
             [&] { pr::process_cut("v", "o", {}, opts); }, [&] { pr::process_asr("v", "o", {}, opts); },
             [&] { pr::process_asrx("v", "o", {}, opts); }, [&] { pr::process_story("v", "o", {}, opts); },
             [&] { pr::process_caption("v", "o", {}, opts); }}) {
        // rfind() with position 0 can match at the start alone, which makes this a "starts with"
        // test. The rest of the message is a path that differs from run to run. The same form is
        // used for other messages with a variable end.
        EXPECT_EQ(error_of(call).rfind("Python venv not found at ", 0), 0u);
    }
    // Not even the "Starting" line may be logged, so the interpreter has to be looked up before
    // anything is announced.
    EXPECT_TRUE(log.entries().empty());
}

TEST(Adapters, FailuresCarryTheAdapterContexts) {
    FakeProjectRoot root;
    pr::AdapterOptions opts{.project_root = root.root()};
    auto out = (root.out_dir() / (kUuid + ".cut.json")).string();
    // The messages show paths in double quotes, so the expected text is built with them.
    auto script = "\"" + (root.root() / "scripts/cut_processor.py").string() + "\"";

    // The three scripts in turn fail at running, parsing and reading, and each stage puts its own
    // context in front of the cause. A non-zero exit is reported as a failed run together with the
    // status text.
    root.script("cut_processor.py", "exit 3\n");
    EXPECT_EQ(error_of([&] { pr::process_cut("v", out, kUuid, opts); }),
              "Failed to run " + script + ": cut_processor.py exited with: exit status: 3");

    // The script succeeds but leaves nothing except blanks, which is no JSON value. It must end as
    // a parse error and not as an empty result.
    root.script("cut_processor.py", "printf '   ' > \"$2\"\n");
    EXPECT_EQ(error_of([&] { pr::process_cut("v", out, kUuid, opts); }).rfind("Failed to parse CUT output: ", 0), 0u);

    // Turns the output path into a directory, so the file is there but cannot be read. The rm
    // comes first because mkdir -p fails on a path that is a regular file.
    root.script("cut_processor.py", "rm -f \"$2\"; mkdir -p \"$2\"\n");
    EXPECT_EQ(error_of([&] { pr::process_cut("v", out, kUuid, opts); }), "Failed to read CUT output: Is a directory");
    // The path is a directory by now, and the next call is given the same path.
    fs::remove_all(out);

    // The ASR adapter has no empty result: a missing script is a failed run.
    auto asr_script = "\"" + (root.root() / "scripts/asr_processor.py").string() + "\"";
    EXPECT_EQ(error_of([&] { pr::process_asr("v", out, kUuid, opts); }),
              "Failed to run " + asr_script + ": Script not found: " + asr_script);
}

TEST(AsrAdapter, ReadsTheResultAndLogsTheLanguage) {
    FakeProjectRoot root;
    // The script prints a line on its standard output before it writes the file. That line must
    // appear in the log behind the [ASR] prefix and must not mix with the result, which is read
    // from the file. The "words" key of the first segment is ignored.
    root.script("asr_processor.py",
                "echo ASR_loading\n" +
                    writes(R"({"language":"en","language_probability":0.98,"segments":[)"
                           R"({"start":0,"end":1.5,"text":"hello","words":[]},{"start":1.5,"end":2,"text":"there"}]})"));
    auto out = (root.out_dir() / (kUuid + ".asr.json")).string();
    LogCapture log;
    auto r = pr::process_asr("/v/a.mp4", out, kUuid, {.project_root = root.root()});
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[0].start, 0.0);
    EXPECT_EQ(r.segments[1].text, "there");
    EXPECT_TRUE(logged(log, "[ASR] Starting ASR processing: /v/a.mp4"));
    EXPECT_TRUE(logged(log, "[ASR] ASR_loading"));
    // An optional text is logged as Some("en") with its quotes, and as None when there is no
    // value.
    EXPECT_TRUE(logged(log, "[ASR] Result: 2 segments, language: Some(\"en\")"));
    r.language.reset();
    EXPECT_EQ(pr::debug_optional(r.language), "None");
}

TEST(AsrxAdapter, CustomScriptWithMarkersOnStandardError) {
    FakeProjectRoot root;
    auto args = root.root() / "args.txt";
    // The first printf stores the arguments one per line for the check below. The second sends the
    // progress markers to standard error, among them odd ones: blanks around a marker, a marker
    // without a number, a repeated prefix, an empty line and a byte that is not UTF-8.
    root.script("asrx_processor_custom.py",
                "printf '%s\\n' \"$@\" > " + args.string() +
                    "\n"
                    "printf 'ASRX_START loading\\n  ASRX_PROGRESS:42  \\nASRX_PROGRESS:\\n[SelfASRX] quiet\\n\\n"
                    "ASRX_COMPLETE:ASRX_COMPLETE:7\\nnoise \\377\\n' >&2\n" +
                    writes(R"({"language":null,"segments":[{"start_time":0,"end_time":1,"start_frame":0,)"
                           R"("end_frame":25,"text":"hi","speaker_id":"S1"},{"start_time":1,"end_time":2,)"
                           R"("start_frame":25,"end_frame":50,"text":"yo"}],"embeddings":[[0.5,1],[2,3]]})"));
    // Would make the call fail if it were chosen, so a good result shows that the custom script
    // takes precedence when both exist.
    root.script("asrx_processor.py", "exit 9\n");
    auto out = (root.out_dir() / (kUuid + ".asrx.json")).string();
    LogCapture log;
    auto r = pr::process_asrx("/v/a.mp4", out, kUuid, {.project_root = root.root()});

    EXPECT_EQ(read_text(args), "/v/a.mp4\n" + out + "\n--uuid\n" + kUuid + "\n");
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[0].speaker_id, "S1");
    // The second segment has no speaker_id key at all, which reads as an empty optional and not as
    // an error. The "language" key shows the other accepted form, an explicit null.
    EXPECT_FALSE(r.segments[1].speaker_id);
    ASSERT_TRUE(r.embeddings);
    // The array holds 0.5 and the whole number 1, and both become floats.
    EXPECT_EQ((*r.embeddings)[0], (std::vector<float>{0.5f, 1.0f}));
    // Embeddings are read but never written.
    EXPECT_EQ(json::to_string(r).find("embeddings"), std::string::npos);
    // Counts the top-level keys of the written object, which catches an additional key under any
    // other name too.
    EXPECT_EQ(json::to_value(r).size(), 2u);

    std::vector<std::string> infos, debugs;
    // Splits the captured entries by level. The entry that repeats the whole standard error is
    // left out, because it holds the raw markers and would blur the comparison of the translated
    // lines.
    for (const auto& e : log.entries()) {
        if (e.level == spdlog::level::debug) debugs.push_back(e.message);
        if (e.level == spdlog::level::info && e.message.rfind("[ASRX] ", 0) == 0 &&
            e.message.rfind("[ASRX] stderr output:", 0) != 0) {
            infos.push_back(e.message);
        }
    }
    // The blanks around "ASRX_PROGRESS:42" are trimmed. The marker without a number gives
    // "Processed  segments..." with two spaces, as nothing stands between them.
    // "ASRX_COMPLETE:ASRX_COMPLETE:7" loses both prefixes and leaves 7. The [SelfASRX] line and
    // the empty line appear in neither list.
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "[ASRX] Starting speaker diarization (custom): /v/a.mp4",
                         "[ASRX] Running: " + (root.root() / "venv/bin/python").string() + " " +
                             (root.root() / "scripts/asrx_processor_custom.py").string() + " /v/a.mp4 " + out,
                         "[ASRX] Loading model...", "[ASRX] Processed 42 segments...",
                         "[ASRX] Processed  segments...", "[ASRX] Completed! Total: 7 segments",
                         "[ASRX] Result: 2 segments"}));
    // Text that is no known marker goes to the debug level, with the invalid byte replaced by
    // U+FFFD.
    EXPECT_EQ(debugs, (std::vector<std::string>{"[ASRX/stderr] noise \xEF\xBF\xBD"}));
}

TEST(AsrxAdapter, FallbackScriptAndNoScript) {
    FakeProjectRoot root;
    auto out = (root.out_dir() / (kUuid + ".asrx.json")).string();
    // Just the fallback script exists here, and it writes no "language" key, which the record
    // accepts as missing.
    root.script("asrx_processor.py", writes(R"({"segments":[]})"));
    {
        // The capture lives in a block of its own, so it has ended before the second one starts
        // and each sees the lines of one call.
        LogCapture log;
        auto r = pr::process_asrx("/v.mp4", out, {}, {.project_root = root.root()});
        EXPECT_TRUE(r.segments.empty());
        EXPECT_TRUE(logged(log, "[ASRX] Custom script not found, falling back to original"));
        EXPECT_TRUE(logged(log, "[ASRX] Result: 0 segments"));
    }
    // With neither script left, the adapter must return a default result instead of failing, as
    // the cut adapter does.
    fs::remove(root.root() / "scripts/asrx_processor.py");
    LogCapture log;
    auto r = pr::process_asrx("/v.mp4", out, {}, {.project_root = root.root()});
    EXPECT_EQ(r, pr::AsrxResult{});
    EXPECT_TRUE(logged(log, "[ASRX] No script found, returning empty result"));
}

TEST(AsrxAdapter, FailuresAndStaleResults) {
    FakeProjectRoot root;
    pr::AdapterOptions opts{.project_root = root.root()};
    auto out = (root.out_dir() / (kUuid + ".asrx.json")).string();

    // The script writes a valid result and then exits with 1. The exit status decides, so the file
    // is not used, and the message takes its reason from standard error.
    root.script("asrx_processor_custom.py", writes(R"({"segments":[]})") + "echo 'model broke' >&2\nexit 1\n");
    EXPECT_EQ(error_of([&] { pr::process_asrx("v", out, kUuid, opts); }), "ASRX failed: model broke");

    // Exit 0 without writing: an older file at the output path is not taken for the result.
    write_text(out, R"({"segments":[]})");
    root.script("asrx_processor_custom.py", "exit 0\n");
    EXPECT_EQ(error_of([&] { pr::process_asrx("v", out, kUuid, opts); }).rfind("Failed to read ASRX output: ", 0), 0u);
    // Removes any file that might remain, so the second call starts with nothing at the output
    // path. It must report the same read failure as the call that began with a stale file.
    fs::remove(out);
    EXPECT_EQ(error_of([&] { pr::process_asrx("v", out, kUuid, opts); }).rfind("Failed to read ASRX output", 0), 0u);

    // The one segment has a start time and nothing else. The script succeeded and the file is
    // readable, so the error has to come from parsing.
    root.script("asrx_processor_custom.py", writes(R"({"segments":[{"start_time":0}]})"));
    EXPECT_EQ(error_of([&] { pr::process_asrx("v", out, kUuid, opts); }).rfind("Failed to parse ASRX output: ", 0), 0u);

    // The script ignores SIGTERM and waits for a background sleep of 60 s, so neither a polite
    // signal nor patience ends it in time. The limit of 300 ms is shown in seconds, as 0.3s.
    root.script("asrx_processor_custom.py", "trap '' TERM\nsleep 60 &\nwait\n");
    EXPECT_EQ(error_of([&] { pr::process_asrx_with_timeout("v", out, kUuid, 300ms, opts); }),
              "ASRX processing timed out after 0.3s");

    // The id is refused for its form: "../x" is no UUID. The comparison stops before the rest of
    // the message.
    EXPECT_EQ(error_of([&] { pr::process_asrx("v", out, std::string("../x"), opts); }).rfind("Invalid video UUID", 0),
              0u);
}

TEST(AsrxAdapter, LongStandardErrorIsCapped) {
    FakeProjectRoot root;
    auto out = (root.out_dir() / (kUuid + ".asrx.json")).string();
    // About 1 MiB of noise, then the line that says what went wrong.
    root.script("asrx_processor_custom.py",
                "i=0; while [ $i -lt 20000 ]; do echo \"early line $i $(printf '%040d' 0)\" >&2; "
                "i=$((i+1)); done\necho 'CUDA out of memory' >&2\necho '  ' >&2\nexit 1\n");
    LogCapture log;
    // The very last line of standard error holds two blanks. The reason is taken from the last
    // line with visible text, not from the noise before it or the blanks after it.
    EXPECT_EQ(error_of([&] { pr::process_asrx("v", out, kUuid, {.project_root = root.root()}); }),
              "ASRX failed: CUDA out of memory");
    std::string logged_tail;
    for (const auto& e : log.entries()) {
        if (e.message.rfind("[ASRX] stderr output:", 0) == 0) logged_tail = e.message;
    }
    // The tail may be 64 KiB, and the 64 bytes on top leave room for the "[ASRX] stderr output:"
    // label. A noise line has up to 58 bytes, so 20000 of them exceed the cap many times over.
    EXPECT_LE(logged_tail.size(), 64u * 1024 + 64) << "the log got more than the last 64 KiB";
    // The lower bound shows that the tail is nearly full, so logging just the final lines would
    // fail here.
    EXPECT_GT(logged_tail.size(), 60u * 1024);
    EXPECT_NE(logged_tail.find("early line 19999 "), std::string::npos);
    EXPECT_NE(logged_tail.find("CUDA out of memory"), std::string::npos);
    // The first noise line must be gone while the last one, number 19999, is kept: the cut falls
    // at the beginning of the text.
    EXPECT_EQ(logged_tail.find("early line 0 "), std::string::npos);
}

TEST(StoryAdapter, ReadsChunksAndKeepsFreeValuesInOrder) {
    FakeProjectRoot root;
    // The sample is valid but uneven. The child ends at 3 before it starts at 12, names a parent
    // "p9" that is not in the file, and has no text_content. The parent carries an unknown
    // "summary" key.
    root.script("story_processor.py",
                writes(R"({"child_chunks":[{"chunk_id":"c1","chunk_type":"asr","source":"asr","start_time":12,)"
                       R"("end_time":3,"content":{"z":1,"a":[2.5,{"y":null,"b":1}]},"child_chunk_ids":[],)"
                       R"("parent_chunk_id":"p9"}],)"
                       R"("parent_chunks":[{"chunk_id":"p1","chunk_type":"story","source":"mix","start_time":0,)"
                       R"("end_time":10,"text_content":"t","content":null,"child_chunk_ids":["c1"],"summary":"s"}],)"
                       R"("stats":{"total_child_chunks":12,"total_parent_chunks":4,"asr_children":1,"cut_children":0},)"
                       R"("metadata":{"b":1,"a":2},"parent_chunk_size":5})"));
    auto out = (root.out_dir() / (kUuid + ".story.json")).string();
    LogCapture log;
    auto r = pr::process_story("/v.mp4", out, kUuid, {.project_root = root.root()});
    // The counts come from the stats object, 4 and 12, and not from the arrays, which hold one
    // chunk each.
    EXPECT_TRUE(logged(log, "[STORY] Result: 4 parent chunks, 12 child chunks"));
    ASSERT_EQ(r.child_chunks.size(), 1u);
    // For a child a missing text_content reads as empty. A parent must have the key, though its
    // value may be null.
    EXPECT_FALSE(r.child_chunks[0].text_content);
    EXPECT_EQ(r.child_chunks[0].start_time, 12.0);
    EXPECT_EQ(json::to_string(r.metadata), R"({"b":1,"a":2})");
    // The free value is written back with "z" before "a" and "y" before "b", so its keys are not
    // sorted at any depth.
    EXPECT_EQ(json::to_string(r.child_chunks[0].content), R"({"z":1,"a":[2.5,{"y":null,"b":1}]})");
    EXPECT_EQ(json::to_value(r)["metadata"].dump(), R"({"b":1,"a":2})");
    auto pretty = json::to_pretty_string(r);
    EXPECT_EQ(pretty.find("summary"), std::string::npos);
    // Here the child's text, absent in the input, is written as an explicit null, which reads back
    // as the same empty value.
    EXPECT_NE(pretty.find("\"text_content\": null"), std::string::npos);
    // Writing and reading again must give an equal record. This holds for everything the record
    // stores, while unknown keys were dropped at the first read.
    EXPECT_EQ(json::from_string<pr::StoryResult>(pretty), r);
}

TEST(StoryAdapter, EmptyResultWhenScriptIsMissing) {
    FakeProjectRoot root;
    // No file exists at this output path and none is needed, since a missing script leads straight
    // to the default result. That default has an empty object as metadata and 5 as the chunk size.
    auto r = pr::process_story("/v.mp4", "unused", {}, {.project_root = root.root()});
    EXPECT_EQ(json::to_string(r), R"({"child_chunks":[],"parent_chunks":[],"stats":{"total_child_chunks":0,)"
                                  R"("total_parent_chunks":0,"asr_children":0,"cut_children":0},"metadata":{},)"
                                  R"("parent_chunk_size":5})");
}

TEST(CaptionAdapter, ReadsTheFileAsWrittenAndEmptyResultKeepsTheVideoPath) {
    FakeProjectRoot root;
    auto out = (root.out_dir() / (kUuid + ".caption.json")).string();
    // There is no script yet, so the path in the result can come from the argument alone. Once a
    // file is read further down, the path in that file wins over the argument.
    auto r0 = pr::process_caption("/v/given.mp4", out, {}, {.project_root = root.root()});
    EXPECT_EQ(r0.video_path, "/v/given.mp4");
    EXPECT_EQ(json::to_string(r0), R"({"video_path":"/v/given.mp4","total_frames":0,"captions":[],)"
                                   R"("summary":{"avg_caption_length":0.0,"gpt4v_count":0,"llava_count":0,"metadata_count":0}})");

    // The two captions use the two accepted forms, an array in field order (index, timestamp,
    // caption, source) and an object. The object's unknown "model" key is ignored.
    root.script("caption_processor.py",
                writes(R"({"video_path":"/elsewhere.mp4","total_frames":0,"captions":[[4294967295,3,"a cat","llava"],)"
                       R"({"index":1,"timestamp":0.5,"caption":"dog","source":"x","model":"m"}],)"
                       R"("summary":{"avg_caption_length":4,"gpt4v_count":0,"llava_count":2,"metadata_count":0}})"));
    LogCapture log;
    auto r = pr::process_caption("/v/given.mp4", out, {}, {.project_root = root.root()});
    EXPECT_EQ(r.video_path, "/elsewhere.mp4");
    ASSERT_EQ(r.captions.size(), 2u);
    // 4294967295 is the largest unsigned 32-bit value, so the index must not pass through a signed
    // type on the way.
    EXPECT_EQ(r.captions[0].index, 4294967295u);
    // The number in the log is total_frames, 0 in this file, although two captions were read.
    EXPECT_TRUE(logged(log, "[CAPTION] Result: 0 frames captioned"));
    EXPECT_NE(json::to_pretty_string(r).find("\"timestamp\": 3.0"), std::string::npos);
}

TEST(ResultRecords, RejectedForms) {
    struct Case {
        const char* name;
        // Each case wraps its parse call in a std::function, which lets records of different types
        // share one table and one loop.
        std::function<void()> parse;
        const char* message;  // a piece the error must hold
    };
    // Each helper turns a text into a function that parses it later, when error_of() calls it. It
    // copies the pointer and not the characters, which works because string literals live as long
    // as the program.
    auto asr = [](const char* t) { return [t] { json::from_string<pr::AsrResult>(t); }; };
    auto asrx = [](const char* t) { return [t] { json::from_string<pr::AsrxResult>(t); }; };
    auto cut = [](const char* t) { return [t] { json::from_string<pr::CutResult>(t); }; };
    auto story = [](const char* t) { return [t] { json::from_string<pr::StoryResult>(t); }; };
    auto caption = [](const char* t) { return [t] { json::from_string<pr::CaptionResult>(t); }; };
    // The stats object is valid and shared, so each story text below is wrong in one respect and
    // the error can be tied to it.
    constexpr const char* kStats = R"("stats":{"total_child_chunks":0,"total_parent_chunks":0,"asr_children":0,"cut_children":0})";
    // The metadata key is absent here, which is an error, while the same key with a null value is
    // accepted.
    const std::string story_no_meta = std::string(R"({"child_chunks":[],"parent_chunks":[],)") + kStats + R"(,"parent_chunk_size":5})";
    // 5.0 is a whole number in value but written as a float, and an integer field refuses that
    // form.
    const std::string story_bad_size = std::string(R"({"child_chunks":[],"parent_chunks":[],)") + kStats + R"(,"metadata":null,"parent_chunk_size":5.0})";
    const std::string story_parent_no_text = std::string(R"({"child_chunks":[],"parent_chunks":[{"chunk_id":"p","chunk_type":"t","source":"s","start_time":0,"end_time":1,"content":null,"child_chunk_ids":[]}],)") + kStats + R"(,"metadata":null,"parent_chunk_size":5})";
    const std::string story_child_no_ids = std::string(R"({"child_chunks":[{"chunk_id":"c","chunk_type":"t","source":"s","start_time":0,"end_time":1,"content":1}],"parent_chunks":[],)") + kStats + R"(,"metadata":null,"parent_chunk_size":5})";
    // The chunk is given as an array with 8 values where 9 are expected. An array has no field
    // names, so a missing value cannot be told apart and the count has to be exact.
    const std::string story_chunk_8 = std::string(R"({"child_chunks":[["c","t","s",0,1,null,null,[]]],"parent_chunks":[],)") + kStats + R"(,"metadata":null,"parent_chunk_size":5})";
    // Every text breaks one rule: a missing or repeated key, a wrong type, a short array, a
    // fraction or a sign in an unsigned field, or a value beyond its range. For example 4294967296
    // is one more than an unsigned 32-bit scene number can hold. The third column is matched as a
    // piece of the message, since the remainder varies.
    const Case cases[] = {
        {"asr without segments", asr(R"({"language":"en"})"), "missing field `segments`"},
        {"asr span without text", asr(R"({"segments":[{"start":0,"end":1}]})"), "missing field `text`"},
        {"asr short array", asr("[null,null]"), "struct AsrResult with 3 elements"},
        {"asr wrong type", asr("[null,null,[7]]"), "struct AsrSegment"},
        {"asr duplicate", asr(R"({"segments":[],"segments":[]})"), "duplicate field `segments`"},
        {"asr only white space", asr("  \n "), "line"},
        {"asrx frame with fraction", asrx(R"({"segments":[{"start_time":0,"end_time":1,"start_frame":1.0,"end_frame":2,"text":""}]})"), "u64"},
        {"asrx negative frame", asrx(R"({"segments":[{"start_time":0,"end_time":1,"start_frame":-1,"end_frame":2,"text":""}]})"), "u64"},
        {"cut without fps", cut(R"({"frame_count":1,"scenes":[]})"), "missing field `fps`"},
        {"cut frame 12.0", cut(R"({"frame_count":1,"fps":1,"scenes":[{"scene_number":1,"start_frame":12.0,"end_frame":1,"start_time":0,"end_time":1}]})"), "floating point"},
        {"cut scene number beyond 32 bits", cut(R"({"frame_count":1,"fps":1,"scenes":[{"scene_number":4294967296,"start_frame":1,"end_frame":1,"start_time":0,"end_time":1}]})"), "u32"},
        {"cut NaN", cut(R"({"frame_count":1,"fps":NaN,"scenes":[]})"), "line 1"},
        {"cut trailing text", cut(R"({"frame_count":1,"fps":1,"scenes":[]} {})"), "line 1"},
        {"story without metadata", [&] { json::from_string<pr::StoryResult>(story_no_meta); }, "missing field `metadata`"},
        {"story size 5.0", [&] { json::from_string<pr::StoryResult>(story_bad_size); }, "floating point"},
        {"story parent without text", [&] { json::from_string<pr::StoryResult>(story_parent_no_text); }, "missing field `text_content`"},
        {"story child without ids", [&] { json::from_string<pr::StoryResult>(story_child_no_ids); }, "missing field `child_chunk_ids`"},
        {"story chunk of 8 values", [&] { json::from_string<pr::StoryResult>(story_chunk_8); }, "struct StoryChildChunk with 9 elements"},
        {"story wrong type", story("[]"), "struct StoryResult with 5 elements"},
        {"caption without summary", caption(R"({"video_path":"v","total_frames":0,"captions":[]})"), "missing field `summary`"},
        {"caption empty summary", caption(R"({"video_path":"v","total_frames":0,"captions":[],"summary":{}})"), "missing field `avg_caption_length`"},
        {"caption index -1", caption(R"({"video_path":"v","total_frames":0,"captions":[[-1,0,"c","s"]],"summary":[0,0,0,0]})"), "u32"},
        {"caption index 3.5", caption(R"({"video_path":"v","total_frames":0,"captions":[[3.5,0,"c","s"]],"summary":[0,0,0,0]})"), "floating point"},
        {"caption source null", caption(R"({"video_path":"v","total_frames":0,"captions":[[1,0,"c",null]],"summary":[0,0,0,0]})"), "a string"},
        {"caption short array", caption(R"({"video_path":"v","total_frames":0,"captions":[[1,0,"c"]],"summary":[0,0,0,0]})"), "struct FrameCaption with 4 elements"},
    };
    for (const auto& c : cases) {
        // If a text is wrongly accepted, error_of() returns an empty string and both checks below
        // fail, naming the case. EXPECT lets the loop go on to the other cases.
        std::string err = error_of(c.parse);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // Every rejection must also say where in the text it happened, so that a faulty script
        // result can be traced.
        EXPECT_NE(err.find("line"), std::string::npos) << c.name << ": " << err;
    }
}

TEST(ResultRecords, AcceptedForms) {
    // A record may be written as an array in field order, here language, language_probability and
    // segments. The two nulls become empty optionals, which makes the result equal to a default
    // one.
    auto asr = json::from_string<pr::AsrResult>("[null,null,[]]");
    EXPECT_EQ(asr, pr::AsrResult{});
    EXPECT_EQ(json::to_string(asr), R"({"language":null,"language_probability":null,"segments":[]})");
    // The outer array holds frame_count, fps and scenes. In the scene 1 is the number, 0 the start
    // frame, 9 the end frame, and 0 and 0.4 are the times, so end_frame must be 9.
    auto cut = json::from_string<pr::CutResult>("[10, 2.5, [[1,0,9,0,0.4]]]");
    EXPECT_EQ(cut.scenes.at(0).end_frame, 9u);
    auto story_null_meta = json::from_string<pr::StoryResult>(
        R"({"child_chunks":[],"parent_chunks":[],"stats":[0,0,0,0],"metadata":null,"parent_chunk_size":5})");
    // Null metadata stays null through reading and writing. It is not turned into the empty object
    // that a default result has.
    EXPECT_TRUE(story_null_meta.metadata.is_null());
    EXPECT_NE(json::to_string(story_null_meta).find(R"("metadata":null)"), std::string::npos);
}

TEST(Adapters, PathsThatLookLikeOptionsReachTheScriptAsPaths) {
    FakeProjectRoot root;
    auto args = root.root() / "args.txt";
    // The script first records its arguments, one per line, and then writes a valid result so that
    // the call itself succeeds.
    root.script("cut_processor.py", "printf '%s\\n' \"$@\" > " + args.string() + "\n" + writes(kCutJson));
    auto out = (root.out_dir() / (kUuid + ".cut.json")).string();
    // Passed on unchanged, a name starting with '-' would look like an option to the script. The
    // adapter puts "./" in front, which names the same file, and leaves the output path as it was.
    pr::process_cut("-v.mp4", out, kUuid, {.project_root = root.root()});
    EXPECT_EQ(read_text(args), "./-v.mp4\n" + out + "\n--uuid\n" + kUuid + "\n");
}
