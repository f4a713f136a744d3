// The compute-resource registry routes against the local PostgreSQL, served by the in-process
// test server.
// test-labels: identity
#include "api/routes/identity_api.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_routes_fixture.hpp"

using nlohmann::ordered_json;
using quorvane::testing::ApiRoutesFixture;
using quorvane::testing::Headers;
using quorvane::testing::HttpReply;
using quorvane::testing::keys_of;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

// These tests register compute resources, send heartbeats and list them over HTTP, then read the
// table back by SQL to see what each request really changed. The fixture makes a user key for each
// test, and the write helpers send it. Replies to writes are compared with one fixed envelope,
// which looks the same whether or not a row was touched, so the row checks carry the proof.
// Several tests first set timestamps or the status to known old values by SQL, because otherwise a
// renewed value could not be told from an untouched one.
class ResourceRegistry : public ApiRoutesFixture {
protected:
    void SetUp() override {
        ApiRoutesFixture::SetUp();
        // A skip or fatal failure in the base setup only returns from that function, not from this
        // one. Without this check the next line would go on to use a store that may not be ready.
        if (IsSkipped() || HasFatalFailure()) return;
        key_ = {{"X-API-Key", store_user_key()}};
    }

    // The headers are passed by the caller, so a test can post with a key, with a different one or
    // with none.
    HttpReply post(const std::string& path, const std::string& body, Headers headers) const {
        return server_->post_json(path, body, std::move(headers));
    }
    HttpReply post_with_key(const std::string& path, const std::string& body) const { return post(path, body, key_); }

    // The reply of a write, which must be the fixed success envelope with `message`.
    void expect_done(const HttpReply& reply, const std::string& message) const {
        // These checks are not fatal, so a test carries on after a failed write and its later row
        // checks show what state was left behind.
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        // The message is pasted into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        EXPECT_EQ(reply.body, R"({"success":true,"message":")" + message + R"(","data":null})");
    }

    std::string column(const std::string& id, const std::string& expression) const {
        // The expression goes into the SQL as it stands, which lets callers use casts and
        // comparisons as well as column names. A comparison comes back as t or f, and a null
        // column as the text NULL. The id is pasted between quotes, so it must not contain one.
        return scalar("SELECT " + expression + " FROM resources WHERE resource_id = '" + id + "'");
    }

    // It holds only the key header. Tests that call the server's request method directly must add
    // the content type themselves.
    Headers key_;
};

TEST_F(ResourceRegistry, RegisteringAgainReplacesEveryFieldAndKeepsCreatedAt) {
    // The body also carries a field the route does not know, which is ignored, and metadata that
    // is an array, which is stored like an object.
    expect_done(post_with_key("/api/v1/resource/register",
                              R"({"resource_id":"gpu-1","resource_type":"gpu","category":"compute",)"
                              R"("capabilities":{"vram_gb":24},"config":{"slots":2},"metadata":[1,2],"extra":"x"})"),
                "Resource registered successfully");
    // The text has a space after the colon that the request did not have, because PostgreSQL
    // prints jsonb in its own form. The expected strings follow that form and not the sent one.
    EXPECT_EQ(column("gpu-1", "capabilities::text"), R"({"vram_gb": 24})");
    EXPECT_EQ(column("gpu-1", "config::text"), R"({"slots": 2})");
    EXPECT_EQ(column("gpu-1", "metadata::text"), "[1, 2]");
    EXPECT_EQ(column("gpu-1", "status"), "online");
    EXPECT_EQ(column("gpu-1", "last_heartbeat IS NOT NULL"), "t");

    // Age the row, and let a heartbeat change the status, so the second registration shows
    // what it renews.
    sql("UPDATE resources SET created_at = '2001-01-01 00:00:00+00', last_heartbeat = '2001-01-01 00:00:00+00'");
    expect_done(post_with_key("/api/v1/resource/heartbeat", R"({"resource_id":"gpu-1","status":"busy"})"),
                "Heartbeat received");
    EXPECT_EQ(column("gpu-1", "status"), "busy");
    // The heartbeat has just renewed the time, so it is set back once more. Otherwise the later
    // check on last_heartbeat would pass even if the second registration left it alone.
    sql("UPDATE resources SET last_heartbeat = '2001-01-01 00:00:00+00'");

    // Capabilities is an explicit null and metadata is absent. Both must end up null, which shows
    // that a registration replaces the row's values and does not merge them with the old ones.
    expect_done(post_with_key("/api/v1/resource/register",
                              R"({"resource_id":"gpu-1","resource_type":"accelerator","category":"inference",)"
                              R"("capabilities":null,"config":{"slots":4}})"),
                "Resource registered successfully");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM resources"), "1");
    EXPECT_EQ(column("gpu-1", "resource_type"), "accelerator");
    EXPECT_EQ(column("gpu-1", "category"), "inference");
    EXPECT_EQ(column("gpu-1", "capabilities"), "NULL");
    EXPECT_EQ(column("gpu-1", "config::text"), R"({"slots": 4})");
    EXPECT_EQ(column("gpu-1", "metadata"), "NULL");  // left out of the second body
    // The heartbeat had left the status at busy, so online here comes from the second
    // registration.
    EXPECT_EQ(column("gpu-1", "status"), "online");
    // The aged value lies one day before this limit, so any current time passes and the old one
    // fails, without comparing clocks exactly.
    EXPECT_EQ(column("gpu-1", "last_heartbeat > '2001-01-02'"), "t");
    // Only created_at must survive the second registration, and the exact aged value proves that
    // it was not written again.
    EXPECT_EQ(column("gpu-1", "created_at = '2001-01-01 00:00:00+00'"), "t");
}

TEST_F(ResourceRegistry, HeartbeatSetsTheStatusAndNeverCreatesARow) {
    expect_done(post_with_key("/api/v1/resource/register",
                              R"({"resource_id":"cpu-1","resource_type":"cpu","category":"compute"})"),
                "Resource registered successfully");
    struct Case {
        std::string body;
        std::string status;
    };
    // An absent or null status means online, while an empty string is a value of its own and is
    // stored as sent. The order matters: each online case follows a different status, so a
    // heartbeat that left the column alone would fail.
    const Case kCases[] = {
        {R"({"resource_id":"cpu-1","status":"draining"})", "draining"},
        {R"({"resource_id":"cpu-1"})", "online"},
        {R"({"resource_id":"cpu-1","status":"Busy / 50%"})", "Busy / 50%"},
        {R"({"resource_id":"cpu-1","status":null})", "online"},
        {R"({"resource_id":"cpu-1","status":""})", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        // Ageing the row before each case makes every heartbeat prove its own renewal and not
        // inherit the one before.
        sql("UPDATE resources SET last_heartbeat = '2001-01-01 00:00:00+00'");
        expect_done(post_with_key("/api/v1/resource/heartbeat", c.body), "Heartbeat received");
        EXPECT_EQ(column("cpu-1", "status"), c.status);
        EXPECT_EQ(column("cpu-1", "last_heartbeat > '2001-01-02'"), "t");
    }

    // An unknown id gets the same success reply as a known one, so only the row count shows that
    // nothing was created.
    expect_done(post_with_key("/api/v1/resource/heartbeat", R"({"resource_id":"never-seen","status":"busy"})"),
                "Heartbeat received");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM resources"), "1");
    // The empty status is left from the last case above, which shows that the heartbeat for the
    // unknown id did not change this row either.
    EXPECT_EQ(column("cpu-1", "status"), "");
}

TEST_F(ResourceRegistry, WritesNeedAKeyAndAFittingBodyBeforeAnyStatement) {
    const std::string full = R"({"resource_id":"gpu-1","resource_type":"gpu","category":"compute"})";
    struct Case {
        std::string path;
        Headers headers;
        std::string body;
        unsigned status;
        std::string text;  // the start of the plain-text body
    };
    const Headers json = {{"Content-Type", "application/json"}};
    // This copy keeps the valid key and has the wrong content type, so the 415 below cannot be
    // mistaken for a key failure.
    Headers text_type = key_;
    text_type.emplace_back("Content-Type", "text/plain");
    // Empty headers stand for a valid key with the JSON content type, filled in by the loop. An
    // empty text matches any reply, so the 401 rows check only the status. Broken JSON answers
    // 400, while JSON that parses but has a missing, repeated or wrongly typed field answers 422.
    const Case kCases[] = {
        {"/api/v1/resource/register", json, full, 401, ""},
        {"/api/v1/resource/heartbeat", json, R"({"resource_id":"gpu-1"})", 401, ""},
        {"/api/v1/resource/register", {{"X-API-Key", "wrong"}, {"Content-Type", "application/json"}}, full, 401, ""},
        {"/api/v1/resource/register", text_type, full, 415, "Expected request with `Content-Type: application/json`"},
        {"/api/v1/resource/register", {}, R"({"resource_id":"gpu-1",)", 400,
         "Failed to parse the request body as JSON: "},
        {"/api/v1/resource/register", {}, R"({"resource_id":"gpu-1","resource_type":"gpu"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `category`"},
        {"/api/v1/resource/register", {}, R"({"resource_id":"gpu-1","resource_type":"gpu","category":7})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"/api/v1/resource/register", {},
         R"({"resource_id":"gpu-1","resource_id":"gpu-2","resource_type":"gpu","category":"c"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `resource_id`"},
        {"/api/v1/resource/heartbeat", {}, R"({"status":"busy"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `resource_id`"},
        {"/api/v1/resource/heartbeat", {}, R"({"resource_id":"gpu-1","status":3})", 422,
         "Failed to deserialize the JSON body into the target type: "},
    };
    // A heartbeat that got through would change the registered row's status.
    expect_done(post_with_key("/api/v1/resource/register",
                              R"({"resource_id":"gpu-1","resource_type":"gpu","category":"compute"})"),
                "Resource registered successfully");
    // No request in the table sends the status parked, and a registration would set online, so any
    // write that reached this row would be visible.
    sql("UPDATE resources SET status = 'parked'");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path + " " + c.body);
        Headers headers = c.headers;
        if (headers.empty()) {
            headers = key_;
            headers.emplace_back("Content-Type", "application/json");
        }
        // The general request method is used so that the content type is exactly the one the case
        // gives.
        auto reply = server_->request("POST", c.path, headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_THAT(reply.body, StartsWith(c.text));
        // The count catches a new row, for example gpu-2 from the duplicate field case, and the
        // next check catches a change to the existing one.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM resources"), "1");
        EXPECT_EQ(column("gpu-1", "resource_type || '/' || category || '/' || status"), "gpu/compute/parked");
    }
}

TEST_F(ResourceRegistry, ListIsPublicNewestHeartbeatFirstWithoutTheStoredExtras) {
    // No headers are sent, so this also shows that listing needs no key. An empty table gives an
    // empty array and not null.
    auto empty = server_->request("GET", "/api/v1/resources");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"success":true,"message":"Resources listed","data":[]})");

    // The registration order differs from both the expected order and its reverse, so a list
    // sorted by insertion would fail. The id is repeated inside the capabilities to tie each
    // returned object to its row.
    for (const std::string id : {"old", "new", "mid"}) {
        expect_done(post_with_key("/api/v1/resource/register",
                                  R"({"resource_id":")" + id + R"(","resource_type":"gpu","category":"compute",)"
                                  R"("capabilities":{"id":")" + id + R"("},"config":{"c":1},"metadata":{"m":1}})"),
                    "Resource registered successfully");
    }
    sql("UPDATE resources SET last_heartbeat = '2024-05-01 12:00:00+00' WHERE resource_id = 'old'");
    // The offset and the fraction test the time format: 12:00:00.25 at +02 is 10:00:00.250 in UTC.
    // It is still the newest of the three after the conversion.
    sql("UPDATE resources SET last_heartbeat = '2024-05-03 12:00:00.25+02' WHERE resource_id = 'new'");
    sql("UPDATE resources SET last_heartbeat = '2024-05-02 12:00:00+00', status = 'busy' WHERE resource_id = 'mid'");

    auto reply = server_->request("GET", "/api/v1/resources");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto body = ordered_json::parse(reply.body);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"success", "message", "data"}));
    EXPECT_EQ(body["message"], "Resources listed");
    ASSERT_EQ(body["data"].size(), 3u);
    // Comparing dumps of ordered objects checks the values and the key order together. The stored
    // config and metadata must not appear.
    EXPECT_EQ(body["data"][0].dump(),
              ordered_json({{"resource_id", "new"},
                            {"resource_type", "gpu"},
                            {"category", "compute"},
                            {"capabilities", {{"id", "new"}}},
                            {"status", "online"},
                            {"last_heartbeat", "2024-05-03T10:00:00.250Z"}})
                  .dump());
    std::vector<std::string> order;
    for (const auto& item : body["data"]) {
        order.push_back(item["resource_id"]);
        EXPECT_EQ(keys_of(item), (std::vector<std::string>{"resource_id", "resource_type", "category", "capabilities",
                                                           "status", "last_heartbeat"}));
        EXPECT_THAT(item["last_heartbeat"].get<std::string>(), EndsWith("Z"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));
    // The second item is mid, whose status was changed by SQL, so the list reports the stored
    // status and not a fixed online.
    EXPECT_EQ(body["data"][1]["status"], "busy");
}

TEST_F(ResourceRegistry, StoreFailureAnswersItsText) {
    // A renamed column (not a dropped table, which the search path would find again in public);
    // one row, so the list has a row that does not decode.
    sql("INSERT INTO resources (resource_id, resource_type, category, status) VALUES ('r', 'gpu', 'c', 'online')");
    sql("ALTER TABLE resources RENAME COLUMN status TO state");
    struct Case {
        std::string method, path, body;
    };
    // All three routes use the renamed column: the two writes set it and the list reads it.
    const Case kCases[] = {
        {"POST", "/api/v1/resource/register", R"({"resource_id":"a","resource_type":"b","category":"c"})"},
        {"POST", "/api/v1/resource/heartbeat", R"({"resource_id":"a"})"},
        {"GET", "/api/v1/resources", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        Headers headers = key_;
        headers.emplace_back("Content-Type", "application/json");
        // The GET case has an empty body, which is turned into no body at all.
        auto reply = server_->request(c.method, c.path, headers,
                                      c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
        EXPECT_EQ(reply.status, 500u);
        // The error text names the column that could not be found, so this shows that the cause of
        // the failure reaches the caller as plain text and not in the JSON envelope.
        EXPECT_THAT(reply.body, ::testing::HasSubstr("status"));
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
}

}  // namespace
