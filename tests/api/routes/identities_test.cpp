// The identity list, the registration through the registration script and the face
// candidates, against the local PostgreSQL, served by the in-process test server.
// test-labels: identity
#include "api/routes/identities.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/readers.hpp"
#include "core/db/sql.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/test_env.hpp"

namespace db = quorvane::core::db;
namespace fs = std::filesystem;
namespace http = quorvane::api::http;
namespace ids = quorvane::api::routes::identities;
using nlohmann::ordered_json;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::Headers;
using quorvane::testing::HttpReply;
using quorvane::testing::keys_of;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::TestServer;
using quorvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* kVideoA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kVideoB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The routes on a test schema: per-request stores open on it, and the real key layer checks a
// key made for the test. The registration runs through /test/identity with fixed settings: the
// interpreter is a recording shell script (tmp/bin/python) that logs its arguments and standard
// input, then acts as tmp/mode says: "" exits 0, "fail" fails with a known standard error, "real"
// runs the real interpreter.
class Identities : public ApiRoutesFixture {
protected:
    bool request_stores_on_schema() const override { return true; }
    TestServer::Options server_options() override {
        TestServer::Options options;
        // The handler gets settings_ through the captured fixture at the time of each request, so
        // the values set in before_serving are the ones it runs with. They have to be in place
        // before the first registration is posted.
        options.extra_protected = {http::post("/test/identity", [this](http::RequestContext& ctx) {
            return ids::register_identity(ctx.state(), http::read_body<ids::CreateIdentityRequest>(ctx), settings_);
        })};
        return options;
    }

    void before_serving() override {
        // The path is made canonical because the tests compare the path handed to the script
        // letter by letter with one built from this root. If the temporary directory were itself
        // reached through a link, the resolved path would differ and those comparisons would fail.
        const fs::path root = fs::canonical(tmp_.path());
        fs::create_directories(root / "bin");
        fs::create_directories(root / "output" / "sub");
        // The values go in by position: the interpreter, the scripts directory, then the output
        // directory that face files must lie under.
        settings_ = {root / "bin" / "python", quorvane::testing::source_dir() / "scripts", root / "output"};
        log_ = root / "argv.log";
        mode_ = root / "mode";
        // Each run truncates the log, so it holds the latest run alone. $$ stays the shell's own
        // process id inside the command substitution, so the link read is that of the shell's
        // standard input. Without a mode file, cat prints nothing, no case matches and the script
        // exits 0. In "real" mode exec replaces the shell, so the exit status and output are those
        // of the real interpreter.
        write_file(settings_.python,
                   "#!/bin/sh\n"
                   "{ echo \"stdin=$(readlink /proc/$$/fd/0)\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '" +
                       log_.string() +
                       "'\n"
                       "case \"$(cat '" +
                       mode_.string() +
                       "' 2>/dev/null)\" in\n"
                       "  fail) echo 'ignored output'; printf 'first line\\nbad byte \\377 here\\n' >&2; exit 1 ;;\n"
                       "  real) exec /usr/bin/python3 \"$@\" ;;\n"
                       "esac\n"
                       "exit 0\n");
        // Writing the file does not make it executable, and it is started directly as a program,
        // so it needs the owner's execute bit.
        fs::permissions(settings_.python, fs::perms::owner_all);
        key_ = {{"X-API-Key", store_user_key()}};
    }

    HttpReply get(const std::string& target) const { return server_->request("GET", target, key_); }
    // A failed status is recorded with EXPECT and answered with a null value, because ASSERT
    // cannot be used in a function that returns something. Parsing is skipped, since an error body
    // is plain text and would throw.
    ordered_json get_json(const std::string& target) const {
        auto reply = get(target);
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        if (reply.status != 200) return {};
        return ordered_json::parse(reply.body);
    }
    HttpReply register_with(const ordered_json& body) const {
        return server_->post_json("/test/identity", body.dump(), key_);
    }

    // The recorded arguments (after the interpreter), or nullopt when the script did not run.
    std::optional<std::vector<std::string>> recorded_args() const {
        // The existence of the log is the sign that the interpreter was started. A test that wants
        // to observe a second run on its own has to remove the log first, or it may see the
        // arguments of the earlier one.
        if (!fs::exists(log_)) return std::nullopt;
        std::vector<std::string> args;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) {
            // The prefix keeps the stdin line out and lets an empty argument through as an empty
            // string, because "arg=" alone still matches and leaves nothing after its four
            // characters.
            if (line.rfind("arg=", 0) == 0) args.push_back(line.substr(4));
        }
        return args;
    }
    // This relies on the shell script writing the stdin line before the first argument.
    std::string recorded_stdin() const {
        std::istringstream in(read_file(log_));
        std::string line;
        std::getline(in, line);
        return line;
    }

    std::string script() const { return (settings_.scripts_dir / ids::kRegistrationScript).string(); }
    fs::path output() const { return settings_.output_dir; }

    void add_face(const std::string& video, const std::string& face_id, double confidence,
                  std::optional<std::int32_t> identity = std::nullopt) const {
        // Frame 7 and the box 1, 2, 30, 40 are fixed because the candidates test expects exactly
        // these in its reply text. With no identity given, NULL is stored, which leaves the face
        // unassigned and so a candidate.
        run("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, x, y, width, height, "
            "identity_id) VALUES ($1, $2, 7, $3, 1, 2, 30, 40, $4)",
            db::Params().add(face_id).add(video).add(confidence).add(identity));
    }

    TempDir tmp_;
    ids::IdentitySettings settings_;
    fs::path log_, mode_;
    Headers key_;
};

TEST_F(Identities, EveryRouteNeedsAKey) {
    const std::pair<std::string, std::string> kRoutes[] = {
        {"GET", "/api/v1/identities"}, {"POST", "/api/v1/identity"}, {"GET", "/api/v1/faces/candidates"}};
    for (const auto& [method, path] : kRoutes) {
        SCOPED_TRACE(method + " " + path);
        // The POST carries no body, yet the answer is expected to be 401, so a missing key has to
        // be noticed before the body is judged.
        EXPECT_EQ(server_->request(method, path).status, 401u);
        EXPECT_EQ(server_->request(method, path, {{"X-API-Key", "wrong"}}).status, 401u);
    }
    // The same list route answers 200 with the stored key, which shows that the refusals above
    // come from the key and not from the route.
    EXPECT_EQ(get("/api/v1/identities").status, 200u);
}

// ---- identity list ----

TEST_F(Identities, ListPagesNewestIdFirstWithTheWholeCount) {
    auto empty = get("/api/v1/identities");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_EQ(empty.body, R"({"identities":[],"count":0,"page":1,"page_size":20})");

    // The ids are kept in insertion order, so ids[0] belongs to "a" and ids[2] to "c", while the
    // list is expected the other way round.
    std::vector<std::int32_t> ids;
    for (const char* name : {"a", "b", "c"}) {
        ids.push_back(db::row::int32(run("INSERT INTO identities (name, metadata) VALUES ($1, '{\"n\": 1}') "
                                         "RETURNING id",
                                         db::Params().add(name))[0],
                                     "id"));
    }
    // A NULL column has to come back as a JSON null, not as a left-out member or an empty object.
    run("UPDATE identities SET metadata = NULL WHERE name = 'b'");

    auto all = get_json("/api/v1/identities");
    EXPECT_EQ(keys_of(all), (std::vector<std::string>{"identities", "count", "page", "page_size"}));
    EXPECT_EQ(all["count"], 3);
    ASSERT_EQ(all["identities"].size(), 3u);
    EXPECT_EQ(all["identities"][0].dump(), ordered_json({{"id", ids[2]}, {"name", "c"}, {"metadata", {{"n", 1}}}}).dump());
    EXPECT_EQ(all["identities"][1].dump(), ordered_json({{"id", ids[1]}, {"name", "b"}, {"metadata", nullptr}}).dump());

    struct Case {
        std::string query;
        unsigned status;
        std::vector<std::int32_t> ids;
        std::string text;  // the start of the body on failure
    };
    // Page 2 of size 2 skips (2 - 1) x 2 = 2 rows, "c" and "b", and leaves "a". Page 0 gives (0 -
    // 1) x 20 = -20 with the default size, which the database refuses, but with size 0 the product
    // is 0 and the query passes. In the last large case, (2^64 - 2) x 3 would wrap to -6 in signed
    // 64-bit terms, yet an empty page is expected.
    const Case kCases[] = {
        {"page=2&page_size=2", 200, {ids[0]}, ""},
        {"page_size=0", 200, {}, ""},
        {"page=0&page_size=0", 200, {}, ""},
        // (page - 1) x 4 is 2^64 here, which wrapped round to the first page.
        {"page=4611686018427387905&page_size=4", 200, {}, ""},
        {"page=18446744073709551615&page_size=3", 200, {}, ""},
        {"page=0", 500, {}, "Query error: "},
        {"page=x", 400, {}, "Failed to deserialize query string: invalid value for field `page`"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto reply = get("/api/v1/identities?" + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) {
            EXPECT_THAT(reply.body, StartsWith(c.text));
            continue;
        }
        auto body = ordered_json::parse(reply.body);
        // The count covers the whole table, so it stays 3 even for pages that hold no rows.
        EXPECT_EQ(body["count"], 3);
        std::vector<std::int32_t> got;
        for (const auto& i : body["identities"]) got.push_back(i["id"]);
        EXPECT_EQ(got, c.ids);
    }
    EXPECT_THAT(get("/api/v1/identities?page=0").body, HasSubstr("OFFSET must not be negative"));
}

// ---- registration ----

TEST_F(Identities, RegistrationRunsTheScriptWithTheResolvedPathAndTheDefaultSchema) {
    write_file(output() / "face.json", "{}");
    // The path goes down into sub and back up, so it names output/face.json by a detour, and the
    // script must receive the direct form. Without a schema the request falls back to "dev", whose
    // content this test does not set up, so it checks the recorded run and prints the reply just
    // as a hint on failure.
    auto reply = register_with({{"face_json_path", (output() / "sub" / ".." / "face.json").string()},
                                {"identity_name", "Ann Lee"}});
    ASSERT_TRUE(recorded_args()) << reply.body;
    EXPECT_EQ(*recorded_args(), (std::vector<std::string>{script(), "--face-json", (output() / "face.json").string(),
                                                          "--identity-name", "Ann Lee", "--register", "--schema",
                                                          "dev"}));
    // The script must not inherit the server's standard input, from which it could read or on
    // which it could wait.
    EXPECT_EQ(recorded_stdin(), "stdin=/dev/null");

    // A schema given is passed on; the script wrote nothing there, so no details come back.
    fs::remove(log_);
    // A name that begins with a dash must still arrive as the value of --identity-name. The
    // recording script exits 0 without inserting a row, so the registration counts as successful
    // while the details are null.
    auto own = register_with({{"face_json_path", (output() / "face.json").string()},
                              {"identity_name", "-dash name"},
                              {"schema", schema_->name()}});
    EXPECT_EQ(own.status, 200u) << own.body;
    EXPECT_EQ(own.body, R"({"success":true,"message":"Identity '-dash name' registered, but details not found",)"
                        R"("identity_uuid":null,"identity_name":"-dash name","total_vectors":null,)"
                        R"("angle_coverage":null,"quality_avg":null})");
    ASSERT_TRUE(recorded_args());
    // The arguments are script, --face-json, path, --identity-name, name, --register, --schema,
    // schema, which puts the name at index 4 and the schema last.
    EXPECT_EQ(recorded_args()->back(), schema_->name());
    EXPECT_EQ(recorded_args()->at(4), "-dash name");
}

TEST_F(Identities, FaceFileOutsideTheOutputDirectoryOrABadSchemaNeverRunsTheScript) {
    TempDir outside;
    write_file(outside.path() / "face.json", "{}");
    // This file is valid, so in the schema cases below the path passes and the schema is the one
    // thing left to refuse.
    write_file(output() / "face.json", "{}");
    // Both links lie under the output directory by name but lead out of it, one as the file itself
    // and one as a directory on the way. A comparison of the path text without resolving links
    // would accept them.
    fs::create_symlink(outside.path() / "face.json", output() / "out_link.json");
    fs::create_symlink(outside.path(), output() / "out_dir");
    const std::string kPathRefusal = "face_json_path must be a file under the output directory";
    struct Case {
        std::string path;
        std::optional<std::string> schema;
        std::string body;
    };
    // The second case climbs from output past the test root and comes down by the outside
    // directory's last name, which reaches it when both temporary directories share a parent.
    // Missing files, directories, relative paths and the empty path get the same text as outside
    // files, so the reply does not tell these cases apart. The schema cases cover a separator, a
    // quote, a leading digit and the empty name.
    const Case kCases[] = {
        {(outside.path() / "face.json").string(), std::nullopt, kPathRefusal},
        {(output() / ".." / ".." / fs::path(outside.path()).filename() / "face.json").string(), std::nullopt,
         kPathRefusal},
        {(output() / "out_link.json").string(), std::nullopt, kPathRefusal},
        {(output() / "out_dir" / "face.json").string(), std::nullopt, kPathRefusal},
        {(output() / "missing.json").string(), std::nullopt, kPathRefusal},
        {output().string(), std::nullopt, kPathRefusal},
        {(output() / "sub").string(), std::nullopt, kPathRefusal},
        {"face.json", std::nullopt, kPathRefusal},
        {"", std::nullopt, kPathRefusal},
        {(output() / "face.json").string(), "dev;x", "Invalid schema name: dev;x"},
        {(output() / "face.json").string(), "", "Invalid schema name: "},
        {(output() / "face.json").string(), "dev\"x", "Invalid schema name: dev\"x"},
        {(output() / "face.json").string(), "1dev", "Invalid schema name: 1dev"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path + " / " + c.schema.value_or("(none)"));
        ordered_json body = {{"face_json_path", c.path}, {"identity_name", "x"}};
        // The member is added just when the case has one. An empty schema is therefore sent as an
        // empty string and refused, unlike a left-out schema, which falls back to the default.
        if (c.schema) body["schema"] = *c.schema;
        auto reply = register_with(body);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.body, c.body);
        // No earlier step of this test runs the script, so the log must still be absent after
        // every case. It is also not removed between cases, so one wrong run would make the later
        // cases fail too.
        EXPECT_FALSE(recorded_args());
    }

    // A link that stays inside is followed, and the script gets where it leads.
    fs::create_symlink(output() / "face.json", output() / "sub" / "in_link.json");
    register_with({{"face_json_path", (output() / "sub" / "in_link.json").string()}, {"identity_name", "x"}});
    ASSERT_TRUE(recorded_args());
    EXPECT_EQ(recorded_args()->at(2), (output() / "face.json").string());
}

TEST_F(Identities, ScriptFailuresAnswerTheirWholeStandardError) {
    write_file(output() / "face.json", "{}");
    const ordered_json body = {{"face_json_path", (output() / "face.json").string()}, {"identity_name", "x"}};

    write_file(mode_, "fail");
    auto failed = register_with(body);
    EXPECT_EQ(failed.status, 500u);
    // The text printed on standard output must not appear. The byte 0xFF (octal 377) cannot occur
    // in UTF-8 and becomes the replacement character U+FFFD, which is EF BF BD, while both lines
    // and the final newline are kept.
    EXPECT_EQ(failed.body, "Script failed: first line\nbad byte \xEF\xBF\xBD here\n");

    // With the interpreter gone the launch itself fails, which has its own message. This step
    // comes last because the failure above needs the script to be there.
    fs::remove(settings_.python);
    auto missing = register_with(body);
    EXPECT_EQ(missing.status, 500u);
    EXPECT_THAT(missing.body, StartsWith("Failed to execute script: "));
    // The size check asks for some reason after the prefix without fixing the system's wording.
    EXPECT_GT(missing.body.size(), std::string("Failed to execute script: ").size());
}

TEST_F(Identities, ReadBackTakesTheNewestRowOfTheNameInTheRequestedSchema) {
    write_file(output() / "face.json", "{}");
    // Bob's row is newer than both of Ann's, so a lookup that took the newest row of the table
    // without regard to the name would answer Ann's request with Bob.
    run("INSERT INTO identities (name, reference_data, created_at) VALUES "
        "('Ann', '{\"total_references\": 2, \"angles_covered\": [\"left\"], \"quality_avg\": 0.5}', "
        "'2024-01-01'), "
        "('Ann', '{\"total_references\": 4, \"angles_covered\": [\"frontal\", \"up\"], \"quality_avg\": 0.75}', "
        "'2024-02-01'), "
        "('Bob', '{}', '2024-03-01')");
    // The database generates the uuid, so it is read back here to complete the expected reply. The
    // recording script inserts nothing, so this stays Ann's newest row.
    const auto newest = db::row::text(
        run("SELECT uuid::text AS uuid FROM identities WHERE name = 'Ann' ORDER BY created_at DESC LIMIT 1")[0],
        "uuid");
    struct Case {
        std::string name;
        std::string body;
    };
    const Case kCases[] = {
        {"Ann", R"({"success":true,"message":"Successfully registered identity 'Ann' with 4 reference vectors",)"
                R"("identity_uuid":")" + newest + R"(","identity_name":"Ann","total_vectors":4,)"
                R"("angle_coverage":["frontal","up"],"quality_avg":0.75})"},
        // Missing reference values are null, and the count in the message 0.
        {"Bob", R"({"success":true,"message":"Successfully registered identity 'Bob' with 0 reference vectors",)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto reply = register_with(
            {{"face_json_path", (output() / "face.json").string()}, {"identity_name", c.name}, {"schema", schema_->name()}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_THAT(reply.body, StartsWith(c.body));
    }
    // Registering Bob again changes no row, because the script just records. The reply is parsed
    // this time to check the members that come after his generated uuid, which the prefix above
    // stops short of.
    auto bob = ordered_json::parse(
        register_with({{"face_json_path", (output() / "face.json").string()}, {"identity_name", "Bob"},
                       {"schema", schema_->name()}})
            .body);
    for (const char* key : {"total_vectors", "angle_coverage", "quality_avg"}) EXPECT_TRUE(bob[key].is_null()) << key;

    // A reference count that is present but not a number is an error, unlike an absent one, which
    // is answered as null.
    run("UPDATE identities SET reference_data = '{\"total_references\": \"many\"}' WHERE name = 'Bob'");
    auto wrong = register_with(
        {{"face_json_path", (output() / "face.json").string()}, {"identity_name", "Bob"}, {"schema", schema_->name()}});
    EXPECT_EQ(wrong.status, 500u);
    EXPECT_THAT(wrong.body, StartsWith("Query error: "));
}

TEST_F(Identities, RealRegistrationAnswersTheRowTheScriptWrote) {
    write_file(mode_, "real");
    // In f1 the third landmark has x = 20, midway between 10 and 30, which is expected to count as
    // "frontal". In f2 it has x = 29, close to the second point, and counts as "right". f3 has
    // neither embedding nor landmarks, so 2 reference vectors remain.
    const ordered_json faces = {
        {"frames",
         {{{"frame", 3},
           {"faces",
            {{{"face_id", "f1"}, {"confidence", 0.9}, {"width", 40}, {"height", 40},
              {"embedding", {1.0, 0.0, 0.0}}, {"landmarks", {{10, 10}, {30, 10}, {20, 20}}}},
             {{"face_id", "f2"}, {"confidence", 0.7}, {"width", 30}, {"height", 30},
              {"embedding", {0.0, 1.0, 0.0}}, {"landmarks", {{10, 10}, {30, 10}, {29, 20}}}},
             {{"face_id", "f3"}, {"confidence", 0.8}, {"width", 20}, {"height", 20}}}}}}}};
    write_file(output() / "faces.json", faces.dump());

    auto reply = register_with({{"face_json_path", (output() / "faces.json").string()},
                                {"identity_name", "Real Person"},
                                {"schema", schema_->name()}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto body = ordered_json::parse(reply.body);
    const auto row = run("SELECT uuid::text AS uuid FROM identities WHERE name = 'Real Person'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(body["identity_uuid"], db::row::text(row[0], "uuid"));
    EXPECT_EQ(body["message"], "Successfully registered identity 'Real Person' with 2 reference vectors");
    EXPECT_EQ(body["total_vectors"], 2);
    EXPECT_EQ(body["angle_coverage"], ordered_json({"frontal", "right"}));
    // The mean of 0.9 and 0.7 is 0.8. Including f3, whose confidence is also 0.8, would give the
    // same mean, so it is the count of 2 above that shows f3 was left out.
    EXPECT_DOUBLE_EQ(body["quality_avg"].get<double>(), 0.8);
}

// ---- face candidates ----

TEST_F(Identities, CandidatesAreUnassignedFacesAboveTheThresholdHighestFirst) {
    // The face that belongs to this identity gets the highest confidence, 0.99, so it would head
    // the list if assigned faces were not filtered out.
    const auto owner = db::row::int32(run("INSERT INTO identities (name) VALUES ('o') RETURNING id")[0], "id");
    add_face(kVideoA, "a-high", 0.95);
    add_face(kVideoA, "a-edge", 0.9);
    add_face(kVideoA, "a-low", 0.4);
    add_face(kVideoB, "b-mid", 0.6);
    add_face(kVideoA, "a-owned", 0.99, owner);
    // This row sets neither face id nor box. Its confidence of 0.92 places it between a-high and
    // a-edge, which is why it is looked up at index 1 below.
    run("INSERT INTO face_detections (file_uuid, frame_number, confidence) VALUES ($1, 9, 0.92)",
        db::Params().add(kVideoB));

    auto all = get_json("/api/v1/faces/candidates");
    EXPECT_EQ(keys_of(all), (std::vector<std::string>{"candidates", "total", "page", "page_size"}));
    // Five faces are unassigned, and the default threshold drops the one at 0.4 but keeps the one
    // at 0.6.
    EXPECT_EQ(all["total"], 4);
    EXPECT_EQ(all["page"], 1);
    EXPECT_EQ(all["page_size"], 15);
    ASSERT_EQ(all["candidates"].size(), 4u);
    const auto id_of = [&](const char* face) {
        return db::row::int32(run("SELECT id FROM face_detections WHERE face_id = $1", db::Params().add(face))[0], "id");
    };
    auto reply = get("/api/v1/faces/candidates?page_size=1");
    EXPECT_EQ(reply.body, R"({"candidates":[{"id":)" + std::to_string(id_of("a-high")) +
                              R"(,"face_id":"a-high","file_uuid":")" + kVideoA +
                              R"(","frame_number":7,"confidence":0.95,"bbox":{"x":1,"y":2,"width":30,"height":40},)"
                              R"("attributes":null}],"total":4,"page":1,"page_size":1})");
    // A detection without a face id or box still has the bbox object, its members null.
    const auto& boxless = all["candidates"][1];
    EXPECT_TRUE(boxless["face_id"].is_null());
    EXPECT_EQ(boxless["bbox"].dump(), R"({"x":null,"y":null,"width":null,"height":null})");

    struct Case {
        std::string query;
        std::int64_t total;
        std::vector<std::string> faces;  // "" for the one without a face id
    };
    // In single precision 0.9 is about 0.89999998, so comparing it with a double 0.9 would lose
    // a-edge. The file id in capitals must find the rows stored in small letters. Page 2 of size 3
    // skips three of the four faces and leaves b-mid. The limit parameter has no effect, so all
    // four come back.
    const Case kCases[] = {
        {"min_confidence=0.9", 3, {"a-high", "", "a-edge"}},  // a stored 0.9 is not below 0.9
        {"min_confidence=0.9&file_uuid=" + std::string(kVideoA), 2, {"a-high", "a-edge"}},
        {"file_uuid=" + std::string(kVideoB), 2, {"", "b-mid"}},
        {"file_uuid=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB&min_confidence=0.7", 1, {""}},
        {"min_confidence=0", 5, {"a-high", "", "a-edge", "b-mid", "a-low"}},
        {"page=2&page_size=3", 4, {"b-mid"}},
        {"page_size=0", 4, {}},
        {"limit=1", 4, {"a-high", "", "a-edge", "b-mid"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto body = get_json("/api/v1/faces/candidates?" + c.query);
        EXPECT_EQ(body["total"], c.total);
        std::vector<std::string> faces;
        for (const auto& f : body["candidates"]) faces.push_back(f["face_id"].is_null() ? "" : f["face_id"]);
        EXPECT_EQ(faces, c.faces);
    }

    // With the default size of 15 the offset would be (0 - 1) x 15 = -15, which fails in the
    // query. The unreadable threshold further down is refused as a bad request instead.
    auto page0 = get("/api/v1/faces/candidates?page=0");
    EXPECT_EQ(page0.status, 500u);
    EXPECT_THAT(page0.body, StartsWith("Query error: "));
    EXPECT_EQ(get("/api/v1/faces/candidates?min_confidence=high").status, 400u);
}

TEST_F(Identities, CandidatePageIsCappedAtAHundred) {
    // The confidences run from 0.501 to 0.630, so all 130 rows pass the default threshold and the
    // cap alone limits the page.
    run("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence) "
        "SELECT 'f' || n, $1, n, 0.5 + n / 1000.0 FROM generate_series(1, 130) AS n",
        db::Params().add(kVideoA));
    struct Case {
        std::string query;
        std::size_t rows;
        std::uint64_t page_size;
    };
    // The cap applies before the offset is worked out: page 2 of a requested 500 skips (2 - 1) x
    // 100 = 100 rows and returns the remaining 30. With the uncapped size it would skip 500 and
    // return none.
    const Case kCases[] = {{"page_size=500", 100, 100}, {"page_size=100", 100, 100}, {"page_size=99", 99, 99},
                           {"page=2&page_size=500", 30, 100}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto body = get_json("/api/v1/faces/candidates?" + c.query);
        EXPECT_EQ(body["candidates"].size(), c.rows);
        EXPECT_EQ(body["page_size"], c.page_size);
        EXPECT_EQ(body["total"], 130);
    }
    // Shortest single-precision form of the stored value.
    EXPECT_EQ(get_json("/api/v1/faces/candidates?page_size=1")["candidates"][0]["confidence"].dump(), "0.63");
}

}  // namespace
