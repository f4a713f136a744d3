// test-labels: api
// Text holding a NUL character, sent to the real routes behind the key layer with a stored
// key: every text a route takes (a body member, a query value, a path segment) is refused with
// 400 and a message naming where it was, before anything is stored, looked up or run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/api_routes_fixture.hpp"
#include "support/test_env.hpp"

namespace {

using quorvane::testing::HttpReply;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

const std::string kUuid = "0123456789abcdef0123456789abcdef";
const std::string kRefused = "Request text must not contain a NUL character";

class RequestText : public quorvane::testing::ApiRoutesFixture {
protected:
    bool request_stores_on_schema() const override { return true; }
    void before_serving() override { key_ = store_user_key(); }

    HttpReply send(const std::string& method, const std::string& target, const std::string& body) const {
        std::vector<std::pair<std::string, std::string>> headers = {{"X-API-Key", key_}};
        if (body.empty()) return server_->request(method, target, headers);
        headers.emplace_back("Content-Type", "application/json");
        return server_->request(method, target, headers, body);
    }

    std::string key_;
    TempDir uploads_;
};

TEST_F(RequestText, ANulInAnyTextIsRefusedWith400NamingWhere) {
    const std::string clip = uploads_.path().string() + "/clip.mp4";
    write_file(clip, "not even a video");
    struct Case {
        const char* method;
        std::string target;
        std::string body;  // JSON text as sent; \u0000 is the NUL
        std::string answer;
    };
    const Case kCases[] = {
        // Text that becomes a path, a pattern or a stored name.
        {"POST", "/api/v1/files/register", R"({"file_path":")" + clip + R"(\u0000.mp4"})",
         kRefused + " (in `file_path`)"},
        {"POST", "/api/v1/files/register",
         R"({"file_path":")" + uploads_.path().string() + R"(","pattern":"clip\u0000"})",
         kRefused + " (in `pattern`)"},
        {"POST", "/api/v1/unregister", R"({"uuid":")" + kUuid + R"(\u0000"})", kRefused + " (in `uuid`)"},
        // Text that becomes a child's argument.
        {"POST", "/api/v1/identity", R"({"face_json_path":"x.face.json","identity_name":"Ann\u0000 --drop"})",
         kRefused + " (in `identity_name`)"},
        {"POST", "/api/v1/identity/" + kUuid + "/bind", R"({"file_uuid":")" + kUuid + R"(","face_id":"f\u00001"})",
         kRefused + " (in `face_id`)"},
        {"POST", "/api/v1/identity/" + kUuid + "/mergeinto", R"({"into_uuid":"\u0000"})",
         kRefused + " (in `into_uuid`)"},
        // Search text, nested members and lists.
        {"POST", "/api/v1/search/universal", R"({"query":"cat\u0000dog"})", kRefused + " (in `query`)"},
        {"POST", "/api/v1/search/universal", R"({"query":"cat","filters":{"ocr_text":"exit\u0000"}})",
         kRefused + " (in `filters.ocr_text`)"},
        {"POST", "/api/v1/search/smart", R"({"uuid":")" + kUuid + R"(","query":"\u0000"})", kRefused + " (in `query`)"},
        {"POST", "/api/v1/agents/5w1h/batch", R"({"file_uuids":[")" + kUuid + R"(","a\u0000"]})",
         kRefused + " (in `file_uuids[1]`)"},
        {"POST", "/api/v1/auth/login", R"({"username":"admin\u0000","password":"x"})", kRefused + " (in `username`)"},
        {"POST", "/api/v1/search/universal", R"({"query":"cat","x\u0000y":1})", kRefused + " (in a member name)"},
        // Query values and path segments, once decoded.
        {"GET", "/api/v1/identities/search?q=ann%00bob", "",
         "Failed to deserialize query string: invalid value for field `q`: contains a NUL character"},
        {"GET", "/api/v1/search/identity_text?uuid=" + kUuid + "&q=%00", "",
         "Failed to deserialize query string: invalid value for field `q`: contains a NUL character"},
        {"GET", "/api/v1/file/" + kUuid + "%00/probe", "", "Invalid URL: `file_uuid` contains a NUL character"},
        {"GET", "/api/v1/identity/abc%00def", "", "Invalid URL: `identity_uuid` contains a NUL character"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const HttpReply r = send(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM videos"), "0");
}

TEST_F(RequestText, AnEscapedBackslashBeforeU0000IsNoNul) {
    // The text is the six characters \u0000 after "cat", which is ordinary search text.
    const HttpReply r =
        send("POST", "/api/v1/search/universal", R"({"query":"cat\\u0000","uuid":")" + kUuid + R"(","types":["chunk"]})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body.find(kRefused), std::string::npos) << r.body;
}

}  // namespace
