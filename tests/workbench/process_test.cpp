// The process command on the local PostgreSQL with fake module adapters (no analysis script
// runs) and a private redis-server for its listener. CI has no terminal, so every run here is
// one without the screen.
// test-labels: workbench

#include "workbench/process.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/storage/uuid.hpp"
#include "registration/register.hpp"
#include "support/redis_server.hpp"
#include "support/store_fixture.hpp"
#include "support/test_env.hpp"
#include "ui/progress/screen.hpp"

namespace core = quorvane::core;
namespace db = quorvane::core::db;
namespace fs = std::filesystem;
namespace commands = quorvane::workbench;
namespace progress = quorvane::ui::progress;
namespace proc = quorvane::core::processor;
using namespace std::chrono_literals;

namespace {

// Exactly 32 bytes with no slash, so a run given this value takes it as the UUID itself and not as
// a path whose UUID has to be computed.
constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

// Binary mode keeps the bytes as they are on disk, which the exact comparisons below need. A file
// that cannot be opened gives an empty string and no error, so a missing result shows up as a text
// mismatch.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// function returns. The parent directory has to exist: otherwise nothing is written and nothing is
// reported, which is why tests that seed a file before a run create output() first.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
    std::string out;
    std::string err;
    int status = 0;
};

// Gives process_command a complete environment through env_: its store, output directory, screen,
// listener address and module adapters. A test swaps single entries of env_ before it calls run(),
// then compares the printed text, the files under output(), the fs_json flag, the recorded calls_
// and the progress rows kept in state_.
class ProcessCommand : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, not from this
        // one. Without this check the lines below would go on to use a store that may never have
        // been set up.
        if (IsSkipped() || HasFatalFailure()) return;
        dir_ = std::make_unique<quorvane::testing::TempDir>();
        redis_ = std::make_unique<quorvane::testing::PrivateRedis>();
        // The fakes never open this path. They only compare it with what the command hands them,
        // so it has to match the literal in called().
        add_video(kUuid, "clip.mp4", "/videos/clip.mp4");

        // Opens a separate store on the fixture's schema at each call, so the command sees the
        // rows written through store_ without sharing that object.
        env_.open_store = [this] { return db::PostgresDb::open(schema_->url(), schema_->name()); };
        // Backups lie beside the output directory and not inside it. Removing output() between
        // cases therefore leaves them alone, and a test can list them without meeting result
        // files.
        env_.make_output_dir = [this] {
            return core::storage::OutputDir(output(), dir_->path() / "backups", true);
        };
        // The state is saved before create() throws. With the two lines swapped, state_ would stay
        // null and the tests could not look at the progress rows after a run. A second run in the
        // same test replaces it.
        env_.make_screen = [this](std::shared_ptr<progress::SharedState> state) {
            state_ = state;
            return progress::ProgressUi::create(state);  // no terminal here: throws
        };
        env_.listener.redis_url = redis_->url();
        // Comes last in the setup, so a test body that assigns an adapter of its own replaces the
        // fake and leaves the others in place.
        fake_all();
    }

    fs::path output() const { return dir_->path() / "output"; }
    // The type includes the extension, as in "asr.json", unlike the bare module name that called()
    // takes.
    fs::path result(const std::string& type) const { return output() / (std::string(kUuid) + "." + type); }

    // The registration time matters only to a test that looks a video up by path, where that time
    // is part of the UUID. Other tests leave it unset.
    void add_video(const std::string& uuid, const std::string& name, const std::string& path,
                   std::optional<std::string> registration_time = std::nullopt) {
        db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_name = name;
        v.file_path = path;
        v.registration_time = std::move(registration_time);
        store_->register_video(v);
    }

    // Every adapter records its call and returns a small result without writing a file.
    void fake_all() {
        auto& a = env_.adapters;
        a.asr = [this](const std::string& video, const std::string& out, const std::optional<std::string>& uuid,
                       const proc::AdapterOptions&) {
            called("asr", video, out, uuid);
            proc::AsrResult r;
            r.language = "en";
            // Two segments are what produce "ASR saved: 2 segments" and the row message "2
            // segments" in the first test.
            r.segments = {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}};
            return r;
        };
        a.cut = [this](const std::string& video, const std::string& out, const std::optional<std::string>& uuid,
                       const proc::AdapterOptions&) {
            called("cut", video, out, uuid);
            proc::CutResult r;
            // One scene gives "1 scenes": the noun in the count does not change for a single item.
            r.scenes.resize(1);
            return r;
        };
        // From here on the fakes return default results, so a test that needs counts from one of
        // these modules replaces that adapter.
        a.asrx = [this](auto& v, auto& o, auto& u, auto&) { called("asrx", v, o, u); return proc::AsrxResult{}; };
        a.yolo = [this](auto& v, auto& o, auto& u, auto&) { called("yolo", v, o, u); return proc::YoloResult{}; };
        a.ocr = [this](auto& v, auto& o, auto& u, auto&) { called("ocr", v, o, u); return proc::OcrResult{}; };
        a.face = [this](auto& v, auto& o, auto& u, auto&) { called("face", v, o, u); return proc::FaceResult{}; };
        a.pose = [this](auto& v, auto& o, auto& u, auto&) { called("pose", v, o, u); return proc::PoseResult{}; };
        a.story = [this](auto& v, auto& o, auto& u, auto&) { called("story", v, o, u); return proc::StoryResult{}; };
        a.caption = [this](auto& v, auto& o, auto& u, auto&) { called("caption", v, o, u); return proc::CaptionResult{}; };
    }

    // The module name has to be the lower-case one used in file names, because the expected output
    // path is built from it: "asr" gives <output>/<uuid>.asr.json. The checks do not stop the run,
    // so one wrong argument still leaves the full list of calls to compare.
    void called(const std::string& module, const std::string& video, const std::string& out,
                const std::optional<std::string>& uuid) {
        calls_.push_back(module);
        EXPECT_EQ(video, "/videos/clip.mp4");
        EXPECT_EQ(out, (output() / (std::string(kUuid) + "." + module + ".json")).string());
        EXPECT_EQ(uuid, std::optional<std::string>(kUuid));
    }

    // Goes through exit_status_of, so an exception from process_command comes back as a nonzero
    // status with its "Error: ..." line in err, and the test can check both.
    Outcome run(commands::ProcessRequest request) {
        std::ostringstream out, err;
        // The status is computed ahead of the return statement because a braced list is evaluated
        // left to right: placed inside it, the command would run only after both still empty
        // streams had been read.
        const int status = commands::exit_status_of(
            err, [&] { commands::process_command(request, out, err, env_); });
        return {out.str(), err.str(), status};
    }

    // PostgreSQL writes a boolean as text "t" or "f", hence the letters the tests compare with.
    std::string fs_json() const { return scalar("SELECT fs_json FROM videos WHERE file_uuid = '" + std::string(kUuid) + "'"); }

    // Takes a flat list of pairs, a label followed by a file type: {"ASR", "asr.json"} gives one
    // line "  - ASR JSON: <output>/<uuid>.asr.json". An empty list gives the completion line
    // alone, which is what a run without any result prints.
    std::string summary(const std::vector<std::string>& labels_and_types) const {
        std::string text = "\n✓ Process stage completed!\n";
        for (std::size_t i = 0; i + 1 < labels_and_types.size(); i += 2) {
            text += "  - " + labels_and_types[i] + " JSON: " + result(labels_and_types[i + 1]).string() + "\n";
        }
        return text;
    }

    // The directory and the server are declared ahead of env_, whose functions refer to them
    // through this, so they are destroyed after it.
    std::unique_ptr<quorvane::testing::TempDir> dir_;
    std::unique_ptr<quorvane::testing::PrivateRedis> redis_;
    commands::ProcessEnvironment env_;
    // Null until a run has called make_screen.
    std::shared_ptr<progress::SharedState> state_;
    std::vector<std::string> calls_;
};

// Compares the whole of the standard output, so a reordered, added or lost line fails here first.
// Most other tests look only for the part they are about.
TEST_F(ProcessCommand, RunsTheListedModulesAndPrintsEachStepAndTheSummary) {
    const Outcome r = run({kUuid, std::vector<std::string>{"asr", "cut"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("Processing: ") + kUuid + "\n"
                     "  force: false, resume: false\n"
                     "  Modules: ASR, CUT\n"
                     "  Mode: SMART (skip complete, resume partial)\n"
                     "Output directory: \"" + output().string() + "\"\n"
                     "\nASR: ⚙️ Processing...\n"
                     "  ✓ ASR saved: 2 segments\n"
                     "\nCUT: ⚙️ Processing...\n"
                     "  ✓ CUT saved: 1 scenes\n" +
                     summary({"ASR", "asr.json", "CUT", "cut.json"}));
    EXPECT_EQ(calls_, (std::vector<std::string>{"asr", "cut"}));
    EXPECT_EQ(fs_json(), "t");

    // The typed result, two spaces per level, members in declaration order.
    EXPECT_EQ(read_text(result("asr.json")),
              "{\n  \"language\": \"en\",\n  \"language_probability\": null,\n  \"segments\": [\n"
              "    {\n      \"start\": 0.0,\n      \"end\": 1.0,\n      \"text\": \"a\"\n    },\n"
              "    {\n      \"start\": 1.0,\n      \"end\": 2.0,\n      \"text\": \"b\"\n    }\n  ]\n}");

    // Rows completed with their counts; the run is over.
    ASSERT_TRUE(state_);
    // ASRX was not in the list, so its row has to stay Pending. That shows the run touches only
    // the rows of the modules it was asked for.
    state_->with([](progress::ProgressState& s) {
        EXPECT_EQ(s.get_processor(progress::ProcessorType::ASR).status, progress::ProcessorStatus::Completed);
        EXPECT_EQ(s.get_processor(progress::ProcessorType::ASR).message, "2 segments");
        EXPECT_EQ(s.get_processor(progress::ProcessorType::CUT).message, "1 scenes");
        EXPECT_EQ(s.get_processor(progress::ProcessorType::ASRX).status, progress::ProcessorStatus::Pending);
        EXPECT_FALSE(s.running);
    });
}

TEST_F(ProcessCommand, ModuleListsAreMatchedWhateverTheCaseAndUnknownNamesWarned) {
    // The echo is the line that repeats the module list, and paths holds label and type pairs in
    // the form summary() takes.
    struct Case {
        std::vector<std::string> modules;
        std::string echo;
        std::string warnings;
        std::vector<std::string> calls;
        std::vector<std::string> paths;
        std::string fs_json;
    };
    // A repeated name is echoed twice but runs once and gets one summary line. A list with only
    // unknown names still succeeds: it warns, runs nothing and leaves the flag at "f". The empty
    // name is warned about like any other unknown one, and each warning repeats the name as it was
    // given.
    const Case cases[] = {
        {{"xyz"}, "  Modules: \n", "Unknown module: xyz\n", {}, {}, "f"},
        {{"ASR", "Face"}, "  Modules: ASR, Face\n", "", {"asr", "face"},
         {"ASR", "asr.json", "Face", "face.json"}, "t"},
        {{"asr", "asr"}, "  Modules: ASR, ASR\n", "", {"asr"}, {"ASR", "asr.json"}, "t"},
        // CUT runs after ASR's turn: the flag follows once the file is there.
        {{"Cut", "", "İ"}, "  Modules: CUT\n", "Unknown module: \nUnknown module: İ\n", {"cut"},
         {"CUT", "cut.json"}, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.echo);
        // The fixture is set up once for the whole loop, so each case has to clear what the last
        // one left. A remaining asr.json would make the next ASR run skip as complete, and a flag
        // left true would hide a case that should end with "f".
        calls_.clear();
        fs::remove_all(output());
        sql("UPDATE videos SET fs_json = false");
        const Outcome r = run({kUuid, c.modules});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warnings);
        // The echo is searched together with the end of the line before it and the start of the
        // one after it, so an extra module or an extra line cannot slip through.
        EXPECT_NE(r.out.find("\n  force: false, resume: false\n" + c.echo + "  Mode: "), std::string::npos) << r.out;
        EXPECT_EQ(calls_, c.calls);
        // Stops the test when the output is shorter than the summary. The subtraction below is
        // unsigned and would wrap, and substr would then throw.
        ASSERT_GE(r.out.size(), summary(c.paths).size());
        EXPECT_EQ(r.out.substr(r.out.size() - summary(c.paths).size()), summary(c.paths)) << r.out;
        EXPECT_EQ(fs_json(), c.fs_json);
    }
}

TEST_F(ProcessCommand, CloudModulesRunNothingAndForceStillRemovesTheirFile) {
    fs::create_directories(output());
    // With a file already there, YOLO reports the forced reprocessing, while ASR, which has none,
    // reports the cloud run. Both end at the same notice and call no adapter.
    write_text(result("yolo.json"), R"({"frame_count": 3, "fps": 25.0, "frames": []})");
    const Outcome r = run({kUuid, std::vector<std::string>{"yolo", "asr"},
                           std::vector<std::string>{"yolo", "ASR", "nope"}, /*force=*/true});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Unknown cloud module: nope\n");
    // The echo keeps the order of the request, YOLO before ASR, but the steps checked next come
    // out ASR first: modules run in a fixed order whatever the list says.
    EXPECT_NE(r.out.find("  Cloud: YOLO, ASR\n  Mode: FORCE (reprocess all)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nASR: ☁️ Running via cloud...\n"
                         "  [Cloud processing not implemented yet - run locally]\n"
                         "\nYOLO: ⟳ Force reprocessing from scratch...\n"
                         "  [Cloud processing not implemented yet - run locally]\n"
                         "\n✓ Process stage completed!\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(fs::exists(result("yolo.json")));
    EXPECT_FALSE(fs::exists(result("asr.json")));
    // After ASR's turn the YOLO file was still there.
    EXPECT_EQ(fs_json(), "t");
}

TEST_F(ProcessCommand, AnIncompleteFileIsSkippedAfterTheFourWarnings) {
    fs::create_directories(output());
    // Progress numbers in place of the segment list mark this file as incomplete: 30 of 120 is the
    // 25.0% in the warning. The CUT file below has a real, if empty, scene list and causes no
    // warning.
    write_text(result("asr.json"), R"({"segments": {"current": 30, "total": 120}})");
    write_text(result("cut.json"), R"({"scenes": []})");
    const Outcome r = run({kUuid, std::vector<std::string>{"asr", "cut"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "\n⚠️  Found incomplete JSON file: " + result("asr.json").string() + "\n"
                     "    Progress: 30/120 (25.0%)\n"
                     "    Use --resume to continue from checkpoint\n"
                     "    Use --force to reprocess from scratch\n");
    EXPECT_NE(r.out.find("\nASR: ✓ Already complete, skipping\n\nCUT: ✓ Already complete, skipping\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(fs_json(), "t") << "result files of the video exist";

    // --resume runs over the file and leaves it where it is for the adapter.
    std::string seen;
    env_.adapters.asr = [&](const std::string&, const std::string& out, const std::optional<std::string>&,
                            const proc::AdapterOptions&) {
        // Read while the adapter runs, because the command saves the returned result to the same
        // path afterwards and the checkpoint is gone by then.
        seen = read_text(out);
        return proc::AsrResult{};
    };
    // The last two arguments are force off and resume on, and no module is sent to the cloud.
    const Outcome resumed = run({kUuid, std::vector<std::string>{"asr"}, std::nullopt, false, true});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("\nASR: ↻ Resuming from checkpoint...\n  ✓ ASR saved: 0 segments\n"),
              std::string::npos)
        << resumed.out;
    EXPECT_EQ(seen, R"({"segments": {"current": 30, "total": 120}})");
}

TEST_F(ProcessCommand, ARunnerFailureEndsTheRunWithItsErrorAndNoSummary) {
    // The return type has to be spelled out: a body that only throws would be deduced as returning
    // void, which does not fit the adapter's signature.
    env_.adapters.yolo = [this](auto&, auto&, auto&, auto&) -> proc::YoloResult {
        calls_.push_back("yolo");
        throw quorvane::Error("Failed to parse YOLO output");
    };
    // Leaving the module list out runs the default set, while an empty list, as used further down,
    // runs nothing. The calls checked below show the start of that default order, cut short at
    // YOLO.
    const Outcome r = run({kUuid});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to parse YOLO output\n");
    EXPECT_EQ(calls_, (std::vector<std::string>{"asr", "cut", "asrx", "yolo"}));
    EXPECT_EQ(r.out.find("Process stage completed"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nYOLO: ⚙️ Processing...\n")) << r.out;
    EXPECT_FALSE(fs::exists(result("yolo.json")));
    // The row is left as it was when the adapter threw. It is not turned into Completed on the way
    // out.
    state_->with([](progress::ProgressState& s) {
        EXPECT_EQ(s.get_processor(progress::ProcessorType::YOLO).status, progress::ProcessorStatus::Running);
    });
}

TEST_F(ProcessCommand, TheRewriteKeepsTheScriptsExtraMembersAndIsBackedUp) {
    env_.adapters.asrx = [this](auto&, const std::string& out, auto&, auto&) {
        calls_.push_back("asrx");
        // As the script wrote it: speaker embeddings the typed result does not write back.
        write_text(out, "{\"segments\": [], \"embeddings\": [[0.5, 1e-3]], \"language\": \"de\",\n"
                        " \"note\": {\"by\": \"caf\xc3\xa9\", \"n\": [1, {}]}}");
        proc::AsrxResult r;
        r.language = "de\xff";  // invalid UTF-8 in a typed member is replaced
        r.segments.push_back({0.5, 1.5, 12, 37, "hallo", "SPEAKER_00"});
        r.embeddings = std::vector<std::vector<float>>{{0.5f, 0.001f}};
        return r;
    };
    const Outcome r = run({kUuid, std::vector<std::string>{"asrx"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  ✓ ASRX saved: 1 segments\n"), std::string::npos) << r.out;

    const std::string text = read_text(result("asrx.json"));
    // Language and segments come from the typed result, although the script's file has its own
    // values for both. Embeddings and note are not in the typed text, so they are appended after
    // it in the script's order, and 1e-3 comes out as 0.001 because the values are parsed and
    // printed again.
    EXPECT_EQ(text,
              "{\n  \"language\": \"de\xef\xbf\xbd\",\n  \"segments\": [\n    {\n"
              "      \"start_time\": 0.5,\n      \"end_time\": 1.5,\n      \"start_frame\": 12,\n"
              "      \"end_frame\": 37,\n      \"text\": \"hallo\",\n      \"speaker_id\": \"SPEAKER_00\"\n"
              "    }\n  ],\n"
              "  \"embeddings\": [\n    [\n      0.5,\n      0.001\n    ]\n  ],\n"
              "  \"note\": {\n    \"by\": \"caf\xc3\xa9\",\n    \"n\": [\n      1,\n      {}\n    ]\n  }\n}");
    // What the next reader sees: the embeddings again.
    const auto back = core::json::from_string<proc::AsrxResult>(text);
    ASSERT_TRUE(back.embeddings.has_value());
    EXPECT_EQ(back.embeddings->at(0).size(), 2u);

    // The backup holds the rewritten file.
    std::vector<fs::path> backups;
    // A .sha256 file can lie next to a backup, so those are left out of the count.
    for (const auto& e : fs::directory_iterator(dir_->path() / "backups")) {
        if (e.path().extension() != ".sha256") backups.push_back(e.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text(backups[0]), text);
}

TEST_F(ProcessCommand, StoryCountsAreReportedParentsFirstAndTheRunStaysRunningToTheEnd) {
    env_.adapters.story = [this](auto&, auto&, auto&, auto&) {
        calls_.push_back("story");
        proc::StoryResult r;
        r.stats.total_parent_chunks = 3;
        r.stats.total_child_chunks = 14;
        return r;
    };
    bool running_at_caption = false;
    // Caption is the last of the three modules, so the flag is sampled at the latest point where
    // the run still has work to do. By then make_screen has already filled state_.
    env_.adapters.caption = [&](auto&, auto&, auto&, auto&) {
        running_at_caption = state_->with([](progress::ProgressState& s) { return s.running; });
        return proc::CaptionResult{};
    };
    const Outcome r = run({kUuid, std::vector<std::string>{"pose", "story", "caption"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  ✓ Story saved: 3 parent chunks, 14 child chunks\n"), std::string::npos) << r.out;
    EXPECT_TRUE(running_at_caption) << "the footer must not say Ready while Caption runs";
    state_->with([](progress::ProgressState& s) {
        EXPECT_EQ(s.get_processor(progress::ProcessorType::Story).message, "3 parents, 14 children");
        EXPECT_FALSE(s.running);
    });
}

TEST_F(ProcessCommand, AStopRequestKillsTheRunningModuleAndEndsTheRun) {
    // Atomic because the adapter sets it while wait_for_stop reads it. The adapter blocks until
    // the kill switch fires, so the two have to run on different threads for the test to end at
    // all.
    std::atomic<bool> asr_started{false};
    env_.adapters.asr = [&](auto&, auto&, auto&, const proc::AdapterOptions& options) -> proc::AsrResult {
        asr_started = true;
        // As the script runner does: the call ends once the kill switch fires.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!options.kill_switch->fired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // An ordinary error, as a killed script would give. The command still has to end with
        // Interrupted, because the stop request is the reason for the failure.
        throw quorvane::Error("asr_processor.py was killed");
    };
    // Answers false until the adapter has started, so the stop always arrives while ASR is
    // running. Sleeping at most 20 ms per call, however long the timeout, keeps the reaction short
    // without spinning.
    env_.wait_for_stop = [&](std::chrono::milliseconds timeout) {
        std::this_thread::sleep_for(std::min(timeout, 20ms));
        return asr_started.load();  // Ctrl+C once the script runs
    };
    std::ostringstream out, err;
    // Called directly and not through run(), so the exception itself can be checked and not the
    // status made from it.
    EXPECT_THROW(commands::process_command({kUuid}, out, err, env_), commands::Interrupted);
    // This ASR adapter does not record itself, so any entry here would come from a later module
    // that ran after the stop.
    EXPECT_TRUE(calls_.empty()) << "nothing after ASR";
    EXPECT_EQ(out.str().find("Process stage completed"), std::string::npos);
}

TEST_F(ProcessCommand, ThePathOfARegisteredFileFindsItsVideo) {
    // A file registered earlier under its name: its registration time enters the UUID.
    const auto instant = quorvane::registration::registration_instant_now();
    const std::string time = quorvane::registration::registration_time_text(instant);
    const std::string target = "videos/other.mp4";
    // The UUID is computed from the machine's MAC address, the registration time, the path as
    // typed and the file name. The command has to arrive at the same value from the same relative
    // path, so the target must be identical in both places.
    const std::string uuid = core::storage::compute_birth_uuid(core::storage::get_mac_address(), time,
                                                               target, "other.mp4");
    // The stored path differs from the target on purpose: the video is found without the two being
    // equal.
    add_video(uuid, "other.mp4", "/videos/clip.mp4", time);

    // The empty module list runs nothing, so only the lookup is tested.
    Outcome r = run({target, std::vector<std::string>{}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Processing: videos/other.mp4\n"), 0u) << r.out;

    // Never registered under its name: the current time enters the UUID, which nothing has.
    r = run({"videos/never.mp4", std::vector<std::string>{}});
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, since the UUID in the message depends on the current time.
    EXPECT_EQ(r.err.rfind("Error: Video not found: ", 0), 0u) << r.err;

    // 32 bytes without "/" are the UUID itself.
    r = run({"clip-name-of-32-characters.mp4xx", std::vector<std::string>{}});
    EXPECT_EQ(r.err, "Error: Video not found: clip-name-of-32-characters.mp4xx\n");
}

// The arguments are the typed text, the names of the typed members and the text the script wrote.
TEST(MergeResultText, AppendsOnlyTheMembersTheTypedTextLacks) {
    struct Case {
        std::string script;
        std::string expected;
    };
    const std::string typed = "{\n  \"a\": 1\n}";
    // Script text that is empty, unreadable or not an object leaves the typed text as it is. In
    // the longer object case "a" keeps the typed 1 and not the script's 5, then "z" and "b" follow
    // in the script's order, not sorted. The last case shows an invalid byte replaced by U+FFFD.
    const Case cases[] = {
        {"", typed},
        {"not json", typed},
        {"[1, 2]", typed},
        {R"({"a": 5})", typed},
        {R"({"z": [], "a": 5, "b": "x"})", "{\n  \"a\": 1,\n  \"z\": [],\n  \"b\": \"x\"\n}"},
        {"{\"b\": \"\xff\"}", "{\n  \"a\": 1,\n  \"b\": \"\xef\xbf\xbd\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::merge_result_text(typed, {"a"}, c.script), c.expected) << c.script;
    }
    // An empty typed object has no member before the first appended one, so no comma may be
    // written ahead of it.
    EXPECT_EQ(commands::merge_result_text("{}", {}, R"({"b": 2})"), "{\n  \"b\": 2\n}");
}

}  // namespace
