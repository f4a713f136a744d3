// test-labels: server
#include <string>

#include <gtest/gtest.h>

#include "api/http/response.hpp"
#include "api/routes/login.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace http = quorvane::api::http;
namespace server = quorvane::api::server;
namespace routes = quorvane::api::routes;
using quorvane::testing::TestServer;

namespace {

// Checks the login decision first as a direct function call and then through a running server. The
// table tests build settings with LoginSettings::of, hand them to decide_login and compare the
// status and the exact compact JSON; the route tests send requests to a TestServer and read back
// status, headers and body. configured() supplies the complete set of credentials, and kKey is
// what a successful answer has to return. A refused login is still a 200 with success false, while
// incomplete settings give 503. Tests that look at log messages create their LogCapture before the
// calls or the server they observe.
const std::string kKey = "quser_0123456789abcdef0123456789abcdef_1700000000_89abcdef";

server::LoginSettings configured() { return server::LoginSettings::of("Operator", "s3cret pw", kKey); }

TEST(Login, DecidesByExactNameAndPassword) {
    struct Case {
        std::string username;
        std::string password;
        bool success;
    };
    const Case kCases[] = {
        {"Operator", "s3cret pw", true},
        {"operator", "s3cret pw", false},    // other letter case
        {"Operator ", "s3cret pw", false},   // trailing space
        {"Operator", "s3cret pw ", false},
        {"s3cret pw", "Operator", false},    // the two swapped
        {"Operator", "", false},
        {"", "", false},
        {"Operator", "s3cret", false},       // a prefix of the password
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("'" + c.username + "' / '" + c.password + "'");
        auto outcome = routes::login::decide_login(configured(), {c.username, c.password});
        EXPECT_EQ(outcome.status, 200u);
        if (c.success) {
            EXPECT_EQ(http::to_compact_json(outcome.body),
                      R"({"success":true,"message":"Login successful","api_key":")" + kKey +
                          R"(","user":{"username":"Operator"}})");
        } else {
            // One message covers a wrong name and a wrong password alike, so the answer does not
            // tell which half failed. The null fields are written out, not dropped.
            EXPECT_EQ(http::to_compact_json(outcome.body),
                      R"({"success":false,"message":"Invalid username or password","api_key":null,"user":null})");
        }
    }
}

TEST(Login, NotConfiguredWhenAnySettingIsUnsetOrEmpty) {
    const server::LoginSettings kIncomplete[] = {
        server::LoginSettings::of("", "pw", kKey),
        server::LoginSettings::of("user", "", kKey),
        server::LoginSettings::of("user", "pw", ""),
        server::LoginSettings::of("", "", ""),
    };
    for (const auto& s : kIncomplete) {
        // Not even the empty pair gets in: there is no built-in account.
        for (const server::LoginRequest& req : {server::LoginRequest{"user", "pw"}, server::LoginRequest{"", ""}}) {
            // The incomplete settings decide the answer before the request is compared, so the
            // pair "user" / "pw" gets 503 even where one of the two matches.
            auto outcome = routes::login::decide_login(s, req);
            EXPECT_EQ(outcome.status, 503u);
            EXPECT_EQ(http::to_compact_json(outcome.body),
                      R"({"success":false,"message":"Login is not configured","api_key":null,"user":null})");
        }
    }
    // The password is set here, so its variable is not listed; the two empty settings appear with
    // the username first and the key after it.
    EXPECT_EQ(server::LoginSettings::of("", "pw", "").missing,
              (std::vector<std::string>{"QUORVANE_LOGIN_USERNAME", "QUORVANE_LOGIN_API_KEY"}));
}

TEST(Login, SecretComparison) {
    EXPECT_TRUE(routes::login::secret_equal("abc", "abc"));
    EXPECT_TRUE(routes::login::secret_equal("", ""));
    EXPECT_FALSE(routes::login::secret_equal("abc", "abd"));
    EXPECT_FALSE(routes::login::secret_equal("abc", "abcd"));
    // The explicit length keeps the zero byte inside the string. A comparison that stopped at that
    // byte would see "a" on both sides and report a match.
    EXPECT_FALSE(routes::login::secret_equal(std::string("a\0b", 3), "a"));
}

TEST(Login, WarnsOnceNamingOnlyTheVariables) {
    quorvane::testing::LogCapture log;
    // The password is the one setting with a value, so the warning has to name the other two
    // variables and leave this value out.
    auto settings = server::LoginSettings::of("", "hunter2-password", "");
    server::warn_if_login_unconfigured(settings);
    server::warn_if_login_unconfigured(settings);
    auto entries = log.entries();
    // Two calls leave one entry. The assertion ends the test here if there is none, because
    // entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, spdlog::level::warn);
    EXPECT_NE(entries[0].message.find("QUORVANE_LOGIN_USERNAME, QUORVANE_LOGIN_API_KEY"), std::string::npos);
    EXPECT_EQ(entries[0].message.find("hunter2"), std::string::npos);
}

TEST(LoginRoute, OverHttp) {
    // Declared before the server and therefore destroyed after it, so messages from the server's
    // start to its shutdown are captured.
    quorvane::testing::LogCapture log;
    TestServer::Options options;
    options.login = configured();
    TestServer srv(std::move(options));
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

    auto ok = srv.request("POST", "/api/v1/auth/login", json, R"({"username":"Operator","password":"s3cret pw"})");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.header("content-type"), "application/json");
    EXPECT_EQ(ok.header("access-control-allow-origin"), "*");
    EXPECT_EQ(ok.body, R"({"success":true,"message":"Login successful","api_key":")" + kKey +
                           R"(","user":{"username":"Operator"}})");

    auto wrong = srv.request("POST", "/api/v1/auth/login", json, R"({"username":"Operator","password":"x"})");
    EXPECT_EQ(wrong.status, 200u);
    EXPECT_NE(wrong.body.find(R"("success":false)"), std::string::npos);

    // The body is not JSON either, yet the answer is 415 and no parse error: the content type is
    // judged first.
    auto plain = srv.request("POST", "/api/v1/auth/login", {{"Content-Type", "text/plain"}}, "x");
    EXPECT_EQ(plain.status, 415u);
    EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

    auto partial = srv.request("POST", "/api/v1/auth/login", json, R"({"username":"a"})");
    EXPECT_EQ(partial.status, 422u);
    EXPECT_NE(partial.body.find("missing field `password`"), std::string::npos);

    auto get = srv.request("GET", "/api/v1/auth/login");
    EXPECT_EQ(get.status, 405u);
    EXPECT_EQ(get.header("allow"), "POST");

    // Logout reads nothing from its body: absent, empty, of the wrong shape or not JSON, it
    // succeeds, even without a content type.
    for (const auto& body : std::vector<std::optional<std::string>>{std::nullopt, "", "[1,2]", "not json"}) {
        auto out = srv.request("POST", "/api/v1/auth/logout", {}, body);
        EXPECT_EQ(out.status, 200u);
        EXPECT_EQ(out.body, R"({"success":true})");
    }

    // Login logs nothing, so neither the password nor the key shows up anywhere.
    for (const auto& e : log.entries()) {
        EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
    }
}

TEST(LoginRoute, UnconfiguredAnswers503) {
    // Default options leave login unset. The empty pair would equal empty settings, so the 503
    // shows that it is not compared with them.
    TestServer srv;
    auto out = srv.request("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                           R"({"username":"","password":""})");
    EXPECT_EQ(out.status, 503u);
    EXPECT_EQ(out.body, R"({"success":false,"message":"Login is not configured","api_key":null,"user":null})");
}

}  // namespace
