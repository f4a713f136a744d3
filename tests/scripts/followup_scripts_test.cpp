// test-labels: scripts
//
// The scripts that the system runs with options only (face traces, identity registration,
// narratives, release packaging, graph, thumbnails), run as the system runs them, on the
// generated videos, with their effects read back from the files and tables they write.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/process/child.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace proc = quorvane::core::process;
using nlohmann::json;
using quorvane::testing::media_fixtures;
using quorvane::testing::script_root;
using quorvane::testing::TempDir;
using quorvane::testing::TestSchema;

namespace {

// Each test starts a Python script as a child process through run_script and judges it by its exit
// code, its output text and the JSON files or PostgreSQL rows it leaves. A test first lays down
// the input, often as {uuid}.{module}.json in a TempDir, and then tells the script by options and
// Env entries where to look. Scripts in one test hand data on through that directory or the
// database, so the order of the runs matters. The failure tests also check the wording of standard
// error, since a label and a single short line are part of what the scripts promise their caller.
struct Env {
    std::string name;
    std::string value;
};

// Runs scripts/<script> under the project interpreter with the given arguments and extra
// environment entries, the way the system's runner starts it.
proc::Result run_script(const std::string& script, const std::vector<std::string>& args,
                        const std::vector<Env>& env = {}) {
    auto root = script_root();
    proc::Command cmd;
    cmd.argv = {(root / "venv" / "bin" / "python").string(), (root / "scripts" / script).string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto e = proc::Environment::current();
    // Progress messages are not under test here.
    e.unset("REDIS_URL");
    // These entries go in after REDIS_URL is removed, so a test can bring it back, as the
    // cut_processor.py runs in the failure test do. Doing the two steps the other way round would
    // drop the entry.
    for (const auto& entry : env) e.set(entry.name, entry.value);
    cmd.env = e;
    // The limit holds for one run, so a test that starts several scripts can take several times as
    // long.
    cmd.timeout = std::chrono::minutes(3);
    return proc::run(cmd);
}

// A missing file does not end the test at the EXPECT. The text then stays empty and json::parse
// throws on it, so the test fails with the path already reported.
json read_json(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "missing " << path;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// Assertions build their message only when they fail, so passing runs never pay for this text.
std::string describe(const proc::Result& r) {
    return r.status_text() + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Writes the face result of face.mp4 as {uuid}.face.json into dir.
void make_face_result(const fs::path& dir, const std::string& uuid) {
    auto r = run_script("face_processor.py",
                        {(media_fixtures() / "face.mp4").string(),
                         (dir / (uuid + ".face.json")).string(), "--uuid", uuid});
    // ASSERT leaves only this helper, not the test that called it. After a failure here the test
    // goes on to its next line.
    ASSERT_TRUE(r.success()) << describe(r);
}

// The script runs three times on one video: a first store, a second run over existing rows, and a
// run after the video's row is gone. Each part builds on the rows left by the one before, so they
// cannot be reordered.
TEST(FaceTraceScript, StoresEveryFaceAsATracedRowAndWritesTheClusters) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    TempDir out;
    const std::string uuid = "0123456789abcdef0123456789abcdef";
    make_face_result(out.path(), uuid);
    auto face = read_json(out.path() / (uuid + ".face.json"));
    std::size_t faces = 0;
    // The faces are counted over all frames, because the script must store one row for each face
    // and not one for each frame. The check for more than zero keeps the later comparisons from
    // passing on two empty sets.
    for (const auto& f : face["frames"]) faces += f["faces"].size();
    ASSERT_GT(faces, 0u) << "the portrait video must show a face";

    const std::vector<Env> env = {{"DATABASE_URL", url},
                                  {"DATABASE_SCHEMA", schema.name()},
                                  {"QUORVANE_OUTPUT_DIR", out.path().string()}};
    // The script refuses a video without a row in videos, as the last part of this test shows, so
    // this row has to be there before the first run.
    schema.exec("INSERT INTO videos (file_uuid, file_path, file_name, duration) VALUES ('" + uuid +
                "', '/v/face.mp4', 'face.mp4', 3.0)");
    auto r = run_script("store_traced_faces.py", {"--file-uuid", uuid, "--uuid", uuid}, env);
    ASSERT_TRUE(r.success()) << describe(r);
    EXPECT_NE(r.out.find("TRACE_STORE_COMPLETE"), std::string::npos) << r.out;

    pqxx::connection conn(url);
    pqxx::work tx(conn);
    auto table = tx.quote_name(schema.name()) + ".face_detections";
    // The results are read by position: 0 is the face, 1 the frame, 2 the trace, 3 the vector
    // length and 4 the confidence. A new column belongs at the end, or the indexes below must move
    // with it. Reading a NULL as a number throws, so a row without a trace or a vector cannot
    // pass.
    auto rows = tx.exec("SELECT face_id, frame_number, trace_id, array_length(embedding, 1), "
                        "confidence FROM " + table + " WHERE file_uuid = " + tx.quote(uuid) +
                        " ORDER BY frame_number");
    ASSERT_EQ(rows.size(), faces);
    for (const auto& row : rows) {
        EXPECT_EQ(row[2].as<int>(), 1) << "one still face is one trace";
        EXPECT_EQ(row[3].as<int>(), 512) << "the identity matching needs 512-value vectors";
        EXPECT_GT(row[4].as<double>(), 0.0);
    }
    auto clustered = read_json(out.path() / (uuid + ".face_clustered.json"));
    ASSERT_EQ(clustered["frames"].size(), faces);
    // The person is compared as text: in JSON the number 1 does not equal the string "1". The
    // trace number in the table, by contrast, is read as an integer.
    EXPECT_EQ(clustered["frames"][0]["person_id"], "1");
    EXPECT_TRUE(clustered["frames"][0]["frame"].is_number_integer());

    // A second run replaces the rows but keeps the identity that a face was bound to, and the
    // trace binding of the video follows it (a stale one of another trace goes).
    std::string first_face = rows[0][0].as<std::string>();
    // Only one face gets an identity, so the second run can be seen to keep it on that face
    // without spreading it to the others.
    tx.exec("UPDATE " + table + " SET identity_id = 77 WHERE face_id = " + tx.quote(first_face));
    const auto bindings = tx.quote_name(schema.name()) + ".identity_bindings";
    // Trace 9 is not a trace of this video, whose faces are all in trace 1, so that binding must
    // give way. The speaker binding belongs to no file and must come through untouched.
    tx.exec("INSERT INTO " + bindings + " (identity_id, identity_type, identity_value, file_uuid) VALUES "
            "(77, 'trace', '9', " + tx.quote(uuid) + "), (77, 'speaker', 'S1', NULL)");
    // The script works over its own connection and would not see these changes before the commit.
    // It could also be left waiting for the lock on the updated face row.
    tx.commit();
    r = run_script("store_traced_faces.py", {"--file-uuid", uuid, "--uuid", uuid}, env);
    ASSERT_TRUE(r.success()) << describe(r);
    pqxx::work check(conn);
    // count(*) counts all rows, while count(identity_id) skips those with NULL. The expected
    // values, all faces, then 1, then 77, mean that the rows were replaced one for one and a
    // single face kept its identity.
    auto again = check.exec("SELECT count(*), count(identity_id), max(identity_id) FROM " + table +
                            " WHERE file_uuid = " + check.quote(uuid));
    EXPECT_EQ(again[0][0].as<std::size_t>(), faces);
    EXPECT_EQ(again[0][1].as<int>(), 1);
    EXPECT_EQ(again[0][2].as<int>(), 77);
    // Joining a NULL with || makes the whole text NULL, and string_agg would then leave the
    // speaker binding out unnoticed; COALESCE turns its empty file into "-". Sorting by type puts
    // "speaker" before "trace", which fixes the expected text.
    auto traced = check.exec("SELECT string_agg(identity_type || ' ' || identity_value || ' ' || "
                             "COALESCE(file_uuid, '-'), ',' ORDER BY identity_type) FROM " + bindings);
    EXPECT_EQ(traced[0][0].as<std::string>(), "speaker S1 -,trace 1 " + uuid);
    // A connection carries one open transaction at a time, so this one has to end before the next
    // opens on conn.
    check.commit();

    // A video that is no longer registered gets no rows: the script fails and changes nothing.
    schema.exec("DELETE FROM videos; UPDATE face_detections SET identity_id = 78");
    r = run_script("store_traced_faces.py", {"--file-uuid", uuid, "--uuid", uuid}, env);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("is not registered"), std::string::npos) << r.err;
    pqxx::work after(conn);
    auto kept = after.exec("SELECT count(*), min(identity_id) FROM " + table + " WHERE file_uuid = " + after.quote(uuid));
    EXPECT_EQ(kept[0][0].as<std::size_t>(), faces);
    EXPECT_EQ(kept[0][1].as<int>(), 78) << "the rows were rewritten";
}

// Nothing writes nofaces.face.json into the directory, and the test needs no database of its own.
TEST(FaceTraceScript, FailsWithoutAFaceResult) {
    TempDir out;
    auto r = run_script("store_traced_faces.py", {"--file-uuid", "nofaces", "--uuid", "nofaces"},
                        {{"QUORVANE_OUTPUT_DIR", out.path().string()}});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("TRACE_STORE_ERROR"), std::string::npos) << r.err;
}

TEST(IdentityRegistrationScript, WritesTheIdentityIntoTheGivenSchema) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    TempDir out;
    make_face_result(out.path(), "reg");
    auto face_json = (out.path() / "reg.face.json").string();
    // This script takes the schema as an option, while store_traced_faces.py reads it from
    // DATABASE_SCHEMA. Both take the database address from the environment.
    auto r = run_script("select_face_reference_vectors_v2.py",
                        {"--face-json", face_json, "--identity-name", "Grace Hopper",
                         "--register", "--schema", schema.name()},
                        {{"DATABASE_URL", url}});
    ASSERT_TRUE(r.success()) << describe(r);

    pqxx::connection conn(url);
    pqxx::work tx(conn);
    auto rows = tx.exec("SELECT uuid::text, reference_data, identity_type FROM " +
                        tx.quote_name(schema.name()) + ".identities WHERE name = 'Grace Hopper'");
    ASSERT_EQ(rows.size(), 1u);
    auto reference = json::parse(rows[0][1].as<std::string>());
    // Reading a key that is not there gives null, since [] on a non-const JSON object adds the
    // key. The type checks therefore fail for a missing key as well as for a wrong type.
    EXPECT_TRUE(reference["total_references"].is_number_integer());
    EXPECT_GT(reference["total_references"].get<int>(), 0);
    // The array check must come first: empty() is false for a plain number or string, so such a
    // value would pass the next line.
    ASSERT_TRUE(reference["angles_covered"].is_array());
    EXPECT_FALSE(reference["angles_covered"].empty());
    EXPECT_TRUE(reference["quality_avg"].is_number());
    EXPECT_EQ(rows[0][2].as<std::string>(), "people");
}

TEST(IdentityRegistrationScript, RefusesWhatItCannotRegister) {
    TempDir out;
    make_face_result(out.path(), "reg");
    auto face_json = (out.path() / "reg.face.json").string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before a script reads it.
    std::ofstream(out.path() / "empty.json") << R"({"frame_count": 0, "fps": 25, "frames": []})";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* reason;
    };
    // Each case has one thing wrong. The first uses a face file with real faces, so that only the
    // schema name can be refused, and the other two leave out --register, so they are about the
    // face file alone.
    const Case cases[] = {
        {"a schema name that is not an identifier",
         {"--face-json", face_json, "--identity-name", "x", "--register", "--schema",
          "public; DROP TABLE identities"},
         "invalid schema name"},
        {"a face file without faces",
         {"--face-json", (out.path() / "empty.json").string(), "--identity-name", "x"},
         "no face with an embedding"},
        {"a missing face file",
         {"--face-json", (out.path() / "missing.json").string(), "--identity-name", "x"},
         "cannot read the face file"},
    };
    for (const auto& c : cases) {
        auto r = run_script("select_face_reference_vectors_v2.py", c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << "\n" << r.err;
    }
}

// The number of lines of a script's standard error.
std::size_t line_count(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    // A last line without a newline still counts: "a\n" gives 1, "a\nb" gives 2 and empty text
    // gives 0. The empty check also keeps back() from being called on an empty string, which is
    // undefined.
    return n + (!text.empty() && text.back() != '\n');
}

TEST(ScriptFailures, GiveOneShortLineThatNamesNoConnectionSetting) {
    TempDir out;
    const std::string uuid = "faded00000000000000000000000beef";
    // One face with an embedding is enough here. It keeps the refusal of a file without faces,
    // tested above, from being the reason for the failure.
    std::ofstream(out.path() / (uuid + ".face.json"))
        << R"({"frames": [{"frame": 0, "timestamp": 0, "faces": [{"face_id": "f", "x": 1,)"
           R"( "y": 1, "width": 10, "height": 10, "confidence": 0.9, "embedding": [1, 0]}]}]})";
    const auto face_json = (out.path() / (uuid + ".face.json")).string();
    // All three connection strings carry this same text, so one search in each output stream
    // covers whichever of them a script was given.
    const std::string secret = "s3cr3t-pw";
    // Nothing listens on port 1 of the loopback address.
    const std::string url_dsn = "postgres://quorvane:" + secret + "@127.0.0.1:1/quorvane";
    // Here the password follows "password=", while in the URL form it stands between a colon and
    // an at sign. Hiding it in one form does not hide it in the other, so both are run.
    const std::string keyword_dsn = "host=127.0.0.1 port=1 dbname=quorvane password=" + secret;
    const std::string redis = "redis://:" + secret + "@127.0.0.1:1/0";
    auto bogus = out.path() / "not-a-video.mp4";
    std::ofstream(bogus) << "plain text";
    struct Case {
        const char* what;
        const char* script;
        std::vector<std::string> args;
        std::vector<Env> env;
        const char* label;
    };
    const Case cases[] = {
        {"face traces, unreachable store", "store_traced_faces.py", {"--file-uuid", uuid},
         {{"DATABASE_URL", url_dsn}, {"QUORVANE_OUTPUT_DIR", out.path().string()}},
         "TRACE_STORE_ERROR: "},
        {"registration, unreachable store (URL form)", "select_face_reference_vectors_v2.py",
         {"--face-json", face_json, "--identity-name", "x", "--register", "--schema", "public"},
         {{"DATABASE_URL", url_dsn}}, "IDENTITY_ERROR: "},
        {"registration, unreachable store (keyword form)", "select_face_reference_vectors_v2.py",
         {"--face-json", face_json, "--identity-name", "x", "--register", "--schema", "public"},
         {{"DATABASE_URL", keyword_dsn}}, "IDENTITY_ERROR: "},
        {"cuts of a file that is no video, unreachable Redis", "cut_processor.py",
         {bogus.string(), (out.path() / (uuid + ".cut.json")).string(), "--uuid", uuid},
         {{"REDIS_URL", redis}}, "CUT_ERROR: "},
    };
    for (const auto& c : cases) {
        auto r = run_script(c.script, c.args, c.env);
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << describe(r);
        EXPECT_EQ(r.err.find(secret), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << c.what << "\n" << r.out;
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // or npos. Together with the line count this means that the labelled line is all of
        // standard error.
        EXPECT_EQ(r.err.rfind(c.label, 0), 0u) << c.what << "\n" << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << c.what << "\n" << r.err;
    }

    // Progress messages are best effort: an unreachable Redis fails nothing and is not named.
    auto r = run_script("cut_processor.py",
                        {(media_fixtures() / "cuts.mp4").string(),
                         (out.path() / (uuid + ".cut.json")).string(), "--uuid", uuid},
                        {{"REDIS_URL", redis}});
    // Only the video differs from the last case above, so the exit code 1 there comes from the
    // file and not from Redis.
    EXPECT_TRUE(r.success()) << describe(r);
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

TEST(ScriptFailures, AStoreErrorIsReportedInOneLine) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // There is no TestSchema here, since the script is pointed at a schema that was not created.
    // The connection works and the error comes from the statement, unlike the unreachable stores
    // above.
    TempDir out;
    const std::string uuid = "faded00000000000000000000000cafe";
    std::ofstream(out.path() / (uuid + ".face.json"))
        << R"({"frames": [{"frame": 0, "timestamp": 0, "faces": [{"face_id": "f", "x": 1,)"
           R"( "y": 1, "width": 10, "height": 10, "confidence": 0.9, "embedding": [1, 0]}]}]})";
    // PostgreSQL's message about the missing table spans several lines (statement and caret).
    auto r = run_script("store_traced_faces.py", {"--file-uuid", uuid},
                        {{"DATABASE_URL", url},
                         {"DATABASE_SCHEMA", "qv_schema_that_does_not_exist"},
                         {"QUORVANE_OUTPUT_DIR", out.path().string()}});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err.rfind("TRACE_STORE_ERROR: ", 0), 0u) << r.err;
    // These words come from PostgreSQL, so the cause must still be readable after the message is
    // cut to one line.
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
}

TEST(NarrativeAndPackagingScripts, WorkFromTheResultFilesOfOneVideo) {
    TempDir out;
    const std::string uuid = "feedfacefeedfacefeedfacefeedface";
    auto video = (media_fixtures() / "cuts.mp4").string();
    // The module name becomes part of the file name, and the later scripts find these results from
    // the UUID and the output directory alone. A changed name here would leave them without input.
    for (auto [script, module] : {std::pair{"cut_processor.py", "cut"},
                                  std::pair{"asr_processor.py", "asr"},
                                  std::pair{"asrx_processor.py", "asrx"}}) {
        auto r = run_script(script, {video, (out.path() / (uuid + "." + module + ".json")).string(),
                                     "--uuid", uuid});
        ASSERT_TRUE(r.success()) << script << "\n" << describe(r);
    }
    const std::vector<Env> env = {{"QUORVANE_OUTPUT_DIR", out.path().string()}};

    auto r = run_script("parent_chunk_5w1h.py",
                        {"--file-uuid", uuid, "--max-scenes", "300", "--uuid", uuid}, env);
    ASSERT_TRUE(r.success()) << describe(r);
    auto narratives = read_json(out.path() / (uuid + ".narratives.json"));
    ASSERT_TRUE(narratives.is_array());
    ASSERT_EQ(narratives.size(), 3u) << "one narrative per shot";
    for (const auto& n : narratives) EXPECT_TRUE(n.is_string());

    // The same output file is written again with a limit below the three shots, so two entries
    // show both that the limit works and that the earlier file was replaced.
    r = run_script("parent_chunk_5w1h.py",
                   {"--file-uuid", uuid, "--max-scenes", "2", "--uuid", uuid}, env);
    ASSERT_TRUE(r.success()) << describe(r);
    EXPECT_EQ(read_json(out.path() / (uuid + ".narratives.json")).size(), 2u);

    r = run_script("release_pack.py", {"--phase", "1", "--file-uuid", uuid}, env);
    ASSERT_TRUE(r.success()) << describe(r);
    EXPECT_NE(r.out.find("RELEASE_P1_COMPLETE"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out.path() / uuid / (uuid + ".asrx.json")))
        << "the identity agent looks for the speakers in the video's own directory";
    auto manifest = read_json(out.path() / uuid / "release_phase1.json");
    // By now the directory holds four results for this UUID: cut, asr, asrx and narratives. The
    // graph is built after the packing and so is not counted; moving that step up could change the
    // number.
    EXPECT_EQ(manifest["files"].size(), 4u);

    r = run_script("tkg_builder.py", {"--file-uuid", uuid, "--uuid", uuid}, env);
    ASSERT_TRUE(r.success()) << describe(r);
    auto graph = read_json(out.path() / (uuid + ".tkg.json"));
    EXPECT_FALSE(graph["nodes"].empty());

    // A file UUID that would lead out of the output directory is refused.
    r = run_script("release_pack.py", {"--phase", "2", "--file-uuid", "../" + uuid}, env);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
}

TEST(ThumbnailScript, WritesTheNumberedSetAndAnswersWithJson) {
    TempDir out;
    auto dir = (out.path() / "thumbnails").string();
    auto r = run_script("thumbnail_extractor.py",
                        {(media_fixtures() / "cuts.mp4").string(), "abc", "-o", dir, "-c", "3"});
    ASSERT_TRUE(r.success()) << describe(r);
    // All of standard output is parsed, so a single progress line printed there would make this
    // throw.
    auto answer = json::parse(r.out);
    EXPECT_EQ(answer["uuid"], "abc");
    EXPECT_EQ(answer["count"], 3);
    ASSERT_EQ(answer["files"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The fixed "thumb_00" gives three digits only for one-digit numbers: 2 becomes
        // thumb_002.jpg. A test with more than ten pictures would need real padding.
        auto expected = fs::path(dir) / "abc" / ("thumb_00" + std::to_string(i) + ".jpg");
        EXPECT_EQ(answer["files"][i], expected.string());
        EXPECT_GT(fs::file_size(expected), 0u);
    }

    // The second argument becomes a directory under the output path, so ".." would lead to its
    // parent. The refusal must leave standard output empty, as callers read that as the JSON
    // answer.
    r = run_script("thumbnail_extractor.py",
                   {(media_fixtures() / "cuts.mp4").string(), "..", "-o", dir, "-c", "1"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
