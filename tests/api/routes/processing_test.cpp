// test-labels: api
// The processing trigger over the real router, a PostgreSQL schema of its own and a
// redis-server of its own.
#include "api/routes/processing.hpp"

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server/routes.hpp"
#include "core/db/pool.hpp"
#include "support/server_api_fixture.hpp"

namespace server = quorvane::api::server;
namespace db = quorvane::core::db;
using nlohmann::json;

namespace {

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

std::string process_path(const std::string& uuid) { return "/api/v1/file/" + uuid + "/process"; }

class Trigger : public quorvane::testing::ServerApiFixture {
protected:
    std::string jobs_count() const { return scalar("SELECT COUNT(*) FROM monitor_jobs"); }
    std::string video_status(const std::string& uuid = kUuid) const {
        return scalar("SELECT status FROM videos WHERE file_uuid = '" + uuid + "'");
    }
    std::string processing_status(const std::string& uuid = kUuid) const {
        return scalar("SELECT processing_status::text FROM videos WHERE file_uuid = '" + uuid + "'");
    }
    // The job's processors as a JSON array ("null" for a NULL column).
    json job_processors(const std::string& job_id) const {
        return json::parse(scalar("SELECT COALESCE(array_to_json(processors)::text, 'null') FROM monitor_jobs "
                                  "WHERE id = " + job_id));
    }
};

TEST_F(Trigger, RegisteredVideoAnswersTheJobAndMarksTheVideo) {
    add_video(kUuid, "clip.mp4", 250);
    auto reply = post_json(process_path(kUuid), R"({"processors":["asr"]})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string id = scalar("SELECT id FROM monitor_jobs");
    EXPECT_EQ(reply.body, std::string(R"({"job_id":)") + id + R"(,"file_uuid":")" + kUuid +
                              R"(","status":"PENDING","pids":[],"message":"Processing triggered for clip.mp4"})");
    EXPECT_EQ(scalar("SELECT status || ' ' || uuid || ' ' || video_path || ' ' || video_id::text FROM monitor_jobs"),
              "pending " + std::string(kUuid) + " /videos/clip.mp4 " + scalar("SELECT id FROM videos"));
    EXPECT_EQ(video_status(), "processing");
    auto doc = json::parse(processing_status());
    EXPECT_EQ(doc["phase"], "PROCESSING");
    EXPECT_EQ(doc["active_processors"], json::parse(R"(["ASR"])"));
    EXPECT_EQ(doc["progress"]["ASR"]["total_frames"], 250);
}

TEST_F(Trigger, UnknownVideoIsNotFoundAndWritesNothing) {
    add_video(kUuid);
    const std::string before = processing_status();
    auto reply = post_json(process_path("ffffffffffffffffffffffffffffffff"), R"({"processors":["asr"]})");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "File not found");
    EXPECT_EQ(jobs_count(), "0");
    EXPECT_EQ(video_status(), "pending");
    EXPECT_EQ(processing_status(), before);
}

TEST_F(Trigger, GivenProcessorsAreStoredExactlyAndInOrder) {
    add_video(kUuid);
    struct Case {
        const char* name;
        std::vector<std::string> processors;
    };
    // Each element must arrive as one array element, whatever array-literal syntax it holds.
    const Case kCases[] = {
        {"a real name and an unknown one", {"face", "nope"}},
        {"quote, backslash, comma, braces", {"a\"b\\c,d{e}f", "face"}},
        {"texts the array syntax gives meaning", {"NULL", " spaced ", "", "{}", "\\\\", "\""}},
        {"a statement in a name", {"x'); DELETE FROM monitor_jobs; --"}},
        {"an empty list", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        json body = {{"processors", c.processors}};
        auto reply = post_json(process_path(kUuid), body.dump());
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const std::string id = std::to_string(json::parse(reply.body)["job_id"].get<int>());
        EXPECT_EQ(job_processors(id), json(c.processors));
        // The status document lists the same processors (upper-cased by the store).
        auto doc = json::parse(processing_status());
        EXPECT_EQ(doc["active_processors"].size(), c.processors.size());
    }
    EXPECT_EQ(jobs_count(), std::to_string(std::size(kCases)));
}

TEST_F(Trigger, WithoutProcessorsTheJobKeepsItsColumnAndTheStatusListsTheEightDefaults) {
    add_video(kUuid);
    sql("UPDATE videos SET total_frames = NULL");
    for (const char* body : {"{}", R"({"rules":["rule1"]})", R"({"processors":null})"}) {
        SCOPED_TRACE(body);
        auto reply = post_json(process_path(kUuid), body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const std::string id = std::to_string(json::parse(reply.body)["job_id"].get<int>());
        EXPECT_EQ(job_processors(id), json(nullptr));
        auto doc = json::parse(processing_status());
        EXPECT_EQ(doc["active_processors"],
                  json::parse(R"(["ASR","CUT","YOLO","OCR","FACE","POSE","ASRX","VISUAL_CHUNK"])"));
        EXPECT_EQ(doc["total_frames"], 0);
    }
}

TEST_F(Trigger, ArrayFormOfTheBodyIsReadByPosition) {
    add_video(kUuid);
    auto reply = post_json(process_path(kUuid), R"([["rule1"],["cut","scene"]])");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string id = std::to_string(json::parse(reply.body)["job_id"].get<int>());
    EXPECT_EQ(job_processors(id), json::parse(R"(["cut","scene"])"));
}

TEST_F(Trigger, BodiesTheReaderRefusesNeverReachTheStore) {
    add_video(kUuid);
    EXPECT_EQ(server_->request("POST", process_path(kUuid), {{"Content-Type", "text/plain"}}, "{}").status, 415u);
    EXPECT_EQ(post_json(process_path(kUuid), "{").status, 400u);
    EXPECT_EQ(post_json(process_path(kUuid), R"({"processors":"asr"})").status, 422u);
    EXPECT_EQ(post_json(process_path(kUuid), R"({"processors":[1]})").status, 422u);
    EXPECT_EQ(jobs_count(), "0");
}

TEST_F(Trigger, FailingStatusUpdateLeavesNoJobAndARetrySucceeds) {
    add_video(kUuid);
    const std::string before = processing_status();
    sql("CREATE FUNCTION refuse_processing() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.status = 'processing' THEN RAISE EXCEPTION 'status change refused'; END IF; "
        "RETURN NEW; END $$");
    sql("CREATE TRIGGER refuse_processing BEFORE UPDATE ON videos FOR EACH ROW EXECUTE FUNCTION refuse_processing()");

    auto reply = post_json(process_path(kUuid), R"({"processors":["asr","cut"]})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body.rfind("Failed to update asset status: ", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find("status change refused"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("postgres"), std::string::npos) << reply.body;
    EXPECT_EQ(jobs_count(), "0");
    EXPECT_EQ(video_status(), "pending");
    EXPECT_EQ(processing_status(), before);

    sql("DROP TRIGGER refuse_processing ON videos");
    auto retry = post_json(process_path(kUuid), R"({"processors":["asr","cut"]})");
    ASSERT_EQ(retry.status, 200u) << retry.body;
    EXPECT_EQ(jobs_count(), "1");
    EXPECT_EQ(video_status(), "processing");
}

TEST_F(Trigger, FailingProcessingStatusWriteRollsBackTheJobAndTheStatus) {
    add_video(kUuid);
    // Refuses the second update of the row in the request: the processing-status document.
    sql("CREATE FUNCTION refuse_document() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.processing_status IS DISTINCT FROM OLD.processing_status THEN "
        "RAISE EXCEPTION 'document refused'; END IF; RETURN NEW; END $$");
    sql("CREATE TRIGGER refuse_document BEFORE UPDATE ON videos FOR EACH ROW EXECUTE FUNCTION refuse_document()");
    auto reply = post_json(process_path(kUuid), "{}");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body.rfind("Failed to init processing status: ", 0), 0u) << reply.body;
    EXPECT_EQ(jobs_count(), "0");
    EXPECT_EQ(video_status(), "pending");
}

TEST_F(Trigger, StatusChangeIsSeenThroughTheSharedStoresCache) {
    add_video(kUuid);
    ASSERT_EQ(state_->db->get_video_by_uuid(kUuid)->status, db::VideoStatus::pending);  // now cached
    ASSERT_EQ(post_json(process_path(kUuid), "{}").status, 200u);
    auto cached = state_->db->get_video_by_uuid(kUuid);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, db::VideoStatus::processing);
    ASSERT_TRUE(cached->processing_status);
    EXPECT_EQ((*cached->processing_status)["phase"], "PROCESSING");
}

TEST_F(Trigger, UpperCaseUuidNamesTheSameVideo) {
    add_video(kUuid);
    std::string upper = kUuid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    hset(prefix() + "worker:job:" + kUuid + ":processor:asr", {{"pid", "31"}});
    auto reply = post_json(process_path(upper), "{}");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto body = json::parse(reply.body);
    EXPECT_EQ(body["file_uuid"], upper);  // echoed as given
    EXPECT_EQ(body["pids"], json::parse("[31]"));
    EXPECT_EQ(scalar("SELECT uuid FROM monitor_jobs"), kUuid);
    EXPECT_EQ(video_status(), "processing");
}

TEST_F(Trigger, PidsComeFromTheSevenHashesInProbeOrder) {
    add_video(kUuid);
    const std::string base = prefix() + "worker:job:" + kUuid + ":processor:";
    hset(base + "pose", {{"pid", "7"}});
    hset(base + "asr", {{"pid", "4242"}});
    hset(base + "cut", {{"pid", "not a pid"}});
    hset(base + "asrx", {{"status", "running"}});  // no pid field
    hset(base + "yolo", {{"pid", "99999999999"}});  // beyond 32 bits
    hset(base + "ocr", {{"pid", "-3"}});
    hset(base + "face", {{"pid", " 12"}});
    hset(base + "visual_chunk", {{"pid", "55"}});   // not probed
    redis({"SET", base + "story", "a plain value"});
    auto reply = post_json(process_path(kUuid), "{}");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["pids"], json::parse("[4242,-3,7]"));
}

TEST_F(Trigger, RedisStoppedStillTriggersWithNoPids) {
    add_video(kUuid);
    hset(prefix() + "worker:job:" + kUuid + ":processor:asr", {{"pid", "31"}});
    stop_redis();
    auto reply = post_json(process_path(kUuid), "{}");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["pids"], json::array());
    EXPECT_EQ(jobs_count(), "1");
}

TEST_F(Trigger, TheRouteNeedsAKey) {
    quorvane::testing::TestServer::Options o;
    o.state = state_;
    quorvane::testing::TestServer keyed(std::move(o));
    add_video(kUuid);
    EXPECT_EQ(keyed.request("POST", process_path(kUuid), {{"Content-Type", "application/json"}}, "{}").status, 401u);
    EXPECT_EQ(jobs_count(), "0");
}

TEST(ClientErrorText, OnlyTheOutermostMessageAndNoConnectionDetails) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string expected;
    };
    auto thrown = [](auto make) {
        try {
            make();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    const Case kCases[] = {
        {"a context over a cause that names the URL",
         thrown([] {
             throw quorvane::Error("postgres://quorvane:secret@10.0.0.5/db refused").with_context("pool closed");
         }),
         "pool closed"},
        {"a database error keeps its own text",
         thrown([] { throw db::DatabaseError("ERROR:  status change refused", "P0001"); }),
         "ERROR:  status change refused"},
        {"a typed error with context",
         thrown([] {
             quorvane::with_context("statement failed", [] { throw db::DatabaseError("deadlock detected", "40P01"); });
         }),
         "statement failed"},
        {"a failed connection names host and user",
         thrown([] {
             throw db::DatabaseError("connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password "
                                     "authentication failed for user \"quorvane\"");
         }),
         "connection to the database failed"},
        {"another exception", thrown([] { throw std::runtime_error("plain"); }), "plain"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(server::client_error_text(e), c.expected);
        }
    }
}

}  // namespace
