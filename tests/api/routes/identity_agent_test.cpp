// test-labels: agents
// The identity agent's suggestion and status endpoints through the real router, on a test
// schema of the real database.
#include "api/routes/identity_agent.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/processor/fake_root.hpp"
#include "support/api_routes_fixture.hpp"

namespace agent = quorvane::api::routes::identity_agent;
namespace db = quorvane::core::db;
namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::testing::HttpReply;

namespace {

// These tests check the identity agent's merge and clustering suggestions, its status answer and
// its number formatting. The formatting test calls the helpers directly and the status test starts
// a server with no state, so neither needs the database. The remaining tests use one fixture: they
// insert identities and face detections by SQL, post JSON to the running server and compare the
// replies with the rows they put in. The suggest test additionally puts a clustered-face file in
// the temporary output directory, whose path must be in the environment before the server starts.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

TEST(IdentityAgentFormatting, ReasonsRoundAsPrintfDoesAndActionFollowsPointEight) {
    struct Case {
        double speaker_overlap;
        std::optional<double> face_similarity;
        double confidence;
        std::vector<std::string> reasons;
        const char* action;
    };
    // The action cutoff is exclusive: 0.805 gives auto_apply, while exactly 0.8 still gives
    // review_needed. The second row also covers a missing face similarity, which is printed as
    // 0.00 and does not drop the reason from the list.
    const Case cases[] = {
        // 12.5 and 0.125 are exact ties and go to the even digit; 0.805 is a little above it.
        {0.125, 0.125, 0.805, {"Shared speaker overlap: 12%", "Face similarity: 0.12", "Confidence: 0.81"}, "auto_apply"},
        {0.135, std::nullopt, 0.8, {"Shared speaker overlap: 14%", "Face similarity: 0.00", "Confidence: 0.80"},
         "review_needed"},
    };
    for (const auto& c : cases) {
        agent::IdentityResult r;
        // The first person id becomes the merge target and the rest become the sources in their
        // given order, so reordering this list would change both expectations below.
        r.person_ids = {"p1", "p2", "p3"};
        r.confidence = c.confidence;
        r.evidence.speaker_overlap = c.speaker_overlap;
        r.evidence.face_similarity = c.face_similarity;
        const agent::MergeSuggestion s = agent::merge_suggestion_of(r);
        EXPECT_EQ(s.target_person_id, "p1");
        EXPECT_EQ(s.source_person_ids, (std::vector<std::string>{"p2", "p3"}));
        EXPECT_EQ(s.reasons, c.reasons);
        EXPECT_EQ(s.action, c.action);
    }
    // 0.25 is exact in binary, so it is a true tie and goes to the even digit, 0.2, where rounding
    // half up would give 0.3. The 2.5 below is the same case with no decimals and gives 2.
    EXPECT_EQ(agent::fixed(0.25, 1), "0.2");
    EXPECT_EQ(agent::fixed(0.35, 1), "0.3");  // 0.35 is stored a little below 0.35
    EXPECT_EQ(agent::fixed(80.0, 1), "80.0");
    EXPECT_EQ(agent::fixed(2.5, 0), "2");
}

TEST(IdentityAgentStatus, AnswersTheConstantWithoutAnyStore) {
    quorvane::testing::TestServer server;  // no state at all
    const HttpReply reply = server.request("GET", "/api/v1/agents/identity/status");
    EXPECT_EQ(reply.status, 200u);
    // The body is compared as one string, so the order of the keys and the way the thresholds are
    // printed are part of what is checked.
    EXPECT_EQ(reply.body,
              R"({"success":true,"agent_name":"Identity Agent","version":"1.0.0","supported_models":["gemma4","qwen3"],)"
              R"("default_thresholds":{"auto_merge_threshold":0.8,"llm_threshold":0.5,"face_similarity_threshold":0.3}})");
}

// Fixture for the database-backed tests. Its helpers write rows straight into the store that the
// server reads, so a test controls exactly which faces share a file or a trace.
class IdentitySuggestions : public quorvane::testing::ApiRoutesFixture {
protected:
    // Set before any server thread of the test starts, so no thread reads it meanwhile.
    void before_serving() override { ::setenv("QUORVANE_OUTPUT_DIR", out_.path().c_str(), 1); }
    // The open key layer lets the tests post without a key. The key check itself is tested on a
    // separate server that leaves this option at its default.
    quorvane::testing::TestServer::Options server_options() override {
        quorvane::testing::TestServer::Options o;
        o.key_layer = quorvane::testing::open_key_layer();
        return o;
    }

    // An identity; returns its uuid.
    std::string add_identity(const std::string& name, const char* type = "people", const char* metadata = "{}") {
        // The source is fixed to 'auto', which matters to a test that selects identities by
        // source. The uuid comes back as text because the request bodies and replies use that
        // form.
        return db::exec(store_->pool(),
                        "INSERT INTO identities (name, identity_type, source, metadata) VALUES ($1, $2, 'auto', "
                        "$3::jsonb) RETURNING uuid::text",
                        db::Params().add(name).add(type).add(metadata))
            .at(0)[0]
            .c_str();
    }
    std::int32_t id_of(const std::string& uuid) const {
        // Detections refer to an identity by its integer id while the routes speak in uuids, so
        // this converts from one to the other.
        return std::stoi(scalar(fmt::format("SELECT id FROM identities WHERE uuid = '{}'", uuid)));
    }
    // `n` detections of the identity (or none) in `file`, on `trace`.
    void add_faces(const std::string& file, std::optional<std::int32_t> identity, int n = 1,
                   std::optional<std::int32_t> trace = std::nullopt) {
        // Frame numbers restart at 0 on each call, so two calls for the same file and trace add
        // further faces on the same frames and do not replace the earlier ones.
        for (int i = 0; i < n; ++i) {
            db::exec(store_->pool(),
                     "INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, identity_id) "
                     "VALUES ($1, $2, 0.9, $3, $4)",
                     db::Params().add(file).add(static_cast<std::int32_t>(i)).add(trace).add(identity));
        }
    }
    // Two identities seen together in `shared` files (the first with three detections in each).
    std::pair<std::string, std::string> pair_sharing(const std::string& prefix, int shared) {
        // The first identity is created first, and the merge tests expect it as the source of the
        // pair and the second as the target.
        const std::string a = add_identity(prefix + "_a");
        const std::string b = add_identity(prefix + "_b");
        for (int f = 0; f < shared; ++f) {
            const std::string file = fmt::format("{}_file_{}", prefix, f);
            // Three detections against one make the count of files differ from the count of
            // matching rows: 8 shared files hold 24 detection pairs, yet the reply must say 8.
            add_faces(file, id_of(a), 3);
            add_faces(file, id_of(b));
        }
        return {a, b};
    }
    HttpReply post(const std::string& path, const std::string& body) const {
        return server_->request("POST", path, kJson, body);
    }
    // The (source, target, shared_files) of a merge answer.
    static std::vector<std::string> pairs_of(const HttpReply& reply) {
        std::vector<std::string> out;
        // Parsing throws on a body that is not JSON, such as a plain-text error, so callers assert
        // status 200 first.
        const json body = json::parse(reply.body);
        for (const auto& s : body["suggestions"]) {
            out.push_back(fmt::format("{} {} {}", s["source_name"].get<std::string>(),
                                      s["target_name"].get<std::string>(), s["shared_files"].get<int>()));
        }
        return out;
    }

    // It is built together with the fixture object, before the server setup asks for its path.
    // Files written here are what the suggest route reads.
    quorvane::testing::TempDir out_;
};

TEST_F(IdentitySuggestions, MergePairsCountSharedFilesAndKeepThoseFromTheThreshold) {
    // The score is the shared file count divided by ten and capped at 1.0: 7 files give 0.7, 8
    // give 0.8 and 12 give 1.0. With the default threshold the first pair drops out and the
    // second, exactly on the limit, stays.
    pair_sharing("seven", 7);
    const auto [c, d] = pair_sharing("eight", 8);
    pair_sharing("twelve", 12);
    add_identity("alone");

    const HttpReply reply = post("/api/v1/agents/suggest/merge", "{}");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // The ordered parser keeps the keys as the server sent them, so the dump below also checks
    // their order. The plain json type would sort them.
    const auto body = nlohmann::ordered_json::parse(reply.body);
    ASSERT_EQ(body["suggestions"].size(), 2u);
    EXPECT_EQ(body["suggestions"][0]["similarity_score"], 1.0);
    EXPECT_EQ(body["suggestions"][0]["shared_files"], 12);
    EXPECT_EQ(body["suggestions"][1].dump(),
              fmt::format(R"({{"source_identity_id":"{}","target_identity_id":"{}","source_name":"eight_a",)"
                          R"("target_name":"eight_b","similarity_score":0.8,"shared_files":8,)"
                          R"("reason":"Share 8 file(s) - similarity: 80.0%"}})",
                          c, d));

    struct Case {
        const char* body;
        std::vector<std::string> pairs;
    };
    // A threshold of 0 lets the 0.7 pair back in, and 1.5 is accepted but lies above the highest
    // score, so the list is empty. Explicit nulls act like absent fields. Pairs come with the most
    // shared files first.
    const Case cases[] = {
        {R"({"similarity_threshold":0})", {"twelve_a twelve_b 12", "eight_a eight_b 8", "seven_a seven_b 7"}},
        {R"({"similarity_threshold":1.5})", {}},
        {R"({"similarity_threshold":null,"identity_id":null})", {"twelve_a twelve_b 12", "eight_a eight_b 8"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        const HttpReply r = post("/api/v1/agents/suggest/merge", k.body);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(pairs_of(r), k.pairs);
    }
}

TEST_F(IdentitySuggestions, MergeByIdentityFindsItOnEitherSideOnlyAmongPeople) {
    const auto [a, b] = pair_sharing("twelve", 12);
    const std::string object = add_identity("a car", "object");
    // The object shares all 12 files with both people, so it would score 1.0 with each of them.
    // Only its type keeps it out of the results.
    for (int f = 0; f < 12; ++f) add_faces(fmt::format("twelve_file_{}", f), id_of(object));

    // The query names the second identity of the pair, the target side. The reply must still list
    // the pair in its usual direction and not turn it round.
    const HttpReply target = post("/api/v1/agents/suggest/merge", fmt::format(R"({{"identity_id":"{}"}})", b));
    ASSERT_EQ(target.status, 200u) << target.body;
    const json found = json::parse(target.body)["suggestions"];
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["source_identity_id"], a);
    EXPECT_EQ(found[0]["target_identity_id"], b);

    // Asking for an identity that is not a person is no error: the answer is a success with an
    // empty list.
    const HttpReply other = post("/api/v1/agents/suggest/merge", fmt::format(R"({{"identity_id":"{}"}})", object));
    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(other.body, R"({"success":true,"suggestions":[]})");

    // A malformed uuid answers 500, with a text that mentions the uuid.
    const HttpReply bad = post("/api/v1/agents/suggest/merge", R"({"identity_id":"not-a-uuid"})");
    EXPECT_EQ(bad.status, 500u);
    EXPECT_NE(bad.body.find("uuid"), std::string::npos) << bad.body;
}

TEST_F(IdentitySuggestions, MergeReportsAtMostFiftyPairs) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(id_of(add_identity(fmt::format("crowd_{}", i))));  // 66 pairs
    // All twelve share just one file, so each pair scores only 0.1. The request below therefore
    // needs a threshold of 0, or the list would be empty and the limit of 50 would not be reached.
    for (std::int32_t id : ids) add_faces("crowd_file", id);
    const HttpReply reply = post("/api/v1/agents/suggest/merge", R"({"similarity_threshold":0})");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(json::parse(reply.body)["suggestions"].size(), 50u);
}

TEST_F(IdentitySuggestions, ClusteringOffersUnboundTracesNoIdentityNamesFromTheMinimumSizeUp) {
    // Trace 1 has exactly the default minimum of 3 faces and trace 2 has one fewer, so together
    // they fix the default from both sides.
    add_faces("file_x", std::nullopt, 3, 1);
    add_faces("file_x", std::nullopt, 2, 2);
    add_faces("file_y", std::nullopt, 5, 3);
    add_faces("file_x", 42, 6, 4);  // every face bound: it has its identity, no suggestion
    add_faces("file_x", std::nullopt, 4, 6);
    add_faces("file_x", 42, 1, 6);  // one face of the trace bound is enough
    add_faces("file_y", 42, 1, 1);  // trace 1 of another file bound: file_x's trace 1 stays
    add_faces("file_y", std::nullopt, 9, 5);
    add_faces("file_y", std::nullopt, 4);  // no trace
    // Trace 5 has nine unbound faces and would head the list, but an identity whose metadata names
    // that trace removes it.
    add_identity("named", "people", R"({"trace_id": 5})");

    struct Case {
        const char* body;
        std::vector<std::string> clusters;  // cluster_id:face_count
    };
    // Larger clusters come first. Lowering the minimum to 2 admits trace 2, the file filter
    // removes trace 3, and the high similarity threshold removes nothing. An unknown file gives an
    // empty list, not an error.
    const Case cases[] = {
        {"{}", {"trace_3:5", "trace_1:3"}},
        {R"({"file_uuid":"file_x","min_cluster_size":2,"similarity_threshold":0.99})", {"trace_1:3", "trace_2:2"}},
        {R"({"file_uuid":"file_x","min_cluster_size":3})", {"trace_1:3"}},
        {R"({"file_uuid":"nowhere"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post("/api/v1/agents/suggest/clustering", c.body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json body = json::parse(reply.body);
        std::vector<std::string> clusters;
        for (const auto& s : body["suggestions"]) {
            clusters.push_back(fmt::format("{}:{}", s["cluster_id"].get<std::string>(), s["face_count"].get<int>()));
        }
        EXPECT_EQ(clusters, c.clusters);
        // The sum is 27: every face without an identity, including those in traces too small,
        // partly bound or already named, and those with no trace. The eight bound faces are not
        // counted.
        EXPECT_EQ(body["total_unclustered"], 3 + 2 + 5 + 4 + 9 + 4);  // the whole store, whatever the file
    }
    const auto first = nlohmann::ordered_json::parse(post("/api/v1/agents/suggest/clustering", "{}").body)["suggestions"][0];
    EXPECT_EQ(first.dump(),
              R"({"cluster_id":"trace_3","face_count":5,"avg_confidence":0.0,"suggested_name":null,"representative_face":null})");
}

TEST_F(IdentitySuggestions, SuggestRunsTheAnalyzePipelineAndPassesItsFailureOn) {
    // The file name is the requested file_uuid plus a fixed suffix. The server is already running
    // here, so the route has to find the file at request time.
    quorvane::testing::write_text(out_.path() / "vid.face_clustered.json",
                                  R"({"frames":[{"frame":0,"person_id":"p1"}]})");

    const HttpReply missing = post("/api/v1/agents/identity/suggest", R"({"file_uuid":"other"})");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "Face clustered data not found for video: other");

    const HttpReply reply = post("/api/v1/agents/identity/suggest", R"({"file_uuid":"vid"})");
    EXPECT_EQ(reply.status, 200u);
    // One person alone leaves nothing to merge, so both lists are empty, though the run still has
    // an effect in the store, which the next check looks at.
    EXPECT_EQ(reply.body, R"({"success":true,"file_uuid":"vid","merge_suggestions":[],"naming_suggestions":[]})");
    // The pipeline stores an identity named after the person id, here p1 as person_p1. The
    // aggregate would show any additional automatic identity as well.
    EXPECT_EQ(scalar("SELECT string_agg(name, ',') FROM identities WHERE source = 'auto'"), "person_p1");
}

TEST_F(IdentitySuggestions, OnlyTheSuggestRouteAsksForAKey) {
    // These options share the fixture's state but set no key layer, so this second server applies
    // its default key check to the same database.
    quorvane::testing::TestServer::Options o;
    o.state = state_;
    quorvane::testing::TestServer keyed(std::move(o));
    // No clustered file exists for x, so a request that reached the handler would answer 404. The
    // 401 shows that the key is checked first.
    EXPECT_EQ(keyed.request("POST", "/api/v1/agents/identity/suggest", kJson, R"({"file_uuid":"x"})").status, 401u);
    EXPECT_EQ(keyed.request("POST", "/api/v1/agents/suggest/merge", kJson, "{}").status, 200u);
    EXPECT_EQ(keyed.request("POST", "/api/v1/agents/suggest/clustering", kJson, "{}").status, 200u);
    EXPECT_EQ(keyed.request("GET", "/api/v1/agents/identity/status").status, 200u);
}

}  // namespace
