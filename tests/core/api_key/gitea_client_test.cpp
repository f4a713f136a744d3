// test-labels: auth
#include "core/api_key/gitea_client.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/token_standins.hpp"
#include "support/what_of.hpp"

namespace {

using quorvane::core::api_key::basic_authorization;
using quorvane::core::api_key::CreateGiteaTokenRequest;
using quorvane::core::api_key::GiteaClient;
using quorvane::core::api_key::GiteaScope;
using quorvane::core::api_key::GiteaTokenInfo;
using quorvane::testing::GiteaStandin;
using quorvane::testing::LogCapture;
using quorvane::testing::requests_matching;
using quorvane::testing::ScopedEnv;
using quorvane::testing::unique_name;
using quorvane::testing::what_of;

std::string encoded(const std::string& text) {
    return quorvane::core::config::parse::percent_encode(text);
}

// A password with a colon, a blank and non-ASCII letters; its Basic header worked out apart.
constexpr const char* kUser = "ann";
// Written as UTF-8 bytes, so the value does not depend on the encoding the compiler assumes for
// the source.
constexpr const char* kPassword = "p:\xC3\xA4 \xC3\x9F";  // "p:ä ß"
constexpr const char* kAuthorization = "Basic YW5uOnA6w6Qgw58=";

// One private stand-in per test; the test's tag and switches go into GITEA_URL's path.
class GiteaClientTest : public ::testing::Test {
protected:
    std::string base(const std::string& switches = "") const {
        std::string url = standin_.server().url() + "/" + tag_;
        return switches.empty() ? url : url + "/" + switches;
    }
    std::unique_ptr<GiteaClient> client(const std::string& switches = "") const {
        return client_at(base(switches));
    }
    // The variable is set just for the constructor call, as env ends when this function returns.
    // The client therefore has to read GITEA_URL while it is being built and keep it.
    static std::unique_ptr<GiteaClient> client_at(const std::string& url) {
        ScopedEnv env("GITEA_URL", url);
        return std::make_unique<GiteaClient>();
    }
    std::vector<nlohmann::json> requests() const {
        return requests_matching(standin_.server().log_path(), tag_);
    }
    CreateGiteaTokenRequest request(std::string name, std::vector<GiteaScope> scopes) const {
        return CreateGiteaTokenRequest{kUser, kPassword, std::move(name), std::move(scopes)};
    }

    GiteaStandin standin_{kUser, kPassword};
    std::string tag_ = unique_name("t");
};

TEST_F(GiteaClientTest, CreatesListsAndDeletesTokensWithBasicAuthentication) {
    auto c = client();
    auto created = c->create_token(
        request("ci", {GiteaScope::WriteMisc, GiteaScope::ReadRepository}));
    EXPECT_GT(created.id, 0);
    EXPECT_EQ(created.name, "ci");
    EXPECT_EQ(created.sha1.size(), 40u);
    // The hash has 40 characters, so its last eight start at index 32.
    EXPECT_EQ(created.token_last_eight, created.sha1.substr(32));

    // A listed token carries id, name and last eight characters; the full hash appears in the
    // creation reply alone.
    EXPECT_EQ(c->list_tokens(kUser, kPassword),
              (std::vector<GiteaTokenInfo>{{created.id, "ci", created.token_last_eight}}));
    c->delete_token(kUser, kPassword, "ci");
    EXPECT_TRUE(c->list_tokens(kUser, kPassword).empty());

    auto log = requests();
    // Create, list, delete and list again make four requests. The check must stop the test, since
    // the lines below index the log.
    ASSERT_EQ(log.size(), 4u);
    const std::string tokens = "/" + tag_ + "/api/v1/users/ann/tokens";
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], tokens);
    // Compared as raw text, so member order and spacing count. The scopes are deliberately in
    // another order than in GiteaScope::all(), which would expose sorting.
    EXPECT_EQ(log[0]["body"], R"({"name":"ci","scopes":["write:misc","read:repository"]})")
        << "members in order, scopes in the request's order";
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[1]["method"], "GET");
    EXPECT_EQ(log[1]["path"], tokens);
    EXPECT_EQ(log[2]["method"], "DELETE");
    EXPECT_EQ(log[2]["path"], tokens + "/ci");
    EXPECT_EQ(log[2]["status"], 204);
    // The credentials travel with every request; no login from an earlier call is relied on.
    for (const auto& entry : log) {
        EXPECT_EQ(entry["headers"]["authorization"], kAuthorization) << entry.dump();
    }
}

// An empty list must still be sent as "scopes":[], neither left out nor null.
TEST_F(GiteaClientTest, NoScopesSendAnEmptyArray) {
    auto created = client()->create_token(request("empty", {}));
    EXPECT_EQ(created.name, "empty");
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["body"], R"({"name":"empty","scopes":[]})");
}

TEST(BasicAuthorization, EncodesUserColonPasswordAsUtf8Base64) {
    struct Case {
        const char* user;
        const char* password;
        const char* header;
    };
    // The rows cover each Base64 remainder. "a:b" has 3 bytes and needs no padding, "ab:c" has 4
    // and ends in "==", and the test account's 11 bytes end in a single "=". In the second row the
    // pound sign counts as two bytes.
    const Case cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"test", "123\xC2\xA3", "Basic dGVzdDoxMjPCow=="},  // "123£"
        {"", "", "Basic Og=="},
        {"a", "b", "Basic YTpi"},
        {"ab", "c", "Basic YWI6Yw=="},
        {"abc", "de", "Basic YWJjOmRl"},
        {kUser, kPassword, kAuthorization},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(basic_authorization(k.user, k.password), k.header) << k.user;
    }
}

TEST_F(GiteaClientTest, ListRepliesAreReadStrictly) {
    struct Case {
        const char* body;
        std::optional<std::vector<GiteaTokenInfo>> expected;  // nullopt: a parse failure
    };
    // Unknown members and a different member order are accepted, but a missing, null, mistyped or
    // repeated member fails the reply, and one bad element fails the whole list. The id
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so ids must be read as integers;
    // 3.0 is refused.
    const Case cases[] = {
        {"[]", std::vector<GiteaTokenInfo>{}},
        {R"([{"id":3,"name":"a","token_last_eight":"12345678","sha1":"","scopes":["x"]},)"
         R"({"token_last_eight":"87654321","name":"b","id":9007199254740993}])",
         std::vector<GiteaTokenInfo>{{3, "a", "12345678"}, {9007199254740993, "b", "87654321"}}},
        {R"({"id":3,"name":"a","token_last_eight":"12345678"})", std::nullopt},
        {R"({"data":[]})", std::nullopt},
        {R"([{"id":3,"name":"a"}])", std::nullopt},
        {R"([{"id":3,"name":"a","token_last_eight":null}])", std::nullopt},
        {R"([{"id":"3","name":"a","token_last_eight":"12345678"}])", std::nullopt},
        {R"([{"id":3.0,"name":"a","token_last_eight":"12345678"}])", std::nullopt},
        {R"([{"id":3,"id":4,"name":"a","token_last_eight":"12345678"}])", std::nullopt},
        {R"([{"id":3,"name":"a","token_last_eight":"12345678"},1])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        // The canned reply is part of the base URL, so each case needs a client of its own.
        auto c = client("body=" + encoded(k.body));
        if (k.expected) {
            EXPECT_EQ(c->list_tokens(kUser, kPassword), *k.expected);
        } else {
            const std::string message = what_of([&] { c->list_tokens(kUser, kPassword); });
            // rfind with position 0 tests for a prefix; the parser's own wording after it is left
            // open.
            EXPECT_EQ(message.rfind("Failed to parse tokens response: ", 0), 0u) << message;
        }
    }
}

TEST_F(GiteaClientTest, FailuresCarryTheirMessagesAndNeverThePassword) {
    // The stand-in's own answers.
    auto c = client();
    // Puts "taken" in place first, so that creating it again is refused and one token is left to
    // count at the end.
    c->create_token(request("taken", {GiteaScope::ReadMisc}));
    struct Case {
        std::function<void()> call;
        std::string expected;  // "{url}" stands for the tokens URL; prefix-only when it ends ": "
    };
    // Answers 401 even to the right password, which shows that a plain-text error body is passed
    // on unchanged.
    auto other = client("status=401/body=unauthorized");
    // The status reports success but the body lacks sha1, so the failure must come from reading
    // the reply. The body is 49 characters long, hence column 49 at its closing brace.
    auto created_badly = client("status=201/body=" + encoded(R"({"id":1,"name":"x","token_last_eight":"abcdefgh"})"));
    // No usable reply arrives here, so the message has to name the method and the URL instead of a
    // status.
    auto dropping = client("drop=1");
    const std::string dropped_url = base("drop=1") + "/api/v1/users/ann/tokens";
    // The lambdas capture the clients by reference, so the clients must live until the loop below
    // has run.
    const std::vector<Case> cases = {
        {[&] { other->list_tokens(kUser, kPassword); },
         "Failed to list Gitea tokens: 401 Unauthorized - unauthorized"},
        {[&] { c->list_tokens(kUser, "wrong"); },
         R"(Failed to list Gitea tokens: 401 Unauthorized - {"message":"unauthorized"})"},
        {[&] { c->create_token(request("taken", {})); },
         R"(Failed to create Gitea token: 400 Bad Request - {"message":"access token name has been used already"})"},
        {[&] { c->delete_token(kUser, kPassword, "missing"); },
         R"(Failed to delete Gitea token: 404 Not Found - {"message":"access token does not exist"})"},
        {[&] { other->delete_token(kUser, kPassword, "taken"); },
         "Failed to delete Gitea token: 401 Unauthorized - unauthorized"},
        {[&] { created_badly->create_token(request("y", {})); },
         "Failed to parse token response: missing field `sha1` at line 1 column 49"},
        {[&] { dropping->list_tokens(kUser, kPassword); },
         "Failed to send list tokens request: GET " + dropped_url + ": "},
        {[&] { dropping->create_token(request("z", {})); },
         "Failed to send create token request: POST " + dropped_url + ": "},
        {[&] { dropping->delete_token(kUser, kPassword, "taken"); },
         "Failed to send delete token request: DELETE " + dropped_url + "/taken: "},
    };
    // Capturing starts before the calls, so whatever they log is searched for the password as
    // well.
    LogCapture logs;
    for (const auto& k : cases) {
        const std::string message = what_of(k.call);
        // The size test keeps size() - 2 from wrapping around on a short text. Expected texts that
        // end in ": " are followed by transport details, so they are compared as prefixes.
        if (k.expected.size() >= 2 && k.expected.substr(k.expected.size() - 2) == ": ") {
            EXPECT_EQ(message.rfind(k.expected, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, k.expected);
        }
        EXPECT_EQ(message.find(kPassword), std::string::npos) << message;
        // The Base64 form gives the password away just as well, so it must not appear either.
        EXPECT_EQ(message.find("YW5uOnA6w6Qgw58"), std::string::npos) << message;
    }
    for (const auto& entry : logs.entries()) {
        EXPECT_EQ(entry.message.find(kPassword), std::string::npos) << entry.message;
    }
    // The refused calls changed nothing.
    EXPECT_EQ(c->list_tokens(kUser, kPassword).size(), 1u);
}

TEST_F(GiteaClientTest, TheBaseUrlIsUsedAsGiven) {
    // A trailing slash is neither removed nor merged, so the request path contains "//".
    auto slash = client_at(base() + "/");
    EXPECT_TRUE(slash->list_tokens(kUser, kPassword).empty());
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/" + tag_ + "//api/v1/users/ann/tokens");

    // An empty value counts as set: the client does not fall back to the default address, and the
    // first request fails while being sent.
    auto empty = client_at("");
    EXPECT_EQ(what_of([&] { empty->list_tokens(kUser, kPassword); })
                  .rfind("Failed to send list tokens request: ", 0),
              0u);

    {
        // With the variable removed, the constructor falls back to the local default.
        ScopedEnv unset("GITEA_URL", std::nullopt);
        EXPECT_EQ(GiteaClient().base_url(), "http://localhost:3001");
    }
    {
        // The byte 0xFF cannot occur in UTF-8, and such a value is treated like a missing one.
        ScopedEnv bad("GITEA_URL", std::string("http://\xff/"));
        EXPECT_EQ(GiteaClient().base_url(), "http://localhost:3001");
    }
}

TEST_F(GiteaClientTest, TokenNamesReachTheirOwnToken) {
    struct Case {
        const char* name;
        const char* segment;
    };
    // A name must stay one path segment. A name made up of dots alone is escaped, because "." and
    // ".." would otherwise be resolved as path steps and the request would go elsewhere. In "a
    // b/../c" the slashes are escaped, so its dots can stay.
    const Case cases[] = {
        {"a b/../c", "a%20b%2F..%2Fc"}, {"..", "%2E%2E"},     {".", "%2E"},
        {"?x#y", "%3Fx%23y"},           {"\xC3\xBC", "%C3%BC"}, {"plain-1_2.3~", "plain-1_2.3~"},
    };
    auto c = client();
    // All tokens exist before the first deletion, so a request that hit the wrong one would show
    // up later as a missing token.
    for (const auto& k : cases) c->create_token(request(k.name, {GiteaScope::ReadUser}));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c->delete_token(kUser, kPassword, k.name);
        // The log is read again after each deletion, and its last entry belongs to the call just
        // made.
        auto log = requests();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back()["path"], "/" + tag_ + "/api/v1/users/ann/tokens/" + k.segment);
        EXPECT_EQ(log.back()["status"], 204);
    }
    EXPECT_TRUE(c->list_tokens(kUser, kPassword).empty()) << "each deletion removed its token";
}

TEST(GiteaClientUser, AUserNameIsOnePathSegment) {
    // The slash, question mark and hash would each end or split the segment. The two dots at the
    // end stay as they are, since the segment holds other characters too.
    const std::string user = "x y/?#..";
    GiteaStandin standin(user, "secret");
    ScopedEnv env("GITEA_URL", standin.server().url());
    GiteaClient c;
    EXPECT_TRUE(c.list_tokens(user, "secret").empty());
    auto log = quorvane::testing::read_request_log(standin.server().log_path());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/api/v1/users/x%20y%2F%3F%23../tokens");
}

TEST(GiteaScopeTexts, AllEighteenRoundTrip) {
    const std::vector<std::string> texts = {
        "read:repository",    "write:repository",   "read:issue",       "write:issue",
        "read:user",          "write:user",         "read:admin",       "write:admin",
        "read:organization",  "write:organization", "read:package",     "write:package",
        "read:notification",  "write:notification", "read:activitypub", "write:activitypub",
        "read:misc",          "write:misc",
    };
    // Must stop the test on a mismatch, because the loop uses the same index for both lists. The
    // order of GiteaScope::all() is checked as well.
    ASSERT_EQ(GiteaScope::all().size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const GiteaScope scope = GiteaScope::all()[i];
        EXPECT_EQ(scope.as_str(), texts[i]);
        // Reading the text back must give the same scope, so the two directions cannot drift
        // apart.
        EXPECT_EQ(GiteaScope::from_str(texts[i]), scope);
    }
    EXPECT_EQ(GiteaScope::from_str("read:repository"), GiteaScope::ReadRepository);
}

TEST(GiteaScopeTexts, OnlyExactTextsAreScopes) {
    // Matching is exact: no trimming, no case folding and no prefixes. The message repeats the
    // refused text unchanged, so for the empty one it ends after the colon and blank.
    for (const char* text : {"Read:repository", " read:repository", "read:repository ",
                             "read:repo", "read", "", "READ:MISC"}) {
        EXPECT_EQ(what_of([&] { GiteaScope::from_str(text); }),
                  std::string("Invalid Gitea scope: ") + text);
    }
}

}  // namespace
