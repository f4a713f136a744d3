// test-labels: scripts
//
// The timeline module adapters (speech, speakers, cuts, story, captions) running their real
// scripts under the project interpreter on the generated videos.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process/child.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/caption.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/executor.hpp"
#include "core/processor/story.hpp"
#include "support/log_capture.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace quorvane::core::processor;
using quorvane::testing::LogCapture;
using quorvane::testing::media_fixtures;
using quorvane::testing::script_root;
using quorvane::testing::TempDir;

namespace {

// Most tests call a process_ adapter, which runs its Python script on a generated video and
// returns the JSON result as a typed struct. They compare that struct with known facts about the
// video, such as cut times, spoken sentences or frame counts, and some also check the progress
// lines through LogCapture. Each test writes to {kUuid}.{module}.json in its own TempDir, so no
// result reaches another test. One test goes past the adapters and calls functions of
// asr_processor.py from inline Python. The fixture tests set an environment variable for the whole
// process and must clear it on every way out.
const std::string kUuid = "5c1e0000aaaabbbbccccddddeeeeffff";
constexpr double kFrame = 1.0 / 25.0;  // one frame of the generated videos

// The adapter finds the interpreter and the scripts below project_root. The fallback test passes a
// directory of its own instead.
AdapterOptions real_scripts() { return {.project_root = script_root()}; }

std::string video(const char* name) { return (media_fixtures() / name).string(); }

std::string output(const TempDir& dir, const char* module) {
    return (dir.path() / (kUuid + "." + module + ".json")).string();
}

TEST(CutScript, FindsTheCutsOfTheColourScenesWithinOneFrame) {
    TempDir dir;
    // An earlier result is set aside by the runner; the new one must win.
    std::ofstream(output(dir, "cut")) << R"({"frame_count": 1, "fps": 1, "scenes": []})";
    LogCapture log;
    auto result = process_cut(video("cuts.mp4"), output(dir, "cut"), kUuid, real_scripts());

    // 75 frames at 25 per second make 3 seconds, and scenes that start at 0, 1 and 2 seconds start
    // at frames 0, 25 and 50.
    EXPECT_EQ(result.frame_count, 75u);
    EXPECT_DOUBLE_EQ(result.fps, 25.0);
    ASSERT_EQ(result.scenes.size(), 3u);
    const double cuts[] = {0.0, 1.0, 2.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = result.scenes[i];
        EXPECT_NEAR(s.start_time, cuts[i], kFrame) << "scene " << i + 1;
        // The casts make the difference signed, so a scene that starts at frame 24 and not 25
        // gives -1 and passes. An unsigned difference would wrap round to a huge number.
        EXPECT_LE(std::llabs(static_cast<long long>(s.start_frame) -
                             static_cast<long long>(cuts[i] * 25)),
                  1)
            << "scene " << i + 1;
        EXPECT_LT(s.start_frame, s.end_frame);
        EXPECT_LT(s.start_time, s.end_time);
    }
    EXPECT_EQ(result.scenes[0].scene_number, 1u);
    EXPECT_NEAR(result.scenes[2].end_time, 3.0, kFrame);
    // After a success the result stands only under its final name, with no temporary file left
    // next to it.
    EXPECT_FALSE(fs::exists(PythonExecutor::temporary_path(output(dir, "cut"))));
    EXPECT_GE(log.count_starting_with("[CUT] CUT_"), 1) << "progress lines carry the label";
}

TEST(CutScript, AFixtureFileReplacesTheAnalysis) {
    TempDir dir;
    auto fixture = dir.path() / "fixture.json";
    std::ofstream(fixture)
        << R"({"frame_count": 9, "fps": 3, "scenes": [{"scene_number": 7, "start_frame": 1,)"
           R"( "end_frame": 2, "start_time": 0.5, "end_time": 1}]})";
    // The script sees the variable because a child process takes over this process's environment.
    // It is set before the try block, as there is nothing to undo if setting it fails.
    ASSERT_EQ(setenv("QUORVANE_SCRIPT_FIXTURE_CUT", fixture.c_str(), 1), 0);
    CutResult result;
    try {
        result = process_cut(video("cuts.mp4"), output(dir, "cut"), kUuid, real_scripts());
    } catch (...) {
        // Without this, an exception would leave the variable set, and later tests in the same
        // process would read the fixture and not the video.
        unsetenv("QUORVANE_SCRIPT_FIXTURE_CUT");
        throw;
    }
    unsetenv("QUORVANE_SCRIPT_FIXTURE_CUT");
    // The video itself gives 75 frames and a first scene numbered 1, so 9 frames and scene 7 can
    // only come from the fixture.
    EXPECT_EQ(result.frame_count, 9u);
    ASSERT_EQ(result.scenes.size(), 1u);
    EXPECT_EQ(result.scenes[0].scene_number, 7u);
}

TEST(CutScript, FailsOnAFileThatIsNoVideo) {
    TempDir dir;
    auto bogus = dir.path() / "not-a-video.mp4";
    std::ofstream(bogus) << "plain text";
    // The script ends with exit code 1 on such a file. The adapter must pass that on as an
    // exception and not as a result without scenes.
    EXPECT_THROW(process_cut(bogus.string(), output(dir, "cut"), kUuid, real_scripts()),
                 quorvane::Error);
}

// The words of the recogniser's pronunciation dictionary (the US English word list that
// pocketsphinx-en-us ships), lower case.
const std::set<std::string>& english_words() {
    // The list is read once, on first use, and kept for the rest of the run. A file that cannot be
    // opened gives an empty set and no error, so the speech test checks for that before it looks
    // up words.
    static const std::set<std::string> words = [] {
        std::set<std::string> out;
        std::ifstream in("/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict");
        std::string line;
        while (std::getline(in, line)) {
            // When find has no match it returns npos, and substr then takes the rest of the text.
            // A word without a bracket is therefore kept whole, and further pronunciations fall
            // together in the set.
            auto word = line.substr(0, line.find(' '));
            out.insert(word.substr(0, word.find('(')));  // "word(2)": another pronunciation
        }
        return out;
    }();
    return words;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The added space ends the last word, which would otherwise be lost when the text stops on a
    // letter.
    for (char c : text + " ") {
        // The apostrophe counts as a letter, so "It's 5 o'clock." gives "it's" and "o'clock", and
        // the digit is dropped. The cast is needed because isalpha is undefined for negative char
        // values.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

struct Span {
    double start;
    double end;
    std::string text;  // what is said there; empty for a tone
};

// The spoken spans of speech.mp4 as the fixture maker wrote them to speech.json.
std::vector<Span> spoken_spans() {
    std::ifstream in(media_fixtures() / "speech.json");
    auto facts = nlohmann::json::parse(in);
    std::vector<Span> spans;
    // Times and sentences are matched by index, so both lists in speech.json must have the same
    // order and length.
    for (std::size_t i = 0; i < facts["spoken"].size(); ++i) {
        spans.push_back({facts["spoken"][i][0].get<double>(), facts["spoken"][i][1].get<double>(),
                         facts["sentences"][i].get<std::string>()});
    }
    return spans;
}

TEST(AsrScript, TranscribesOnlyTheSoundedPartsIntoSentences) {
    // With an empty word list every recognised word would be reported as unknown, which would hide
    // the real cause.
    ASSERT_FALSE(english_words().empty()) << "pocketsphinx-en-us is not installed";
    constexpr double kSlack = 0.3;  // seconds a span may reach beyond the sounded part
    struct Case {
        const char* video;
        std::vector<Span> sounded;
        bool one_sentence_per_span;  // speech: exactly one segment per spoken sentence
    };
    const Case cases[] = {
        {"speech.mp4", spoken_spans(), true},
        {"cuts.mp4", {{0.5, 2.5, ""}}, false},  // a 440 Hz tone: nothing or words inside it
        {"silent.mp4", {}, true},               // an audio track of digital silence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        TempDir dir;
        LogCapture log;
        auto result = process_asr(video(c.video), output(dir, "asr"), kUuid, real_scripts());
        // Counts the segments that fall in each sounded part. The counts are compared after the
        // loop, so that a sentence with no segment at all is noticed too.
        std::vector<int> per_span(c.sounded.size(), 0);
        double previous_end = 0.0;
        for (const auto& s : result.segments) {
            SCOPED_TRACE(s.text);
            EXPECT_LT(s.start, s.end);
            EXPECT_GE(s.start, previous_end) << "spans come in time order without overlap";
            previous_end = s.end;
            auto words = words_of(s.text);
            EXPECT_FALSE(words.empty());
            for (const auto& w : words) EXPECT_TRUE(english_words().count(w)) << w;
            std::size_t k = 0;
            // Looks for the first sounded part that holds the whole segment, give or take the
            // slack. For the tone from 0.5 to 2.5 a segment must lie between 0.2 and 2.8. The
            // silent video has no parts, so k stays 0 and any segment there fails the next check.
            while (k < c.sounded.size() &&
                   !(s.start >= c.sounded[k].start - kSlack && s.end <= c.sounded[k].end + kSlack)) {
                ++k;
            }
            // This must be an ASSERT, because k is used as an index right below and would lie past
            // the end.
            ASSERT_LT(k, c.sounded.size()) << "segment " << s.start << "-" << s.end
                                           << " lies outside every sounded part";
            ++per_span[k];
            // With the search above, this ties both ends to the sentence. For one spoken from 1.0
            // to 3.0 the segment must start between 0.7 and 1.3 and end between 2.7 and 3.3.
            if (c.one_sentence_per_span) {
                // The segment brackets its whole sentence, not a part of it.
                EXPECT_LE(s.start, c.sounded[k].start + kSlack) << "sentence " << c.sounded[k].text;
                EXPECT_GE(s.end, c.sounded[k].end - kSlack) << "sentence " << c.sounded[k].text;
            }
            if (!c.sounded[k].text.empty()) {
                auto said = words_of(c.sounded[k].text);
                // One common word is enough, as the test is about finding the speech at the right
                // place and not about a perfect transcript.
                bool shared = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
                    return std::find(said.begin(), said.end(), w) != said.end();
                });
                EXPECT_TRUE(shared) << "recognised none of \"" << c.sounded[k].text << "\"";
            }
        }
        if (c.one_sentence_per_span) {
            // A count of 0 means a missed sentence and 2 a split one. The tone is left out because
            // any number of segments is allowed there.
            for (std::size_t k = 0; k < per_span.size(); ++k) {
                EXPECT_EQ(per_span[k], 1) << "sentence " << c.sounded[k].text;
            }
        }
        // A language is given only together with text; without segments both fields must stay
        // unset and not hold a default.
        if (result.segments.empty()) {
            EXPECT_FALSE(result.language.has_value());
            EXPECT_FALSE(result.language_probability.has_value());
        } else {
            EXPECT_EQ(result.language, "en");
            EXPECT_EQ(result.language_probability, 1.0);
        }
        EXPECT_GE(log.count_starting_with("[ASR] ASR_INFO: "), 1) << "progress lines carry the label";
    }
}

TEST(AsrScript, AVideoWithoutSoundGivesAnEmptyValidResult) {
    TempDir dir;
    auto result = process_asr(video("face.mp4"), output(dir, "asr"), kUuid, real_scripts());
    EXPECT_TRUE(result.segments.empty());
    EXPECT_FALSE(result.language.has_value());
    EXPECT_FALSE(result.language_probability.has_value());
    // The file is read again by itself because the struct cannot show whether a field was written
    // as null or left out. The comparison wants both nulls present, while the order of the keys
    // does not matter.
    std::ifstream in(output(dir, "asr"));
    auto written = nlohmann::json::parse(in);
    EXPECT_EQ(written, nlohmann::json::parse(
                           R"({"language": null, "language_probability": null, "segments": []})"));
}

TEST(AsrScript, AFixtureFileGivesFixedTextWithoutRecognition) {
    TempDir dir;
    auto fixture = dir.path() / "fixture.json";
    std::ofstream(fixture) << R"({"language": "en", "language_probability": 0.5, "segments":)"
                              R"( [{"start": 1, "end": 2.5, "text": "Fixed words."}]})";
    ASSERT_EQ(setenv("QUORVANE_SCRIPT_FIXTURE_ASR", fixture.c_str(), 1), 0);
    AsrResult result;
    try {
        result = process_asr(video("speech.mp4"), output(dir, "asr"), kUuid, real_scripts());
    } catch (...) {
        unsetenv("QUORVANE_SCRIPT_FIXTURE_ASR");
        throw;
    }
    unsetenv("QUORVANE_SCRIPT_FIXTURE_ASR");
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0], (AsrSegment{1.0, 2.5, "Fixed words."}));
    // Real recognition gives a probability of 1.0 in the test above, so 0.5 shows that the fixture
    // was used.
    EXPECT_EQ(result.language_probability, 0.5);
}

// The cutting of long stretches, run on made-up levels and words: no audio and no word may be
// lost, and no piece may exceed its limit.
TEST(AsrScript, LongSpeechIsCutIntoBoundedPiecesWithoutLosingAnything) {
    auto root = script_root();
    // The scripts directory comes in as the first argument so that asr_processor can be imported.
    // There are 100 levels to a second, so 7500 make 75 seconds and the limit of 3000 is 30
    // seconds. The first cut must fall on the dip at 2500, and each piece must begin where the
    // last one ended. The 100 words run without a break to 49.9 seconds, so only the 20 second
    // limit can split them. The last two spans may be short: the remainder before the pause and
    // the lone word after it.
    const char* check = R"(
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import asr_processor as asr
# 75 s of steady sound with a dip at 25 s: no quiet stretch to cut at.
db = np.full(7500, -20.0)
db[2500] = -30.0
stretches = asr.voiced_stretches(db)
assert stretches == [(0, 7500)], stretches
pieces = asr.utterances(stretches, db)
assert pieces[0] == (0, 2500), pieces
assert pieces[0][0] == 0 and pieces[-1][1] == 7500, pieces
assert all(b - a <= 3000 and b > a for a, b in pieces), pieces
assert all(p[1] == q[0] for p, q in zip(pieces, pieces[1:])), pieces
# 50 s of words without a pause, and a pause at 60 s before the last word.
words = [{"word": "w%d" % i, "start": i * 0.5, "end": i * 0.5 + 0.4} for i in range(100)]
words.append({"word": "last", "start": 61.0, "end": 61.4})
spans = asr.sentences(words, [60.0])
assert [w for s in spans for w in s["words"]] == words
assert all(s["end"] - s["start"] <= 20.0 for s in spans), [(s["start"], s["end"]) for s in spans]
assert all(s["end"] - s["start"] >= 9.5 for s in spans[:-2]), [(s["start"], s["end"]) for s in spans]
assert spans[-1]["text"] == "last" and spans[-2]["words"][-1]["word"] == "w99"
assert [s["id"] for s in spans] == list(range(len(spans)))
print("ok")
)";
    auto r = quorvane::core::process::run(
        {.argv = {(root / "venv" / "bin" / "python").string(), "-c", check,
                  (root / "scripts").string()},
         .timeout = std::chrono::minutes(1)});
    // A failed Python assert ends the process with an error and a traceback, which the message
    // shows. The exact "ok" also proves that the check ran to its last line.
    EXPECT_TRUE(r.success()) << r.status_text() << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

TEST(AsrxScript, GivesEverySegmentASpeakerAndA192ValueVoiceVector) {
    TempDir dir;
    LogCapture log;
    auto result = process_asrx(video("speech.mp4"), output(dir, "asrx"), kUuid, real_scripts());
    ASSERT_GE(result.segments.size(), 2u);
    ASSERT_TRUE(result.embeddings.has_value());
    // Vectors and segments belong together by position, so the counts must agree.
    ASSERT_EQ(result.embeddings->size(), result.segments.size());
    for (const auto& e : *result.embeddings) {
        ASSERT_EQ(e.size(), 192u);
        double norm = 0.0;
        // Adds up the squares in double; a total of 1 within 0.001 means the vector has unit
        // length. For such vectors the dot product is already the cosine similarity.
        for (float v : e) norm += double(v) * v;
        EXPECT_NEAR(norm, 1.0, 1e-3);
    }
    for (const auto& s : result.segments) {
        // The check must end the test when there is no speaker, because the next line reads
        // through the optional.
        ASSERT_TRUE(s.speaker_id.has_value());
        EXPECT_EQ(s.speaker_id->rfind("SPEAKER_", 0), 0u);
        // Frame numbers may be off by one through rounding: a start at 1.5 seconds is 37.5 frames,
        // rounded to 38, so 37 to 39 pass.
        EXPECT_LE(std::llabs(static_cast<long long>(s.start_frame) -
                             std::llround(s.start_time * 25)),
                  1);
        EXPECT_LE(s.start_frame, s.end_frame);
    }
    EXPECT_EQ(log.count_starting_with("[ASRX] Loading model..."), 1);
    EXPECT_EQ(log.count_starting_with("[ASRX] Completed! Total: " +
                                      std::to_string(result.segments.size()) + " segments"),
              1);
}

TEST(AsrxScript, TheFallbackScriptWorksOnItsOwn) {
    // A project root holding the fallback script and its modules but no custom script.
    TempDir root;
    fs::create_directories(root.path() / "scripts");
    fs::create_directory_symlink(script_root() / "venv", root.path() / "venv");
    // These must be all the project modules that the fallback script needs, so a new import in it
    // has to be added here. A custom script must not be copied, or the adapter would have no
    // reason to fall back.
    for (const char* name : {"asrx_processor.py", "quorvane_speakers.py", "quorvane_common.py"}) {
        fs::copy_file(script_root() / "scripts" / name, root.path() / "scripts" / name);
    }
    TempDir dir;
    LogCapture log;
    auto result = process_asrx(video("cuts.mp4"), output(dir, "asrx"), kUuid,
                               {.project_root = root.path()});
    // This line shows that the adapter took the fallback path; the result alone could not tell
    // which script made it.
    EXPECT_EQ(log.count_starting_with("[ASRX] Custom script not found, falling back to original"), 1);
    ASSERT_EQ(result.segments.size(), 1u);
    ASSERT_TRUE(result.embeddings.has_value());
    EXPECT_EQ(result.embeddings->at(0).size(), 192u);
}

TEST(StoryScript, GroupsSpeechAndShotsIntoParentChunks) {
    TempDir dir;
    // The directory is new and holds no cut or speech results, so the children counted below must
    // come out of this one call.
    auto result = process_story(video("cuts.mp4"), output(dir, "story"), kUuid, real_scripts());
    EXPECT_EQ(result.stats.cut_children, 3u);
    EXPECT_EQ(result.stats.asr_children, 1u);
    EXPECT_EQ(result.stats.total_child_chunks, result.child_chunks.size());
    EXPECT_EQ(result.stats.total_parent_chunks, result.parent_chunks.size());
    ASSERT_FALSE(result.parent_chunks.empty());
    // The sum over all parents must equal the number of children: a child listed twice makes it
    // too large and one left out makes it too small. The last loop checks the link from the other
    // side.
    std::size_t grouped = 0;
    for (const auto& p : result.parent_chunks) {
        EXPECT_FALSE(p.text_content.empty());
        EXPECT_LE(p.child_chunk_ids.size(), result.parent_chunk_size);
        grouped += p.child_chunk_ids.size();
    }
    EXPECT_EQ(grouped, result.child_chunks.size());
    for (const auto& c : result.child_chunks) {
        ASSERT_TRUE(c.parent_chunk_id.has_value()) << c.chunk_id;
    }
    EXPECT_TRUE(result.metadata.is_object());
}

TEST(CaptionScript, CaptionsTheSampledFrames) {
    TempDir dir;
    auto result = process_caption(video("face.mp4"), output(dir, "caption"), kUuid, real_scripts());
    EXPECT_EQ(result.video_path, video("face.mp4"));
    // 50 frames at 25 per second make 2 seconds, which is why each timestamp below must be under
    // 2.0.
    EXPECT_EQ(result.total_frames, 50u);
    // Ends the test on an empty list, since the first caption is read by index at the end.
    ASSERT_FALSE(result.captions.empty());
    EXPECT_EQ(result.summary.metadata_count, result.captions.size());
    EXPECT_GT(result.summary.avg_caption_length, 0.0);
    for (const auto& c : result.captions) {
        EXPECT_FALSE(c.caption.empty());
        EXPECT_LT(c.timestamp, 2.0);
    }
    // The search is for lower case, so a caption with only "Face" in it would not match.
    EXPECT_NE(result.captions[0].caption.find("face"), std::string::npos)
        << "the portrait's face is named: " << result.captions[0].caption;
}

}  // namespace
