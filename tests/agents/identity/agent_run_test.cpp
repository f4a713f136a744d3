// test-labels: agents
// The identity agent on a test schema of the real database and a temporary output directory:
// speaker binding, the background run, what repeated runs write and the follow-up task that
// starts the run.
#include "agents/identity/agent_run.hpp"
#include "agents/identity/speaker_binding.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/identity/identity_agent_fixture.hpp"
#include "core/db/pool.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/processor/fake_root.hpp"
#include "core/task/registry.hpp"
#include "support/log_capture.hpp"
#include "worker/job_completion.hpp"

namespace agent = quorvane::agents::identity;
using nlohmann::json;
using quorvane::testing::LogCapture;

namespace {

// ---- speaker binding ----

TEST_F(IdentityAgentRun, SpeakerBindingNeedsMoreThanThreeTenthsOfTheTracesFrames) {
    // Trace 1 (identity 11): 3 of its 10 frames in S1's segment; trace 2 (identity 12): 4 of 10.
    add_trace(1, range(0, 10), 11);
    add_trace(2, range(200, 210), 12);
    write(flat(kFile, ".asrx.json"), R"({"segments":[
        {"speaker_id":"S1","start_time":0.0,"end_time":0.08},
        {"speaker_id":"S2","start_time":8.0,"end_time":8.12}]})");
    LogCapture log;
    EXPECT_EQ(agent::bind_speakers(pool(), kFile), 1u);
    EXPECT_EQ(bindings(), (std::vector<std::string>{
                              R"(12 S2 0.4 {"trace_id": 2, "total_frames": 10, "overlap_ratio": 0.4, "overlap_frames": 4})"}));
    EXPECT_EQ(log.count_starting_with("[SpeakerBind] Created 1/2 speaker bindings"), 1);
}

TEST_F(IdentityAgentRun, SpeakerBindingFramesAtTwentyFivePerSecondWithBothEndsInside) {
    add_trace(1, {24, 25, 50, 51}, 11);
    write(flat(kFile, ".asrx.json"), R"({"segments":[{"speaker":"S1","start":1.0,"end":2.0}]})");
    EXPECT_EQ(agent::bind_speakers(pool(), kFile), 1u);
    EXPECT_EQ(scalar("SELECT metadata->>'overlap_frames' || '/' || (metadata->>'total_frames') FROM identity_bindings"),
              "2/4");
}

TEST_F(IdentityAgentRun, SpeakerBindingReadsItsOwnKeyOrderAndSkipsAnEmptyWinner) {
    struct Case {
        const char* what;
        const char* segments;
        std::vector<std::string> values;  // identity_value of the bindings
    };
    const Case cases[] = {
        // A present start_time that is text gives 0.0; falling back to start would miss every frame.
        {"text start_time with a numeric start", R"([{"speaker_id":"S1","start_time":"0.5","start":5.0,"end":1.0}])",
         {"S1"}},
        {"a numeric speaker_id gives way to speaker", R"([{"speaker_id":7,"speaker":"S2","start":0,"end":1}])", {"S2"}},
        {"the empty id covers most: no binding although S3 covers 4 of 10",
         R"([{"speaker_id":"","start":0,"end":0.3},{"speaker_id":"S3","start":0,"end":0.12}])", {}},
        {"equal counts: the speaker met first keeps the place",
         R"([{"speaker_id":"S4","start":0,"end":1},{"speaker_id":"S5","start":0,"end":1}])", {"S4"}},
        {"a segment ending before it starts covers nothing", R"([{"speaker_id":"S6","start":1,"end":0}])", {}},
    };
    add_trace(1, range(0, 10), 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM identity_bindings");
        write(flat(kFile, ".asrx.json"), fmt::format(R"({{"segments":{}}})", c.segments));
        EXPECT_EQ(agent::bind_speakers(pool(), kFile), c.values.size());
        std::vector<std::string> values;
        for (const auto& r : sql("SELECT identity_value FROM identity_bindings")) values.push_back(r[0].c_str());
        EXPECT_EQ(values, c.values);
    }
}

TEST_F(IdentityAgentRun, SpeakerBindingTwiceLeavesOneRowAndCountsTheSame) {
    add_trace(1, range(0, 10), 11);
    add_trace(2, range(10, 20), 11);  // same identity, same speaker: one row, both count
    write(nested(kFile, ".asrx.json"), kAsrxDoc);
    EXPECT_EQ(agent::bind_speakers(pool(), kFile), 2u);
    EXPECT_EQ(agent::bind_speakers(pool(), kFile), 2u);
    EXPECT_EQ(scalar("SELECT count(*) FROM identity_bindings"), "1");
}

TEST_F(IdentityAgentRun, SpeakerBindingStopsEarlyWithItsInfoLines) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* line;
    };
    const auto traced = [this] { add_trace(1, range(0, 10), 11); };
    const Case cases[] = {
        // Unbound detections only; an unreadable ASRX path shows that no file was looked at.
        {"no trace carries an identity",
         [&] {
             add_trace(1, range(0, 10), std::nullopt);
             fs::create_directories(flat(kFile, ".asrx.json"));
         },
         "[SpeakerBind] No face traces with identities"},
        {"no ASRX file", traced, "[SpeakerBind] No ASRX file found"},
        {"the ASRX path is a directory", [&] { traced(); fs::create_directories(flat(kFile, ".asrx.json")); },
         "[SpeakerBind] No ASRX file found"},
        {"the ASRX file is not UTF-8", [&] { traced(); write(flat(kFile, ".asrx.json"), "{\"segments\":\"\xff\"}"); },
         "[SpeakerBind] No ASRX file found"},
        {"the ASRX file is not JSON", [&] { traced(); write(flat(kFile, ".asrx.json"), "{segments"); },
         "[SpeakerBind] No speakers found in ASRX data"},
        {"segments is not an array", [&] { traced(); write(flat(kFile, ".asrx.json"), R"({"segments":{}})"); },
         "[SpeakerBind] No speakers found in ASRX data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM face_detections");
        fs::remove_all(out_);
        fs::create_directories(out_);
        c.arrange();
        LogCapture log;
        EXPECT_EQ(agent::bind_speakers(pool(), kFile), 0u);
        std::vector<std::string> lines;
        for (const auto& e : log.entries()) {
            if (e.message.rfind("[SpeakerBind]", 0) == 0) lines.push_back(e.message);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST_F(IdentityAgentRun, AFailedSpeakerUpsertIsLoggedAndNotCounted) {
    add_trace(1, range(0, 10), 11);
    add_trace(2, range(100, 110), 12);
    write(flat(kFile, ".asrx.json"),
          R"({"segments":[{"speaker_id":"S_bad","start":0,"end":1},{"speaker_id":"S_ok","start":4,"end":5}]})");
    sql("ALTER TABLE identity_bindings ADD CONSTRAINT no_bad CHECK (identity_value <> 'S_bad')");
    LogCapture log;
    EXPECT_EQ(agent::bind_speakers(pool(), kFile), 1u);
    EXPECT_EQ(scalar("SELECT string_agg(identity_value, ',') FROM identity_bindings"), "S_ok");
    int warned = 0;
    for (const auto& e : log.entries()) {
        warned += e.level == spdlog::level::warn && e.message.find("S_bad") != std::string::npos &&
                  e.message.find("no_bad") != std::string::npos;
    }
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(log.count_starting_with("[SpeakerBind] Created 1/2 speaker bindings"), 1);
}

// ---- what the runs write ----

// Face matching gives a trace of the video a seed's identity: the run writes that trace's binding
// with the video, and a trace of the same number in another video stays unbound. A binding
// whose faces lost the identity meanwhile is taken back by the next run.
TEST_F(IdentityAgentRun, TheRunWritesTheTraceBindingsOfTheFacesItBound) {
    constexpr const char* kOther = "fedcba9876543210fedcba9876543210";
    const auto seed = db::row::int32(
        db::exec(pool(), "INSERT INTO identities (name, source, face_embedding) VALUES ('Ada', 'tmdb', '[1,0,0,0]') "
                         "RETURNING id")[0],
        "id");
    for (const char* file : {kFile, kOther}) {
        for (int frame = 0; frame < 3; ++frame) {
            db::exec(pool(),
                     "INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, embedding) "
                     "VALUES ($1, $2, 0.9, 3, $3::real[])",
                     db::Params().add(file).add(frame).add(std::string(file == kFile ? "{1,0,0,0}" : "{0,1,0,0}")));
        }
    }
    write(nested(kFile, ".face_clustered.json"), kFaceDoc);
    const auto trace_rows = [&] {
        return scalar("SELECT COALESCE(string_agg(identity_id || ' ' || file_uuid || ' ' || identity_value, ','), '') "
                      "FROM identity_bindings WHERE identity_type = 'trace'");
    };
    agent::run_identity_agent(*store_, kFile);
    EXPECT_EQ(scalar("SELECT count(*) FROM face_detections WHERE identity_id IS NOT NULL"), "3");
    EXPECT_EQ(trace_rows(), fmt::format("{} {} 3", seed, kFile));

    // Unbound behind the agent's back (as an outside writer would): the next run settles it.
    sql("UPDATE face_detections SET embedding = '{0,0,1,0}', identity_id = NULL");
    agent::run_identity_agent(*store_, kFile);
    EXPECT_EQ(trace_rows(), "");
}

// However the agent is run again for a video (a second analyze, a suggestion, the background
// run, the next job of the video), each of its persons keeps one row; the same person id in
// another video is a row of its own.
TEST_F(IdentityAgentRun, RepeatedRunsKeepOneIdentityPerVideoAndPerson) {
    constexpr const char* kOther = "fedcba9876543210fedcba9876543210";
    for (const char* file : {kFile, kOther}) write(nested(file, ".face_clustered.json"), kFaceDoc);
    write(nested(kFile, ".asrx.json"), kAsrxDoc);
    auto s = server();
    const std::string body = fmt::format(R"({{"file_uuid":"{}"}})", kFile);
    ASSERT_EQ(analyze(*s, body).status, 200u);
    const std::string first = scalar("SELECT string_agg(id || ' ' || uuid, ',' ORDER BY id) FROM identities");

    // A user names p1 and merges it away meanwhile; the agent keeps both.
    sql("UPDATE identities SET name = 'Anna', status = 'merged', metadata = metadata || "
        "'{\"merged_into\": \"x\"}' WHERE name = 'person_p1'");
    ASSERT_EQ(analyze(*s, body).status, 200u);
    const HttpReply suggested =
        s->request("POST", "/api/v1/agents/identity/suggest", {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(suggested.status, 200u) << suggested.body;
    agent::run_identity_agent(*store_, kFile);
    EXPECT_EQ(scalar("SELECT string_agg(id || ' ' || uuid, ',' ORDER BY id) FROM identities"), first)
        << "the rows of the first run, and no other";
    EXPECT_EQ(scalar("SELECT name || ' ' || status || ' ' || (metadata->>'merged_into') || ' ' || "
                     "(metadata->'speaker_ids')::text FROM identities WHERE source_person_id = 'p1'"),
              R"(Anna merged x ["SPEAKER_A"])");

    // The analysis of a later run replaces the stored one: without speakers now.
    fs::remove(nested(kFile, ".asrx.json"));
    agent::run_identity_agent(*store_, kFile);
    EXPECT_EQ(scalar("SELECT (metadata->'speaker_ids')::text || ' ' || (metadata->>'confidence') FROM identities "
                     "WHERE source_person_id = 'p1'"),
              "[] 0.5");

    ASSERT_EQ(analyze(*s, fmt::format(R"({{"file_uuid":"{}"}})", kOther)).status, 200u);
    EXPECT_EQ(scalar("SELECT string_agg(source_file_uuid || ' ' || source_person_id || ' ' || name, ',' "
                     "ORDER BY source_file_uuid, source_person_id) FROM identities"),
              fmt::format("{0} p1 Anna,{0} p2 person_p2,{1} p1 person_p1,{1} p2 person_p2", kFile, kOther));
}

// ---- the background run ----

TEST_F(IdentityAgentRun, TheRunLogsItsOutcomeAndReturnsBareReadErrors) {
    LogCapture log;
    // Unsafe: refused with a warn line, nothing read or written.
    write(out_ / ".face_clustered.json", kFaceDoc);
    agent::run_identity_agent(*store_, "");
    agent::run_identity_agent(*store_, "../x");
    EXPECT_EQ(log.count_starting_with("[IdentityAgent] Refusing file UUID \"\""), 1);
    EXPECT_EQ(log.count_starting_with("[IdentityAgent] Refusing file UUID \"../x\""), 1);

    agent::run_identity_agent(*store_, kFile);
    EXPECT_EQ(log.count_starting_with(std::string("[IdentityAgent] face_clustered.json not found for ") + kFile), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "0");

    fs::create_directories(nested(kFile, ".face_clustered.json"));
    try {
        agent::run_identity_agent(*store_, kFile);
        ADD_FAILURE() << "a directory at the face path must fail the run";
    } catch (const quorvane::Error& e) {
        EXPECT_STREQ(e.what(), "Is a directory");
    }

    // The output directory is read at every call.
    quorvane::testing::TempDir other;
    write(other.path() / kFile / (std::string(kFile) + ".face_clustered.json"), kFaceDoc);
    ::setenv("QUORVANE_OUTPUT_DIR", other.path().c_str(), 1);
    agent::run_identity_agent(*store_, kFile);
    EXPECT_EQ(log.count_starting_with(
                  fmt::format("[IdentityAgent] Done for {}: 2 identities, 0 face matches, 0 speaker bindings", kFile)),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "2");
}

TEST_F(IdentityAgentRun, AFinishedJobWithFaceAndAsrxStartsOneRunAndTmdbMatchingWhenEnabled) {
    namespace worker = quorvane::worker;
    QV_REQUIRE_SERVICE(redis_url, "REDIS_URL");
    quorvane::testing::FakeProjectRoot root;
    root.script("store_traced_faces.py", "exit 0\n");
    auto redis = std::make_shared<db::RedisClient>(redis_url);
    const std::vector<db::ProcessorType> kinds = {db::ProcessorType::face, db::ProcessorType::asrx};

    // Two videos, apart from every other test's Redis keys: TMDb matching off, then on.
    const std::pair<const char*, bool> cases[] = {{kJobFile, false}, {"6d1f8b52e3ca4a9f8b4d7c2e1f3a5b88", true}};
    for (const auto& [file, tmdb] : cases) {
        SCOPED_TRACE(file);
        write(nested(file, ".face_clustered.json"), kFaceDoc);
        write(nested(file, ".asrx.json"), kAsrxDoc);
        const auto job = std::stoi(scalar(fmt::format(
            "INSERT INTO monitor_jobs (uuid, video_path, status) VALUES ('{}', '/v.mp4', 'running') RETURNING id", file)));
        register_videos({file});
        for (auto kind : kinds) {
            auto id = store_->create_processor_result(job, kind, file);
            sql(fmt::format("UPDATE processor_results SET status = 'completed' WHERE id = {}", id));
        }
        worker::FollowUpOptions options;  // the real agents
        options.project_root = root.root();
        // The face-trace chain's later steps fail here (no video row, no graph script): with no
        // retry left it has ended for good, and the agents that wait for it run at once.
        options.max_attempts = 1;
        options.tmdb_enabled = [tmdb = tmdb] { return tmdb; };
        auto tasks = std::make_shared<quorvane::core::task::TaskRegistry>();
        auto check = worker::make_completion_check(options);
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            check(worker::CompletionContext{store_, redis, tasks, out_},
                  worker::CompletionRequest{job, file, kinds.size(), kinds});
        }
        tasks->wait_all();
        EXPECT_EQ(log.count_starting_with(fmt::format("[IdentityAgent] Done for {}: 2 identities", file)), 1);
        EXPECT_EQ(log.count_starting_with("[TKG-MATCH] No TMDb identities with face embeddings"), tmdb ? 1 : 0);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM identities WHERE source = 'auto'"), "4");

    // The next job of the first video runs the agent again and adds no identity.
    const auto again = std::stoi(scalar(fmt::format(
        "INSERT INTO monitor_jobs (uuid, video_path, status) VALUES ('{}', '/v.mp4', 'running') RETURNING id",
        kJobFile)));
    for (auto kind : kinds) {
        auto id = store_->create_processor_result(again, kind, kJobFile);
        sql(fmt::format("UPDATE processor_results SET status = 'completed' WHERE id = {}", id));
    }
    worker::FollowUpOptions options;
    options.project_root = root.root();
    options.max_attempts = 1;  // as above: the face-trace chain ends for good at once
    auto tasks = std::make_shared<quorvane::core::task::TaskRegistry>();
    LogCapture log;
    worker::make_completion_check(options)(worker::CompletionContext{store_, redis, tasks, out_},
                                           worker::CompletionRequest{again, kJobFile, kinds.size(), kinds});
    tasks->wait_all();
    EXPECT_EQ(log.count_starting_with(fmt::format("[IdentityAgent] Done for {}: 2 identities", kJobFile)), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM identities WHERE source = 'auto'"), "4");
}

}  // namespace
