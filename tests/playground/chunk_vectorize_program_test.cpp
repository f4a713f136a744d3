// test-labels: workbench
// The built workbench program end to end on a test schema: a 25 s clip registered, its result
// files put into the output directory, `chunk` run twice and `vectorize` run against the
// embedding and Qdrant stand-ins, as an operator would.
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/process/child.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace process = quorvane::core::process;
namespace testing_ = quorvane::testing;
using namespace std::chrono_literals;

namespace {

// A default Outcome holds -1, so one that no run has filled cannot pass for exit code 0.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Three speech segments, two scenes, one frame of each visual module, two speakers.
const char* const kResults[][2] = {
    {"asr.json", R"({"language": "en", "language_probability": 0.9, "segments": [
        {"start": 0.5, "end": 2.0, "text": "good morning"},
        {"start": 3.0, "end": 5.0, "text": "the weather is fine"},
        {"start": 12.0, "end": 14.0, "text": "see you later"}]})"},
    {"cut.json", R"({"frame_count": 625, "fps": 25.0, "scenes": [
        {"scene_number": 1, "start_frame": 0, "end_frame": 300, "start_time": 0.0, "end_time": 12.0},
        {"scene_number": 2, "start_frame": 300, "end_frame": 625, "start_time": 12.0, "end_time": 25.0}]})"},
    {"asrx.json", R"({"language": "en", "segments": [
        {"start_time": 0.0, "end_time": 6.0, "start_frame": 0, "end_frame": 150, "text": "", "speaker_id": "SPEAKER_00"},
        {"start_time": 11.0, "end_time": 15.0, "start_frame": 275, "end_frame": 375, "text": "", "speaker_id": "SPEAKER_01"}]})"},
    {"yolo.json", R"({"frame_count": 1, "fps": 25.0, "frames": [{"frame": 25, "timestamp": 1.0, "objects": [
        {"class_name": "person", "class_id": 0, "x": 1, "y": 2, "width": 30, "height": 40, "confidence": 0.9}]}]})"},
    {"ocr.json", R"({"frame_count": 1, "fps": 25.0, "frames": [{"frame": 50, "timestamp": 2.0, "texts": [
        {"text": "OPEN", "x": 0, "y": 0, "width": 20, "height": 8, "confidence": 0.8}]}]})"},
    {"face.json", R"({"frame_count": 1, "fps": 25.0, "frames": [{"frame": 25, "timestamp": 1.0, "faces": [
        {"face_id": "f1", "x": 3, "y": 4, "width": 10, "height": 10, "confidence": 0.7}]}]})"},
    {"pose.json", R"({"frame_count": 1, "fps": 25.0, "frames": [{"frame": 75, "timestamp": 3.0, "persons": [
        {"keypoints": [{"name": "nose", "x": 5, "y": 6, "confidence": 0.5}], "bbox": {"x": 1, "y": 1, "width": 9, "height": 9}}]}]})"},
};

class ChunkVectorizeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        schema_ = std::make_unique<testing_::TestSchema>();
        // Made here because the tests write result files with std::ofstream, which does not create
        // missing directories.
        fs::create_directories(output_dir());
        collection_ = testing_::unique_name("workbench");
        start_qdrant({});
    }

    fs::path output_dir() const { return dir_.path() / "output"; }

    // Also called in mid-test to swap the server for one with other options. The reset() ends the
    // old server first; the assignment alone would start the new one while the old one still ran.
    // program() asks for the URL on each call, so later runs reach the new server.
    void start_qdrant(std::vector<std::string> args) {
        qdrant_.reset();
        qdrant_ = std::make_unique<testing_::StandinServer>(
            testing_::source_dir() / "tests/standins/qdrant/qdrant_standin.py", std::move(args));
    }

    // Starts from the current environment, so things like PATH stay, and then overrides what would
    // lead to real services. The arguments go straight into argv with no shell between, so they
    // need no quoting.
    Outcome program(const std::vector<std::string>& args) const {
        auto env = process::Environment::current();
        env.set("DATABASE_URL", schema_->url());
        env.set("DATABASE_SCHEMA", schema_->name());
        env.set("QUORVANE_OUTPUT_DIR", output_dir().string());
        env.set("QUORVANE_EMBED_URL", llm_.url());
        env.set("QDRANT_URL", qdrant_->url());
        env.set("QDRANT_COLLECTION", collection_);
        // A key set in the developer's own environment would otherwise be inherited by the child.
        env.unset("QDRANT_API_KEY");
        env.set("NO_COLOR", "1");
        process::Command command;
        command.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground"};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.env = env;
        command.working_dir = dir_.path();
        command.timeout = 120s;
        auto result = process::run(command);
        // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that
        // returns a value; the caller still gets the output to print.
        EXPECT_FALSE(result.timed_out);
        return {result.exit_code, result.out, result.err};
    }

    // Gives the first column of the first row, so the statement must yield a row. It opens the
    // store anew on each call and thus sees what the finished program has committed.
    std::string scalar(const std::string& statement) const {
        auto pool = quorvane::core::db::PostgresDb::open(schema_->url(), schema_->name());
        auto f = quorvane::core::db::exec(pool->pool(), statement).at(0)[0];
        // SQL NULL becomes the text "NULL", and any other value is copied into the returned string
        // before the result goes away.
        return f.is_null() ? "NULL" : f.c_str();
    }

    // Joins the three counts so that one comparison covers them all: "8|3|8" is 8 pre_chunks, 3
    // frames and 8 chunks.
    std::string row_counts() const {
        return scalar("SELECT concat_ws('|', (SELECT count(*) FROM pre_chunks), (SELECT count(*) FROM frames), "
                      "(SELECT count(*) FROM chunk))");
    }

    // Matches whole lines only. The line feed put in front lets the first line of the text match
    // too; a last line without its line feed does not.
    static bool has_line(const std::string& text, const std::string& line) {
        return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
    }

    std::unique_ptr<testing_::TestSchema> schema_;
    testing_::TempDir dir_;
    testing_::StandinServer llm_{testing_::source_dir() / "tests/standins/llm/llm_standin.py"};
    std::unique_ptr<testing_::StandinServer> qdrant_;
    std::string collection_;
};

TEST_F(ChunkVectorizeProgram, RegisteredClipIsChunkedTwiceAndVectorized) {
    const fs::path clip = dir_.path() / "clip.mp4";
    // 25 frames a second for 25 seconds gives 625 frames, the frame_count and last end_frame in
    // the cut.json above.
    auto made = process::run({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=size=64x48:rate=25:duration=25", "-c:v", "mpeg4",
                                       "-pix_fmt", "yuv420p", clip.string()},
                              .timeout = 120s});
    ASSERT_TRUE(made.success()) << made.err;

    const Outcome registered = program({"register", clip.string()});
    ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(registered.out, m, std::regex("\nUUID: ([0-9a-f]{32})\n"))) << registered.out;
    const std::string uuid = m[1];
    // The names need the UUID, so this can only follow `register`. Each temporary stream closes at
    // the end of its statement, which puts the text on disk before `chunk` reads it.
    for (const auto& [type, text] : kResults) std::ofstream(output_dir() / (uuid + "." + type)) << text;

    const Outcome first = program({"chunk", uuid});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The 3 asr and 2 cut entries are the segments and scenes of kResults, and with 3 time entries
    // they make 8. Four visual files give only 3 frames because yolo and face both name frame 25.
    // Speech at 0.5 to 5 s lies within SPEAKER_00's turn and 12 to 14 s within SPEAKER_01's, hence
    // 3/3.
    for (const char* line : {"Stored pre_chunks: 3 asr + 2 cut + 3 time", "Stored 3 frames",
                             "  ASRX merge: 3/3 sentence chunks matched to speakers", "✓ Chunk stage completed!",
                             "  - chunks: 8 (sentence + cut + time_based)"}) {
        EXPECT_TRUE(has_line(first.out, line)) << line << " in\n" << first.out;
    }
    const std::string counts = row_counts();
    EXPECT_EQ(counts, "8|3|8");

    // The same input again must replace or keep the rows, not add to them: plain inserts would
    // turn 8|3|8 into 16|6|16.
    const Outcome second = program({"chunk", uuid});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(has_line(second.out, "Stored pre_chunks: 3 asr + 2 cut + 3 time")) << second.out;
    EXPECT_TRUE(has_line(second.out, "✓ Chunk stage completed!")) << second.out;
    EXPECT_EQ(row_counts(), counts);

    const Outcome vectorized = program({"vectorize", uuid});
    EXPECT_EQ(vectorized.status, 0) << vectorized.out << vectorized.err;
    EXPECT_TRUE(has_line(vectorized.out, "✓ Vectorize stage completed for " + uuid + "! (3 vectors stored)"))
        << vectorized.out;
    // The third text, "see you later", has 13 characters, and its chunk id is 2 because the ids
    // count from 0. Progress goes to standard error, the closing line to standard output.
    EXPECT_NE(vectorized.err.find("Embedding chunk 3/3: 2 (text len: 13)...\n"), std::string::npos) << vectorized.err;
    // Needs no WHERE, as the schema holds just the one video. concat_ws skips NULLs, so an unset
    // flag would shorten the string and fail the comparison.
    EXPECT_EQ(scalar("SELECT concat_ws(',', psql_chunk, pvector_chunk, qvector_chunk) FROM videos"), "t,t,t");

    const Outcome all = program({"vectorize", "all"});
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("Error: vectorize all is not supported; give a video UUID\n"), std::string::npos) << all.err;
}

// Fills the store directly instead of running `register` and `chunk`, so neither ffmpeg nor result
// files are needed and the one chunk's upsert is what fails.
TEST_F(ChunkVectorizeProgram, VectorizingWithNothingStoredEndsWithStatusOne) {
    const std::string uuid = "0123456789abcdef0123456789abcdef";
    {
        auto store = quorvane::core::db::PostgresDb::open(schema_->url(), schema_->name());
        quorvane::core::db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/a.mp4";
        v.file_name = "a.mp4";
        v.duration = 10.0;
        v.fps = 25.0;
        store->register_video(v);
        namespace chunk = quorvane::core::chunk;
        store->store_chunk(chunk::Chunk::from_seconds(1, uuid, "0", chunk::ChunkType::sentence, chunk::ChunkRule::rule1,
                                                      {{"text", "some words"}}, 0.0, 1.0, 25.0));
    }
    // The pattern ends in $, so only a PUT to a path ending in /points gets status 500; creating
    // the collection, a PUT to a shorter path, still works.
    start_qdrant({"--fail", "PUT", ".*/points$", "500"});
    const Outcome run = program({"vectorize", uuid});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, "✗ Vectorize stage failed for " + uuid + "! (0 vectors stored)")) << run.out;
    EXPECT_NE(run.err.find("upsert_vector error for 0: "), std::string::npos) << run.err;
    // The failure is reported as the stage's result, not through the general "Error: " line that
    // `vectorize all` ends with.
    EXPECT_EQ(run.err.find("\nError: "), std::string::npos) << run.err;
}

}  // namespace
