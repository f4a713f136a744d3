// test-labels: server
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/records.hpp"

namespace http = quorvane::api::http;
namespace server = quorvane::api::server;

namespace {

http::RequestContext body_request(const std::string& content_type, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.target = "/x";
    if (!content_type.empty()) r.headers.set("Content-Type", content_type);
    r.body = body;
    return http::RequestContext(std::move(r), nullptr);
}

// The status and text a reader answered with, or 0 and the record's compact form.
template <typename T>
std::pair<unsigned, std::string> outcome(const std::function<T()>& read) {
    try {
        return {0, http::to_compact_json(read())};
    } catch (const http::HttpError& e) {
        return {e.status(), e.body()};
    }
}

TEST(BodyReader, AnswersAsTheRulesSay) {
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;  // 0: read
        std::string text; // the record, or the start of the answer's text
    };
    const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
    const std::string k400 = "Failed to parse the request body as JSON: ";
    const Case kCases[] = {
        {"application/json", R"({"username":"a","password":"b"})", 0, R"({"username":"a","password":"b"})"},
        {"application/json; charset=utf-8", R"({"username":"a","password":"b","x":[1]})", 0,
         R"({"username":"a","password":"b"})"},
        {"application/vnd.api+json", R"(["a","b"])", 0, R"({"username":"a","password":"b"})"},
        {"text/plain", R"({"username":"a","password":"b"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"", R"({"username":"a","password":"b"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"username":"a",)", 400, k400},
        {"application/json", "", 400, k400},
        {"application/json", R"({"username":"a"} x)", 400, k400},
        {"application/json", R"({"username":"a"})", 422, k422 + "missing field `password` at line 1 column 16"},
        {"application/json", R"({"username":"a","password":null})", 422, k422},
        {"application/json", R"({"username":"a","username":"b","password":"c"})", 422,
         k422 + "duplicate field `username`"},
        {"application/json", R"({"username":1,"password":"b"})", 422, k422},
        {"application/json", R"(["a"])", 422, k422 + "invalid length 1, expected struct LoginRequest with 2 elements"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        auto ctx = body_request(c.content_type, c.body);
        auto [status, text] = outcome<server::LoginRequest>([&] { return http::read_body<server::LoginRequest>(ctx); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    }
}

TEST(BodyReader, ArrayFormAndNullOptionals) {
    struct Case {
        std::string body;
        unsigned status;
        std::string text;
    };
    const Case kCases[] = {
        {R"(["/v/a.mp4",null,null])", 0, R"({"file_path":"/v/a.mp4","pattern":null,"user_id":null})"},
        {R"(["/v/a.mp4"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
         "RegisterFileRequest with 3 elements"},
        {R"({"file_path":"/v","pattern":null})", 0, R"({"file_path":"/v","pattern":null,"user_id":null})"},
        {R"({"file_path":"/v","user_id":1.5})", 422, "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto ctx = body_request("application/json", c.body);
        auto [status, text] =
            outcome<server::RegisterFileRequest>([&] { return http::read_body<server::RegisterFileRequest>(ctx); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    }
    // An empty object leaves every optional member unset; null reads the same.
    auto empty = body_request("application/json", "{}");
    EXPECT_EQ(http::to_compact_json(http::read_body<server::UnregisterRequest>(empty)),
              R"({"uuid":null,"file_path":null,"pattern":null})");
    auto toggle = body_request("application/json", R"({"enabled":"yes"})");
    EXPECT_EQ(outcome<server::CacheToggleRequest>([&] { return http::read_body<server::CacheToggleRequest>(toggle); }).first,
              422u);
}

TEST(QueryReader, AnswersAsTheRulesSay) {
    struct Case {
        std::string query;
        unsigned status;
        std::string text;
    };
    const std::string k400 = "Failed to deserialize query string: ";
    const Case kCases[] = {
        {"", 0, R"({"page":null,"page_size":null,"status":null})"},
        {"page=2&page_size=5&status=pending,running", 0, R"({"page":2,"page_size":5,"status":"pending,running"})"},
        {"status=", 0, R"({"page":null,"page_size":null,"status":""})"},
        {"status", 0, R"({"page":null,"page_size":null,"status":""})"},
        {"status=a+b%2Cc&other=1&other=2", 0, R"({"page":null,"page_size":null,"status":"a b,c"})"},
        {"page=1&page=2", 400, k400 + "duplicate field `page`"},
        {"page=", 400, k400 + "invalid value for field `page`: cannot parse integer from empty string"},
        {"page=x", 400, k400 + "invalid value for field `page`: invalid digit found in string"},
        {"page=-1", 400, k400 + "invalid value for field `page`: invalid digit found in string"},
        {"page=18446744073709551616", 400, k400 + "invalid value for field `page`: number too large to fit in target type"},
        {"page_size=%31%30", 0, R"({"page":null,"page_size":10,"status":null})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        auto [status, text] =
            outcome<server::JobsQuery>([&] { return http::read_query_string<server::JobsQuery>(c.query); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(text, c.text);
    }
}

TEST(CompactWriter, MembersInOrderAndNonFiniteAsNull) {
    server::ServiceStatus failed{"error", std::nullopt, "connection refused"};
    EXPECT_EQ(http::to_compact_json(failed), R"({"status":"error","latency_ms":null,"error":"connection refused"})");

    server::ProgressResponse progress;
    progress.file_uuid = "u";
    progress.duration = std::numeric_limits<double>::quiet_NaN();
    progress.cpu_percent = std::numeric_limits<double>::infinity();
    progress.processors.push_back({"asr", "running", 1, 4, 25, "m", 0, 0, 0});
    EXPECT_EQ(http::to_compact_json(progress),
              R"({"file_uuid":"u","user":null,"group":null,"file_name":null,"duration":null,)"
              R"("overall_progress":0,"cpu_percent":null,"gpu_percent":null,"memory_percent":null,)"
              R"("memory_mb":null,"system":null,"processors":[{"name":"asr","status":"running",)"
              R"("current":1,"total":4,"progress":25,"message":"m","frames_processed":0,)"
              R"("chunks_produced":0,"retry_count":0}],"follow_ups":[]})");

    server::DetailedHealthResponse health;
    health.status = "ok";
    health.uptime_ms = 7;
    health.resources.cpu_used_percent = 0.1;
    EXPECT_EQ(http::to_compact_json(health).substr(0, 90),
              R"({"status":"ok","version":"","build_git_hash":"","build_timestamp":"","uptime_ms":7,"servic)");

    // Ad hoc objects keep insertion order; NaN is null; bad UTF-8 is replaced, not an error.
    nlohmann::ordered_json adhoc;
    adhoc["job_id"] = 3;
    adhoc["file_uuid"] = "f";
    adhoc["score"] = std::nan("");
    adhoc["text"] = std::string("a\xff");
    EXPECT_EQ(http::to_compact_json(adhoc), "{\"job_id\":3,\"file_uuid\":\"f\",\"score\":null,\"text\":\"a\xEF\xBF\xBD\"}");

    http::Response r = http::json_response(failed);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
}

}  // namespace
