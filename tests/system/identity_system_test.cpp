// test-labels: system
// Identities as a user meets them, through the built programs: `quorvane server` and one
// `quorvane_playground worker` on the local services, used over HTTP (the database is read to
// find a face and the identity's UUID, and written only where an outside writer would: a seed
// identity, and taking back the scene summaries so the 5W1H batch has scenes to summarise).
// Two videos showing a face are processed at once through the real follow-up chain; their
// traces carry the same numbers. Then:
//   - a face of a trace of one video is bound to an identity: the name search finds that
//     video's trace and no other video's, and the 5W1H prompt names the actor;
//   - the identity agent, asked again once a seed carries the face, binds the trace itself;
//   - the 5W1H status lists what the job's own run and the batch recorded;
//   - the identity is deleted by the dashed UUID the answers carry, and the search is empty.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/http/client.hpp"
#include "core/process/child.hpp"
#include "support/media_fixtures.hpp"
#include "support/standin.hpp"
#include "support/system_fixture.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = quorvane::core::db;
namespace http = quorvane::core::http;
namespace testing_ = quorvane::testing;
using json = nlohmann::json;
using quorvane::testing::wait_until;

struct Video {
    fs::path path;
    std::string uuid;
    int job_id = 0;
};

const std::string kSummary = "A presenter speaks to the camera in two shots.";
const std::string kActor = "Ada Lovelace";

class IdentitySystemTest : public testing_::SystemFixture {
protected:
    void SetUp() override {
        if (!isolate("isys", {"QUORVANE_TMDB_PROBE_ENABLED"})) return;
        // Both programs summarise with a chat stand-in of this test, whose log keeps the prompts.
        chat_ = std::make_unique<testing_::StandinServer>(testing_::source_dir() / "tests/standins/llm/llm_standin.py");
        const std::string reply = json{{"scene_summary", kSummary}, {"5w1h", {{"who", "a presenter"}}}}.dump();
        ::setenv("QUORVANE_LLM_SUMMARY_URL",
                 (chat_->url() + "/reply=" + quorvane::core::config::parse::percent_encode(reply) +
                  "/v1/chat/completions")
                     .c_str(),
                 1);

        // Two videos of the portrait, copied so that each run registers files of its own.
        const auto& media = testing_::media_fixtures();
        fs::create_directories(dir_.path() / "videos");
        sample_.path = dir_.path() / "videos" / "sample.mp4";
        face_.path = dir_.path() / "videos" / "face.mp4";
        fs::copy_file(media / "sample.mp4", sample_.path);
        fs::copy_file(media / "face.mp4", face_.path);

        ASSERT_NO_FATAL_FAILURE(create_key("identity-test"));
        ASSERT_NO_FATAL_FAILURE(start_server());
        start_worker();
    }

    json get_json(const std::string& path) const { return ok_json(client_.get(base_ + path), path); }

    void register_and_process(Video& v) const {
        json reg = ok_json(post("/api/v1/files/register", {{"file_path", v.path.string()}}, with_key()), "register");
        ASSERT_EQ(reg.value("success", false), true) << reg.dump();
        v.uuid = reg.at("file_uuid").get<std::string>();
        json job = ok_json(post("/api/v1/file/" + v.uuid + "/process", json::object(), with_key()), "trigger");
        ASSERT_TRUE(job.contains("job_id")) << job.dump();
        v.job_id = job.at("job_id").get<int>();
    }
    bool settled(const Video& v) const { return job_settled(v.job_id); }
    // The name search's hits as "video trace" texts.
    std::vector<std::string> found(const std::string& q) const {
        json body = get_json("/api/v1/identities/search?q=" + quorvane::core::config::parse::percent_encode(q));
        std::vector<std::string> out;
        if (body.is_null()) return out;
        EXPECT_EQ(body.at("total"), body.at("results").size());
        for (const auto& hit : body.at("results")) {
            out.push_back(hit.at("file_uuid").get<std::string>() + " " + hit.at("trace_id").dump());
        }
        return out;
    }
    // The prompts the chat stand-in was sent, in order.
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& r : testing_::read_request_log(chat_->log_path())) {
            if (r.value("path", "").find("chat/completions") == std::string::npos || !r.contains("json")) continue;
            const auto& messages = r["json"].value("messages", json::array());
            if (messages.size() == 2) out.push_back(messages[1].value("content", ""));
        }
        return out;
    }
    // The 5W1H status documents by video.
    std::map<std::string, json> statuses() const {
        std::map<std::string, json> out;
        json body = get_json("/api/v1/agents/5w1h/status");
        if (body.is_null()) return out;
        for (const auto& v : body.at("videos")) out[v.at("uuid").get<std::string>()] = v.at("five_w1h_status");
        return out;
    }

    std::unique_ptr<testing_::StandinServer> chat_;
    Video sample_, face_;
};

TEST_F(IdentitySystemTest, ABoundTraceIsFoundByNameInItsVideoOnlyAndNamedToTheSceneSummaries) {
    // Both jobs at once, through the real follow-up chain.
    register_and_process(sample_);
    ASSERT_FALSE(HasFatalFailure());
    register_and_process(face_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_until(1500s, [&] { return settled(sample_) && settled(face_); }, 1s)) << tail(worker_log());
    for (const Video* v : {&sample_, &face_}) {
        ASSERT_EQ(scalar("SELECT status FROM monitor_jobs WHERE id = $1", db::Params().add(v->job_id)), "completed")
            << tail(worker_log());
    }

    // The job's own 5W1H run recorded its status for each video.
    auto recorded = statuses();
    for (const Video* v : {&sample_, &face_}) {
        ASSERT_TRUE(recorded.count(v->uuid)) << v->path.filename() << ": " << json(recorded).dump();
        EXPECT_EQ(recorded[v->uuid].value("status", ""), "completed") << recorded[v->uuid].dump();
    }

    // The trace of the sample with the most faces, and one face of it; the face video's traces
    // are numbered the same way.
    auto traces = sql("SELECT trace_id, min(face_id) FROM face_detections WHERE file_uuid = $1 AND trace_id IS NOT NULL "
                      "AND face_id IS NOT NULL GROUP BY trace_id ORDER BY count(*) DESC, trace_id LIMIT 1",
                      db::Params().add(sample_.uuid));
    ASSERT_EQ(traces.size(), 1u) << "the sample has no traced faces: " << tail(worker_log());
    const int trace = traces[0][0].as<int>();
    const std::string face_id = traces[0][1].c_str();
    EXPECT_NE(scalar("SELECT count(*) FROM face_detections WHERE file_uuid = $1 AND trace_id = $2",
                     db::Params().add(face_.uuid).add(trace)),
              "0")
        << "the face video has no trace " << trace << " to be confused with";
    EXPECT_TRUE(found("").empty()) << "no identity is bound yet";

    // An identity as an outside writer adds one; the answers name it by its dashed UUID.
    const std::string uuid =
        scalar("INSERT INTO identities (name, identity_type, source) VALUES ($1, 'people', 'tmdb') RETURNING uuid::text",
               db::Params().add(kActor));
    ASSERT_EQ(uuid.size(), 36u);
    json bound = ok_json(post("/api/v1/identity/" + uuid + "/bind", {{"file_uuid", sample_.uuid}, {"face_id", face_id}},
                              with_key()),
                         "bind");
    ASSERT_EQ(bound.value("success", false), true) << bound.dump();
    const std::vector<std::string> hits = found("ada");
    ASSERT_FALSE(hits.empty()) << "the bound trace is not found by name";
    for (const auto& hit : hits) EXPECT_EQ(hit, sample_.uuid + " " + std::to_string(trace));

    // The 5W1H batch over the sample (its summaries taken back) names the actor to the model.
    sql("UPDATE chunk SET summary_text = NULL WHERE file_uuid = $1 AND chunk_type = 'cut'",
        db::Params().add(sample_.uuid));
    const std::size_t sent_before = prompts().size();
    json batch = ok_json(post("/api/v1/agents/5w1h/batch", {{"file_uuids", {sample_.uuid}}}, with_key()), "5W1H batch");
    ASSERT_EQ(batch.at("jobs").size(), 1u) << batch.dump();
    EXPECT_EQ(batch.at("jobs").at(0).at("status"), "completed") << batch.dump();
    const auto sent = prompts();
    ASSERT_GT(sent.size(), sent_before) << "the batch asked the model nothing";
    bool named = false;
    for (std::size_t i = sent_before; i < sent.size(); ++i) {
        named |= sent[i].find("Actors: " + kActor + "\n") != std::string::npos &&
                 sent[i].find(fmt::format("trace_{} ({})", trace, kActor)) != std::string::npos;
    }
    EXPECT_TRUE(named) << "no scene prompt names the actor; the last one:\n" << sent.back();
    recorded = statuses();
    ASSERT_TRUE(recorded.count(sample_.uuid));
    EXPECT_EQ(recorded[sample_.uuid].value("status", ""), "completed") << recorded[sample_.uuid].dump();
    EXPECT_EQ(recorded[sample_.uuid].value("message", ""),
              batch.at("jobs").at(0).at("message").get<std::string>());

    // Deleted by the UUID the answers carry: the search is empty again, and so are the traces.
    http::Request request;
    request.method = "DELETE";
    request.url = base_ + "/api/v1/identity/" + uuid;
    request.headers = with_key();
    auto deleted = client_.send(request);
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_TRUE(found("ada").empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_bindings WHERE identity_type = 'trace'"), "0");

    // A seed that carries the trace's face: the identity agent, asked again, binds the trace
    // itself, in this video only.
    sql("INSERT INTO identities (name, source, face_embedding) SELECT $1, 'tmdb', embedding::vector "
        "FROM face_detections WHERE file_uuid = $2 AND face_id = $3 AND embedding IS NOT NULL",
        db::Params().add(kActor).add(sample_.uuid).add(face_id));
    ASSERT_EQ(scalar("SELECT count(*) FROM identities WHERE face_embedding IS NOT NULL"), "1")
        << "the face has no embedding";
    json analysed = ok_json(post("/api/v1/agents/identity/analyze", {{"file_uuid", sample_.uuid}}, with_key()),
                            "identity analyze");
    EXPECT_EQ(analysed.value("success", false), true) << analysed.dump();
    const std::vector<std::string> matched = found("lovelace");
    ASSERT_FALSE(matched.empty()) << "the identity agent bound no trace: " << tail(server_log());
    bool has_trace = false;
    for (const auto& hit : matched) {
        EXPECT_EQ(hit.rfind(sample_.uuid + " ", 0), 0u) << hit;
        has_trace |= hit == sample_.uuid + " " + std::to_string(trace);
    }
    EXPECT_TRUE(has_trace) << "the seed's own trace is not among the matches";
}

}  // namespace
