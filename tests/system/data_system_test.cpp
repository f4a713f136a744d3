// test-labels: system
// Videos whose data the pipeline used to lose, through the built programs as a user runs them:
// `quorvane server` and one `quorvane_playground worker` on the local services, used over
// HTTP (the database is read to check what was stored, and written only to take back the
// scene summaries so that the 5W1H endpoint has scenes to summarise):
//   - a sound track of digital silence and no sound track at all: the jobs complete and the
//     scenes are stored, "No Audio";
//   - a sentence spoken over a cut: one scene's child, found by the smart search;
//   - the identity agent run again for a video (two analyzes, a second job): no new identity;
//   - the 5W1H analyze rebuilds the sentence vectors it clears before it answers, and answers
//     success false when the embedding server has stopped.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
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
namespace testing_ = quorvane::testing;
using json = nlohmann::json;
using quorvane::testing::read_file;
using quorvane::testing::wait_until;

struct Video {
    fs::path path;
    std::string uuid;
    int job_id = 0;
};

// The scene summary the chat stand-in gives the 5W1H agent: long enough to be kept.
const std::string kSummary = "A presenter speaks to the camera in two shots.";

class DataSystemTest : public testing_::SystemFixture {
protected:
    void SetUp() override {
        if (!isolate("dsys")) return;
        // Both programs summarise with the shared chat stand-in, answering a scene summary.
        const std::string reply = json{{"scene_summary", kSummary}, {"5w1h", {{"who", "a presenter"}}}}.dump();
        ::setenv("QUORVANE_LLM_SUMMARY_URL",
                 (embed_url_ + "/reply=" + quorvane::core::config::parse::percent_encode(reply) +
                  "/v1/chat/completions")
                     .c_str(),
                 1);

        const auto& media = testing_::media_fixtures();
        fs::create_directories(dir_.path() / "videos");
        silent_.path = dir_.path() / "videos" / "silent.mp4";  // a sound track of digital silence
        mute_.path = dir_.path() / "videos" / "text.mp4";      // no audio stream at all
        fs::copy_file(media / "silent.mp4", silent_.path);
        fs::copy_file(media / "text.mp4", mute_.path);
        make_talk();

        ASSERT_NO_FATAL_FAILURE(create_key("data-test"));

        // The server embeds with a stand-in of its own, which the test stops; the worker with
        // the shared one.
        server_embedder_ = std::make_unique<testing_::StandinServer>(testing_::source_dir() /
                                                                     "tests/standins/llm/llm_standin.py");
        ::setenv("QUORVANE_EMBED_URL", server_embedder_->url().c_str(), 1);
        start_server();
        ::setenv("QUORVANE_EMBED_URL", embed_url_.c_str(), 1);
        if (HasFatalFailure()) return;
        start_worker();
    }

    // talk.mp4, 320x240 at 25 fps: the portrait on black, then mirrored on white, with the
    // speech fixture's sound; the cut falls 0.6 s into the second sentence, so that sentence
    // runs over it with most of it in the second shot.
    void make_talk() {
        const auto& media = testing_::media_fixtures();
        const json spoken = json::parse(read_file(media / "speech.json")).at("spoken");
        second_sentence_ = {spoken.at(1).at(0).get<double>(), spoken.at(1).at(1).get<double>()};
        cut_ = second_sentence_.first + 0.6;
        const double length = second_sentence_.second + 0.5;
        talk_.path = dir_.path() / "videos" / "talk.mp4";
        testing_::talk_video(talk_.path, cut_, length - cut_);
    }

    // Registers the video and triggers a job for it.
    void register_and_process(Video& v) const {
        json reg = ok_json(post("/api/v1/files/register", {{"file_path", v.path.string()}}, with_key()), "register");
        ASSERT_EQ(reg.value("success", false), true) << reg.dump();
        v.uuid = reg.at("file_uuid").get<std::string>();
        trigger(v);
    }
    void trigger(Video& v) const {
        json job = ok_json(post("/api/v1/file/" + v.uuid + "/process", json::object(), with_key()), "trigger");
        ASSERT_TRUE(job.contains("job_id")) << job.dump();
        v.job_id = job.at("job_id").get<int>();
    }
    std::string job_status(const Video& v) const {
        return scalar("SELECT status FROM monitor_jobs WHERE id = $1", db::Params().add(v.job_id));
    }
    bool settled(const Video& v) const { return job_settled(v.job_id); }
    // The identity agent's identities (only the talk shows a face).
    long identities() const { return std::stol(scalar("SELECT count(*) FROM identities WHERE source = 'auto'")); }
    // The smart search's hits for the video: their texts.
    std::vector<std::string> found_texts(const Video& v, const std::string& query) const {
        json hits = ok_json(post("/api/v1/search/smart", {{"uuid", v.uuid}, {"query", query}}), "smart search");
        std::vector<std::string> out;
        if (hits.is_null()) return out;
        for (const auto& hit : hits.at("results")) out.push_back(hit.value("raw_text", json("")).get<std::string>());
        return out;
    }

    std::unique_ptr<testing_::StandinServer> server_embedder_;
    Video silent_, mute_, talk_;
    std::pair<double, double> second_sentence_;
    double cut_ = 0.0;
};

TEST_F(DataSystemTest, SilenceCutsRepeatedAgentsAndRewrittenSentencesKeepTheirData) {
    for (Video* v : {&silent_, &mute_, &talk_}) {
        register_and_process(*v);
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(wait_until(1500s, [&] { return settled(silent_) && settled(mute_) && settled(talk_); }, 1s))
        << tail(worker_log());

    // ---- no speech: the jobs complete and every scene is stored, without a transcript ----------
    for (const Video* v : {&silent_, &mute_}) {
        SCOPED_TRACE(v->path.filename().string());
        EXPECT_EQ(job_status(*v), "completed");
        EXPECT_EQ(scalar("SELECT string_agg(processor || ':' || status, ' ' ORDER BY processor) FROM "
                         "processor_results WHERE job_id = $1 AND status <> 'completed'",
                         db::Params().add(v->job_id)),
                  "NULL");
        const json asr = json::parse(read_file(out_dir() / (v->uuid + ".asr.json")));
        EXPECT_TRUE(asr.at("segments").empty()) << asr.dump();
        const json cut = json::parse(read_file(out_dir() / (v->uuid + ".cut.json")));
        ASSERT_FALSE(cut.at("scenes").empty());
        EXPECT_EQ(scalar("SELECT count(*) || ' ' || string_agg(DISTINCT summary_text || '/' || text_content || '/' || "
                         "cardinality(child_chunk_ids), ',') FROM chunk WHERE file_uuid = $1 AND chunk_type = 'cut'",
                         db::Params().add(v->uuid)),
                  fmt::format("{} No Audio//0", cut.at("scenes").size()));
        EXPECT_EQ(scalar("SELECT count(*) FROM chunk WHERE file_uuid = $1 AND chunk_type = 'sentence'",
                         db::Params().add(v->uuid)),
                  "0");
    }

    // ---- the sentence over the cut: one scene's child, and found by meaning ------------------------
    ASSERT_EQ(job_status(talk_), "completed") << tail(worker_log());
    ASSERT_EQ(scalar("SELECT count(*) FROM chunk WHERE file_uuid = $1 AND chunk_type = 'cut'", db::Params().add(talk_.uuid)),
              "2");
    auto crossing = sql("SELECT chunk_id, text_content FROM chunk WHERE file_uuid = $1 AND chunk_type = 'sentence' "
                        "AND start_time < $2 AND end_time > $2",
                        db::Params().add(talk_.uuid).add(cut_));
    ASSERT_EQ(crossing.size(), 1u) << "the recogniser heard no sentence over the cut at " << cut_;
    const std::string crossing_id = crossing[0][0].c_str();
    const std::string crossing_text = crossing[0][1].c_str();
    EXPECT_EQ(scalar("SELECT string_agg(chunk_id, ',') FROM chunk WHERE file_uuid = $1 AND chunk_type = 'cut' "
                     "AND $2 = ANY(child_chunk_ids)",
                     db::Params().add(talk_.uuid).add(crossing_id)),
              "scene_2")
        << "most of the sentence lies after the cut";
    auto found = [&](const std::vector<std::string>& texts, const std::string& text) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(found(found_texts(talk_, crossing_text), crossing_text)) << crossing_text;

    // ---- the identity agent run again adds no identity ------------------------------------------
    // The job's own agent run may have come before the face traces it reads (both start when
    // the job completes); the first analyze finds them.
    const long before = identities();
    json analysed_once = ok_json(post("/api/v1/agents/identity/analyze", {{"file_uuid", talk_.uuid}}, with_key()),
                                 "identity analyze");
    ASSERT_FALSE(analysed_once.value("identities", json::array()).empty()) << analysed_once.dump();
    const long people = identities();
    ASSERT_GT(people, 0) << "the identity agent stored no identity for the talk";
    EXPECT_TRUE(before == 0 || before == people) << before << " then " << people;
    json analysed_twice = ok_json(post("/api/v1/agents/identity/analyze", {{"file_uuid", talk_.uuid}}, with_key()),
                                  "identity analyze");
    EXPECT_EQ(analysed_twice.value("success", false), true) << analysed_twice.dump();
    EXPECT_EQ(identities(), people);
    const int first_job = talk_.job_id;
    trigger(talk_);
    ASSERT_NE(talk_.job_id, first_job);
    ASSERT_TRUE(wait_until(900s, [&] { return settled(talk_); }, 1s)) << tail(worker_log());
    EXPECT_EQ(job_status(talk_), "completed");
    EXPECT_EQ(scalar("SELECT count(*) FROM job_follow_ups WHERE job_id = $1 AND task = 'identity_agent' "
                     "AND finished_at IS NOT NULL",
                     db::Params().add(talk_.job_id)),
              "1");
    EXPECT_EQ(identities(), people) << "the second job's identity agent added identities";

    // ---- the 5W1H analyze rebuilds the vectors it clears ------------------------------------------
    const std::string take_back_summaries =
        "UPDATE chunk SET summary_text = NULL WHERE file_uuid = $1 AND chunk_type = 'cut'";
    sql(take_back_summaries, db::Params().add(talk_.uuid));
    const json analysed = ok_json(post("/api/v1/agents/5w1h/analyze", {{"file_uuid", talk_.uuid}}, with_key()), "5W1H");
    EXPECT_EQ(analysed.value("success", false), true) << analysed.dump();
    EXPECT_EQ(analysed.value("scenes_processed", 0), 2) << analysed.dump();
    EXPECT_EQ(scalar("SELECT count(*) FILTER (WHERE text_content LIKE '%Scene: ' || $2) || '/' || count(*) || ' ' || "
                     "count(*) FILTER (WHERE embedding IS NULL) FROM chunk WHERE file_uuid = $1 AND chunk_type = "
                     "'sentence'",
                     db::Params().add(talk_.uuid).add(kSummary)),
              fmt::format("{0}/{0} 0", scalar("SELECT count(*) FROM chunk WHERE file_uuid = $1 AND chunk_type = "
                                              "'sentence'",
                                              db::Params().add(talk_.uuid))))
        << "every sentence rewritten and embedded again";
    EXPECT_TRUE(found(found_texts(talk_, crossing_text), crossing_text)) << crossing_text;

    // The server's embedding stand-in stops: the summaries are stored, the answer says what was lost.
    server_embedder_.reset();
    sql(take_back_summaries, db::Params().add(talk_.uuid));
    auto refused = post("/api/v1/agents/5w1h/analyze", {{"file_uuid", talk_.uuid}}, with_key());
    EXPECT_EQ(refused.status, 502) << refused.body;
    const json why = json::parse(refused.body);
    EXPECT_EQ(why.value("success", true), false) << refused.body;
    EXPECT_NE(why.value("error", "").find("sentence vectors were not rebuilt"), std::string::npos) << refused.body;
    EXPECT_EQ(scalar("SELECT count(*) FROM chunk WHERE file_uuid = $1 AND chunk_type = 'cut' AND summary_text = $2",
                     db::Params().add(talk_.uuid).add(kSummary)),
              "2");
}

}  // namespace
