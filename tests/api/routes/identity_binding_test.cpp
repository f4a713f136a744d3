// Binding, unbinding and merging against the local PostgreSQL, served by the in-process test
// server behind the real key layer.
// test-labels: identity
#include "api/routes/identity_binding.hpp"

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/five_w1h/agent.hpp"
#include "core/db/sql.hpp"
#include "support/api_routes_fixture.hpp"

namespace db = quorvane::core::db;
using nlohmann::ordered_json;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::Headers;
using quorvane::testing::HttpReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The two videos let the same face id or trace number exist twice, so a test can tell a change
// meant for one video from one that also reached the other.
constexpr const char* kVideo = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kOtherVideo = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Well formed, so the database reads it as a UUID, but no test inserts it. It therefore leads to a
// 404, whereas text such as "not-a-uuid" leads to a 500 from the cast.
constexpr const char* kUnknownUuid = "0123abcd-ef45-6789-abcd-ef0123456789";

// Tests seed rows by SQL, act through HTTP requests, then read the tables back by SQL. A reply
// that claims success is thus checked against what was really stored.
class IdentityBinding : public ApiRoutesFixture {
protected:
    bool request_stores_on_schema() const override { return true; }

    void SetUp() override {
        ApiRoutesFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before a key is stored.
        if (IsSkipped() || HasFatalFailure()) return;
        key_ = {{"X-API-Key", store_user_key()}, {"Content-Type", "application/json"}};
    }

    struct Identity {
        std::int32_t id;
        std::string uuid;
    };
    // Returns both handles of the new row: the tests use the numeric id in SQL and the uuid in
    // request paths and bodies. Passing nullopt stores a NULL metadata, while the default gives
    // the merge tests a member whose survival they can check.
    Identity add_identity(const std::string& name, const std::optional<std::string>& metadata = "{\"k\": 1}") const {
        auto r = run("INSERT INTO identities (name, metadata) VALUES ($1, $2::jsonb) RETURNING id, uuid::text AS uuid",
                     db::Params().add(name).add(metadata));
        return {db::row::int32(r[0], "id"), db::row::text(r[0], "uuid")};
    }

    // An absent identity or trace is stored as NULL. Each face lies on frame 1 and gets an
    // identity_confidence of 0.5 even without an identity, which lets a test see whether binding
    // rewrites that column.
    void add_face(const std::string& video, const std::string& face_id, std::optional<std::int32_t> identity,
                  std::optional<std::int32_t> trace = std::nullopt) const {
        run("INSERT INTO face_detections (face_id, file_uuid, frame_number, confidence, identity_id, "
            "identity_confidence, trace_id) VALUES ($1, $2, 1, 0.9, $3, 0.5, $4)",
            db::Params().add(face_id).add(video).add(identity).add(trace));
    }

    // The trace bindings as "name video trace", sorted.
    std::vector<std::string> trace_bindings() const {
        std::vector<std::string> out;
        // In SQL, joining text with a NULL gives NULL, so the COALESCE keeps a binding without a
        // video visible as "none". A row reads like "Ann aaaa... 7", and sorting on that text
        // makes the result comparable with a fixed list.
        for (const auto& r : run("SELECT i.name || ' ' || COALESCE(ib.file_uuid, 'none') || ' ' || ib.identity_value "
                                 "FROM identity_bindings ib JOIN identities i ON i.id = ib.identity_id "
                                 "WHERE ib.identity_type = 'trace' ORDER BY 1")) {
            out.push_back(r[0].c_str());
        }
        return out;
    }

    // The identity of the face, "NULL" when it has none.
    std::string owner(const std::string& video, const std::string& face_id) const {
        // Both columns are needed to pick the row, since the tests store a face "f1" in each of
        // the two videos.
        auto f = run("SELECT identity_id FROM face_detections WHERE file_uuid = $1 AND face_id = $2",
                     db::Params().add(video).add(face_id))
                     .at(0)[0];
        return f.is_null() ? "NULL" : f.c_str();
    }

    // Sends a valid key and well-formed JSON. Tests that need other headers or a broken body call
    // server_->request themselves.
    HttpReply post(const std::string& path, const ordered_json& body) const {
        return server_->request("POST", path, key_, body.dump());
    }

    Headers key_;
};

TEST_F(IdentityBinding, EveryRouteNeedsAKey) {
    const auto x = add_identity("x");
    const auto y = add_identity("y");
    add_face(kVideo, "f1", x.id);
    // Each request would succeed with a good key and would take f1 away from x: bind gives it to
    // y, unbind clears it, and the merge moves it to y. The owner check after the loop therefore
    // notices if one of them got through.
    const std::pair<std::string, ordered_json> kRoutes[] = {
        {"/api/v1/identity/" + y.uuid + "/bind", {{"file_uuid", kVideo}, {"face_id", "f1"}}},
        {"/api/v1/identity/" + x.uuid + "/unbind", {{"file_uuid", kVideo}, {"face_id", "f1"}}},
        {"/api/v1/identity/" + x.uuid + "/mergeinto", {{"into_uuid", y.uuid}}},
    };
    for (const auto& [path, body] : kRoutes) {
        SCOPED_TRACE(path);
        // A missing key and a wrong key must get the same answer, a 401 with an empty body.
        for (const Headers& headers : {Headers{{"Content-Type", "application/json"}},
                                       Headers{{"X-API-Key", "wrong"}, {"Content-Type", "application/json"}}}) {
            auto reply = server_->request("POST", path, headers, body.dump());
            EXPECT_EQ(reply.status, 401u);
            EXPECT_EQ(reply.body, "");
        }
    }
    EXPECT_EQ(owner(kVideo, "f1"), std::to_string(x.id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities"), "2");
}

TEST_F(IdentityBinding, BindSetsTheFaceWhateverItHadAndUnbindClearsIt) {
    const auto x = add_identity("Xena");
    const auto y = add_identity("Yann");
    add_face(kVideo, "f1", std::nullopt);
    add_face(kVideo, "f2", x.id);
    // Same face id in the other video. It must stay unowned when f1 of kVideo is bound, which
    // shows that bind matches on the video as well as the face.
    add_face(kOtherVideo, "f1", std::nullopt);

    auto bound = post("/api/v1/identity/" + x.uuid + "/bind", {{"file_uuid", kVideo}, {"face_id", "f1"}});
    EXPECT_EQ(bound.status, 200u);
    EXPECT_EQ(bound.header("content-type"), "application/json");
    EXPECT_EQ(bound.body, std::string(R"({"success":true,"message":"Bound face f1 of )") + kVideo +
                              R"( to Xena","data":{"rows_affected":1}})");
    EXPECT_EQ(owner(kVideo, "f1"), std::to_string(x.id));
    EXPECT_EQ(owner(kOtherVideo, "f1"), "NULL");

    // A face bound elsewhere moves; the UUID may be written in any form the database reads.
    std::string upper = y.uuid;
    // The cast to unsigned char is required because toupper has undefined behaviour for negative
    // values, which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto moved = post("/api/v1/identity/" + upper + "/bind", {{"file_uuid", kVideo}, {"face_id", "f2"}});
    EXPECT_THAT(moved.body, HasSubstr(R"("data":{"rows_affected":1})"));
    EXPECT_EQ(owner(kVideo, "f2"), std::to_string(y.id));
    // The 0.5 written by add_face is still there after the move, so bind changes the owner and
    // leaves the confidence alone.
    EXPECT_EQ(scalar("SELECT identity_confidence FROM face_detections WHERE face_id = 'f2'"), "0.5");

    // A face that does not exist is no error: the reply is still a success and rows_affected of 0
    // is the sole sign that nothing was bound. The identity is looked up all the same, as its name
    // is in the message.
    auto none = post("/api/v1/identity/" + y.uuid + "/bind", {{"file_uuid", kVideo}, {"face_id", "nope"}});
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, std::string(R"({"success":true,"message":"Bound face nope of )") + kVideo +
                             R"( to Yann","data":{"rows_affected":0}})");

    // Unbind reads no identity from the path: any text there clears the face.
    for (const std::string& path_identity : {x.uuid, std::string("not-a-uuid")}) {
        SCOPED_TRACE(path_identity);
        // The face belongs to y in both rounds, so even the valid UUID in the path, that of x, is
        // not its owner. The row is deleted at the end of each round so that the next one starts
        // again from a single bound u1.
        add_face(kVideo, "u1", y.id);
        auto unbound = post("/api/v1/identity/" + path_identity + "/unbind", {{"file_uuid", kVideo}, {"face_id", "u1"}});
        EXPECT_EQ(unbound.status, 200u);
        EXPECT_EQ(unbound.body, std::string(R"({"success":true,"message":"Unbound face u1 from )") + kVideo +
                                    R"(","data":{"rows_affected":1}})");
        EXPECT_EQ(owner(kVideo, "u1"), "NULL");
        run("DELETE FROM face_detections WHERE face_id = 'u1'");
    }
}

TEST_F(IdentityBinding, BindRefusals) {
    add_identity("x");
    add_face(kVideo, "f1", std::nullopt);
    struct Case {
        std::string path_identity;
        std::string body;
        unsigned status;
        std::string text;  // part of the body
    };
    // The last two cases fix the order of the checks. Their path names an unknown identity, which
    // would give 404 if it were looked up first, yet they expect 422 for a missing member and 400
    // for broken JSON. The body is therefore judged before the identity.
    const Case kCases[] = {
        {kUnknownUuid, R"({"file_uuid":"a","face_id":"f1"})", 404,
         std::string(R"({"error":"Identity not found: )") + kUnknownUuid + R"("})"},
        {"not-a-uuid", R"({"file_uuid":"a","face_id":"f1"})", 500, "invalid input syntax for type uuid"},
        {kUnknownUuid, R"({"file_uuid":"a"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `face_id`"},
        {kUnknownUuid, R"({"file_uuid":"a",)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path_identity + " " + c.body);
        auto reply = server_->request("POST", "/api/v1/identity/" + c.path_identity + "/bind", key_, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_THAT(reply.body, HasSubstr(c.text));
        // These two statuses carry a JSON object with an "error" member. For 400 and 422 just the
        // message text is checked.
        if (c.status == 404 || c.status == 500) {
            EXPECT_THAT(reply.body, StartsWith(R"({"error":")"));
        }
    }
    EXPECT_EQ(owner(kVideo, "f1"), "NULL");
}

TEST_F(IdentityBinding, MergeKeepingHistoryMarksTheSource) {
    // The source starts with a NULL metadata, because joining JSON onto NULL in SQL gives NULL and
    // the merge has to cope with that.
    const auto a = add_identity("a", std::nullopt);
    const auto b = add_identity("b");
    add_face(kVideo, "f1", a.id);
    add_face(kVideo, "f2", a.id);
    // The merge takes faces from every video the source appears in, so this one counts too: three
    // faces move, and with f4, which b already had, b ends up with four.
    add_face(kOtherVideo, "f3", a.id);
    add_face(kVideo, "f4", b.id);
    std::string upper = b.uuid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto merged = post("/api/v1/identity/" + a.uuid + "/mergeinto", {{"into_uuid", upper}});
    EXPECT_EQ(merged.status, 200u);
    // The raw string needs the x delimiter because the message contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(merged.body,
              R"x({"success":true,"message":"Merged 'a' into 'b' (3 faces transferred, history kept)",)x"
              R"("data":{"faces_transferred":3}})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections WHERE identity_id = " + std::to_string(b.id)), "4");
    // A null metadata becomes an object holding only the target as the client wrote it.
    EXPECT_EQ(scalar("SELECT status || ' ' || metadata::text FROM identities WHERE id = " + std::to_string(a.id)),
              "merged {\"merged_into\": \"" + upper + "\"}");

    // The merged source can be merged again; the key is overwritten, other members stay.
    const auto c = add_identity("c");
    // Adds a second member beside merged_into, so the next merge can show that it replaces one key
    // and not the whole object. In the text form "k" comes first because jsonb puts shorter keys
    // before longer ones.
    run("UPDATE identities SET metadata = metadata || '{\"k\": 2}' WHERE id = $1", db::Params().add(a.id));
    // A null keep_history acts like an absent one and keeps the source. The first merge already
    // moved all the faces, so this one transfers 0 and still succeeds.
    auto again = post("/api/v1/identity/" + a.uuid + "/mergeinto", {{"into_uuid", c.uuid}, {"keep_history", nullptr}});
    EXPECT_EQ(again.body, R"x({"success":true,"message":"Merged 'a' into 'c' (0 faces transferred, history kept)",)x"
                          R"("data":{"faces_transferred":0}})");
    EXPECT_EQ(scalar("SELECT metadata::text FROM identities WHERE id = " + std::to_string(a.id)),
              "{\"k\": 2, \"merged_into\": \"" + c.uuid + "\"}");
}

TEST_F(IdentityBinding, MergeWithoutHistoryDeletesTheSource) {
    const auto a = add_identity("a");
    const auto b = add_identity("b");
    add_face(kVideo, "f1", a.id);
    // f1 is in no trace, so no face backs this binding of trace 7. The merge must not hand it on
    // to b, and it must not outlive the deleted source either.
    run("INSERT INTO identity_bindings (identity_id, identity_type, identity_value) VALUES ($1, 'trace', '7')",
        db::Params().add(a.id));

    auto merged = post("/api/v1/identity/" + a.uuid + "/mergeinto", {{"into_uuid", b.uuid}, {"keep_history", false}});
    EXPECT_EQ(merged.status, 200u);
    EXPECT_EQ(merged.body, R"x({"success":true,"message":"Merged 'a' into 'b' (1 faces transferred, source deleted)",)x"
                           R"("data":{"faces_transferred":1}})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE id = " + std::to_string(a.id)), "0");
    EXPECT_EQ(owner(kVideo, "f1"), std::to_string(b.id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identity_bindings"), "0") << "no face supports the source's trace row";
}

// Where a trace's faces get or lose an identity, its binding follows, naming the video: the name
// search finds that video's trace and no other video's trace of the same number, and the scene
// summaries name the actor.
TEST_F(IdentityBinding, TraceBindingsFollowBindUnbindAndMerge) {
    // Trace 7 has two faces in kVideo and one in kOtherVideo, and f3 has no trace. The steps below
    // build on each other, so moving one changes what the later ones should find.
    const auto ann = add_identity("Ann");
    const auto bob = add_identity("Bob");
    add_face(kVideo, "f1", std::nullopt, 7);
    add_face(kVideo, "f2", std::nullopt, 7);
    add_face(kVideo, "f3", std::nullopt);  // in no trace
    add_face(kOtherVideo, "g1", std::nullopt, 7);
    for (const char* video : {kVideo, kOtherVideo}) {
        // Both videos get the same chunk, and its frames 0 to 10 cover frame 1, where add_face
        // puts the faces. The videos then differ in their bindings and not in their text.
        run("INSERT INTO chunk (file_uuid, chunk_id, chunk_type, start_frame, end_frame, start_time, end_time, "
            "text_content, content) VALUES ($1, 'c1', 'sentence', 0, 10, 0.0, 1.0, 'hello', '{}')",
            db::Params().add(video));
    }
    const auto bind = [&](const Identity& who, const char* video, const char* face) {
        EXPECT_EQ(post("/api/v1/identity/" + who.uuid + "/bind", {{"file_uuid", video}, {"face_id", face}}).status, 200u);
    };
    // The "x" in the path is no valid UUID, which is fine here because unbind does not read it.
    const auto unbind = [&](const char* video, const char* face) {
        EXPECT_EQ(post("/api/v1/identity/x/unbind", {{"file_uuid", video}, {"face_id", face}}).status, 200u);
    };
    using Rows = std::vector<std::string>;
    // Endings to put after a name, in the format of trace_bindings: "Ann" + a gives "Ann", the
    // first video and trace 7.
    const std::string a = std::string(" ") + kVideo + " 7", b = std::string(" ") + kOtherVideo + " 7";

    bind(ann, kVideo, "f1");
    // Binding a face without a trace must add no row, so the list still holds the one that came
    // from f1.
    bind(ann, kVideo, "f3");
    EXPECT_EQ(trace_bindings(), (Rows{"Ann" + a}));
    // Only f1 and f3 were bound to Ann, yet f2 is found as well because it shares trace 7 with f1,
    // while f3, which has no trace, is not among the hits. The query "an" matches "Ann" whatever
    // the case.
    auto found = ordered_json::parse(server_->request("GET", "/api/v1/identities/search?q=an").body);
    ASSERT_EQ(found["total"], 2) << found.dump() << ": both faces of the trace, in this video only";
    for (const auto& hit : found["results"]) {
        EXPECT_EQ(hit["file_uuid"], kVideo);
        EXPECT_EQ(hit["trace_id"], 7);
    }
    namespace w = quorvane::agents::five_w1h;
    // The scene must reach past frame 1, where the faces lie, for a name to be found in it.
    w::CutScene scene;
    scene.end_frame = 10;
    EXPECT_EQ(w::fetch_identity_names_for_scene(*store_, kVideo, scene), (std::vector<std::string>{"Ann"}));
    EXPECT_TRUE(w::fetch_identity_names_for_scene(*store_, kOtherVideo, scene).empty());

    // f2 is bound before f1 is released, so one face of the trace still carries Ann. The binding
    // goes when the last such face does, not at the first unbind.
    bind(ann, kVideo, "f2");
    unbind(kVideo, "f1");
    EXPECT_EQ(trace_bindings(), (Rows{"Ann" + a})) << "f2 still carries Ann";
    // f2 was the last face in the trace with Ann's identity, so giving it to Bob must drop her row
    // as well as add his.
    bind(bob, kVideo, "f2");
    EXPECT_EQ(trace_bindings(), (Rows{"Bob" + a}));
    unbind(kVideo, "f2");
    EXPECT_EQ(trace_bindings(), Rows{});

    bind(ann, kVideo, "f1");
    bind(bob, kOtherVideo, "g1");
    EXPECT_EQ(trace_bindings(), (Rows{"Ann" + a, "Bob" + b}));
    EXPECT_EQ(post("/api/v1/identity/" + ann.uuid + "/mergeinto", {{"into_uuid", bob.uuid}}).status, 200u);
    // Ann's row passes to Bob and keeps its video. Bob then has trace 7 in both videos, and the
    // two rows must stay apart although their trace numbers are equal.
    EXPECT_EQ(trace_bindings(), (Rows{"Bob" + a, "Bob" + b}));
    EXPECT_EQ(w::fetch_identity_names_for_scene(*store_, kVideo, scene), (std::vector<std::string>{"Bob"}));
}

TEST_F(IdentityBinding, MergeRefusalsChangeNothing) {
    const auto a = add_identity("a");
    const auto b = add_identity("b");
    add_face(kVideo, "f1", a.id);
    // The same UUID as a, upper case and without dashes. PostgreSQL reads it as an equal value, so
    // a merge into itself has to be recognised by value and not by comparing the text.
    std::string undashed;
    for (char ch : a.uuid) {
        if (ch != '-') undashed += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Case {
        std::string from;
        std::string body;
        unsigned status;
        std::string text;  // part of the body
    };
    // Several cases ask for keep_history false, where a check made too late would already have
    // deleted the source. %7B and %7D are encoded braces, one more spelling that PostgreSQL
    // accepts for a UUID. The string "no" is not taken as a boolean and gives 422.
    const Case kCases[] = {
        {a.uuid, R"({"into_uuid":")" + std::string(kUnknownUuid) + R"(","keep_history":false})", 404,
         R"({"error":"Target identity not found"})"},
        {kUnknownUuid, R"({"into_uuid":")" + b.uuid + R"("})", 404, R"({"error":"Source identity not found"})"},
        {a.uuid, R"({"into_uuid":")" + a.uuid + R"(","keep_history":false})", 400,
         R"({"error":"Cannot merge an identity into itself"})"},
        {a.uuid, R"({"into_uuid":")" + undashed + R"("})", 400, R"({"error":"Cannot merge an identity into itself"})"},
        {"%7B" + a.uuid + "%7D", R"({"into_uuid":")" + undashed + R"(","keep_history":false})", 400,
         R"({"error":"Cannot merge an identity into itself"})"},
        {a.uuid, R"({"into_uuid":"b"})", 500, "invalid input syntax for type uuid"},
        {"nope", R"({"into_uuid":")" + b.uuid + R"("})", 500, "invalid input syntax for type uuid"},
        {a.uuid, R"({"into_uuid":")" + b.uuid + R"(","keep_history":"no"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.from + " " + c.body);
        auto reply = server_->request("POST", "/api/v1/identity/" + c.from + "/mergeinto", key_, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_THAT(reply.body, HasSubstr(c.text));
        if (c.status == 404 || c.status == 500) {
            EXPECT_THAT(reply.body, StartsWith(R"({"error":")"));
        }
        // Checked after each case, as all of them share one set of rows and a change left by one
        // would mislead the next.
        EXPECT_EQ(owner(kVideo, "f1"), std::to_string(a.id));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities"), "2");
        // A merge that keeps history sets the status and adds to the metadata, so a NULL status
        // with the seeded metadata shows that neither identity was touched.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE status IS NULL AND metadata = '{\"k\": 1}'"), "2");
    }
}

TEST_F(IdentityBinding, AMergeThatFailsLeavesTheFacesWhereTheyWere) {
    const auto a = add_identity("a");
    const auto b = add_identity("b");
    add_face(kVideo, "f1", a.id);
    add_face(kVideo, "f2", a.id);
    // The trigger is created after the rows are seeded and refuses changes to identities alone.
    // Moving the faces is still allowed, so if the merge has already moved them when it fails,
    // that move has to be rolled back with it.
    sql("CREATE FUNCTION refuse_merge() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'merge refused'; END $$");
    sql("CREATE TRIGGER refuse_identity_change BEFORE UPDATE OR DELETE ON identities "
        "FOR EACH ROW EXECUTE FUNCTION refuse_merge()");

    // Keeping history updates the source row and dropping it deletes the row, so the two rounds
    // set off the trigger in its two ways.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        auto reply = post("/api/v1/identity/" + a.uuid + "/mergeinto", {{"into_uuid", b.uuid}, {"keep_history", keep}});
        EXPECT_EQ(reply.status, 500u);
        EXPECT_THAT(reply.body, StartsWith(R"({"error":")"));
        EXPECT_THAT(reply.body, HasSubstr("merge refused"));
        // Both faces must still belong to the source; a count of 0 would mean that the move was
        // committed apart from the change to the identity.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_detections WHERE identity_id = " + std::to_string(a.id)), "2");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities"), "2");
    }
}

}  // namespace
