// test-labels: auth
#include "core/api_key/n8n_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "support/standin.hpp"
#include "support/token_standins.hpp"
#include "support/what_of.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::core::api_key::CreateN8nApiKeyRequest;
using quorvane::core::api_key::extract_last_eight;
using quorvane::core::api_key::format_rfc3339_utc;
using quorvane::core::api_key::N8nApiKeyInfo;
using quorvane::core::api_key::N8nClient;
using quorvane::core::api_key::parse_rfc3339;
using quorvane::core::api_key::UtcTime;
using quorvane::testing::N8nStandin;
using quorvane::testing::requests_matching;
using quorvane::testing::ScopedEnv;
using quorvane::testing::unique_name;
using quorvane::testing::what_of;

// The date becomes a UtcTime before the time parts are added, so at(2024, 2, 29, 12) is noon on
// that leap day. Hours, minutes and seconds are plain durations without a range check: an hour of
// 24 would roll into the next day.
UtcTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    return UtcTime{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} +
           seconds{ss};
}

// Reply bodies travel inside the URL, as the value of the body= switch, so JSON braces, quotes and
// spaces have to be percent-encoded first.
std::string encoded(const std::string& text) {
    return quorvane::core::config::parse::percent_encode(text);
}

// One private stand-in per test; the test's tag and switches go into N8N_URL's path.
class N8nClientTest : public ::testing::Test {
protected:
    // The client appends its own path to this, so switches such as "status=500/body=boom" end up
    // between the tag and /api/v1/me/api-keys. Without switches no slash is added at the end,
    // because the tests compare logged paths exactly.
    std::string base(const std::string& switches = "") const {
        std::string url = standin_.server().url() + "/" + tag_;
        return switches.empty() ? url : url + "/" + switches;
    }
    std::unique_ptr<N8nClient> client(const std::string& switches = "") const {
        return client_at(base(switches), standin_.api_key());
    }
    // The variable has to be set only while the constructor runs, since the client keeps the
    // address it read there. Taking the URL and key as arguments lets tests use ones that the
    // fixture would not produce.
    static std::unique_ptr<N8nClient> client_at(const std::string& url, const std::string& key) {
        ScopedEnv env("N8N_URL", url);
        return std::make_unique<N8nClient>(key);
    }
    // Picks this test's requests out of the log by the tag in their path. Tests index the result
    // from the oldest request and take back() as the latest.
    std::vector<nlohmann::json> requests() const {
        return requests_matching(standin_.server().log_path(), tag_);
    }

    // The failure tests search error messages for this key, so it must be text that would not turn
    // up there by chance.
    N8nStandin standin_{unique_name("n8n_secret_key")};
    // Serves both as the first path segment of base() and as the filter in requests(); a request
    // sent without it would not be found.
    std::string tag_ = unique_name("t");
};

TEST_F(N8nClientTest, CreatesListsAndDeletesKeysWithTheCallersKey) {
    auto c = client();
    const auto before = std::chrono::system_clock::now();
    // With no expiry the request must leave expiresAt out altogether instead of sending null,
    // which the body check further down pins.
    auto created = c->create_api_key(CreateN8nApiKeyRequest{"x", std::nullopt});
    EXPECT_FALSE(created.id.empty());
    // More than eight characters, so extract_last_eight() yields a real tail and not the whole
    // key.
    EXPECT_GT(created.api_key.size(), 8u);
    EXPECT_EQ(created.label, "x");
    EXPECT_EQ(created.expires_at, std::nullopt);
    ASSERT_TRUE(created.created_at.has_value());
    // The absolute difference allows created_at to fall slightly before or after the local
    // reading, as the two times are taken separately and may be rounded differently.
    EXPECT_LT(std::chrono::abs(*created.created_at - before), 10min);

    auto listed = c->list_api_keys();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, created.id);
    EXPECT_EQ(listed[0].label, "x");
    EXPECT_EQ(listed[0].created_at, created.created_at);

    c->delete_api_key(created.id);
    EXPECT_TRUE(c->list_api_keys().empty());

    auto log = requests();
    // Create, list, delete and the second list make four requests; the indexes below depend on
    // that order.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/" + tag_ + "/api/v1/me/api-keys");
    EXPECT_EQ(log[0]["body"], R"({"label":"x"})") << "no expiry: the single member label";
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[1]["method"], "GET");
    EXPECT_EQ(log[2]["method"], "DELETE");
    EXPECT_EQ(log[2]["path"], "/" + tag_ + "/api/v1/me/api-keys/" + created.id);
    // Each operation has to authenticate by itself. The log holds header names in lower case, so
    // X-N8N-API-KEY is looked up as x-n8n-api-key.
    for (const auto& entry : log) {
        EXPECT_EQ(entry["headers"]["x-n8n-api-key"], standin_.api_key()) << entry.dump();
    }
}

TEST_F(N8nClientTest, SendsTheExpiryInUtcWithTheFewestExactFractionDigits) {
    struct Case {
        UtcTime expiry;
        const char* text;
    };
    const UtcTime midnight = at(2025, 1, 1);
    // The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 1500 ms
    // gives .500, 250 us gives .000250 and 7 ns needs all nine. The last case is 500 ms before the
    // epoch; the seconds must be rounded down to 23:59:59 and not towards zero, or the fraction
    // would come out negative.
    const Case cases[] = {
        {midnight, "2025-01-01T00:00:00+00:00"},
        {midnight + 1500ms, "2025-01-01T00:00:01.500+00:00"},
        {midnight + 250us, "2025-01-01T00:00:00.000250+00:00"},
        {midnight + 7ns, "2025-01-01T00:00:00.000000007+00:00"},
        {midnight + 123456789ns, "2025-01-01T00:00:00.123456789+00:00"},
        {at(2030, 6, 15, 13, 45, 9) + 120ms, "2030-06-15T13:45:09.120+00:00"},
        {at(1969, 12, 31, 23, 59, 59) + 500ms, "1969-12-31T23:59:59.500+00:00"},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(format_rfc3339_utc(k.expiry), k.text);
        auto created = c->create_api_key(CreateN8nApiKeyRequest{"x", k.expiry});
        // The stand-in keeps microseconds.
        EXPECT_EQ(created.expires_at, std::chrono::floor<std::chrono::microseconds>(k.expiry));
        auto log = requests();
        ASSERT_FALSE(log.empty());
        // The log grows with each pass, so the latest entry belongs to this case. Comparing the
        // body as text also fixes the member order and the absence of spaces.
        EXPECT_EQ(log.back()["body"],
                  std::string(R"({"label":"x","expiresAt":")") + k.text + "\"}");
    }
}

// A reply that is valid JSON of the wrong shape gives an empty list, whereas a body that is not
// JSON at all throws, as the failure test shows. One bad entry empties the whole list: a good "a"
// followed by a "b" without a label yields nothing. Repeated member names count as a misfit too.
TEST_F(N8nClientTest, ReadsListRepliesAndAnswersAnyMisfitWithAnEmptyList) {
    const UtcTime midnight = at(2025, 1, 1);
    struct Case {
        const char* body;
        std::vector<N8nApiKeyInfo> expected;
    };
    // Unknown members such as count are ignored and a null time reads as absent. Times are
    // converted to UTC: 02:00 at +02:00 is midnight, and 19:00:00.25 at -05:00 on the day before
    // is midnight plus 250 ms.
    const Case cases[] = {
        {R"({"data":[]})", {}},
        {R"({})", {}},
        {R"({"data":null})", {}},
        {R"({"data":{"id":"a","label":"l"}})", {}},
        {R"([{"id":"a","label":"l"}])", {}},
        {R"({"data":[{"id":"a"}]})", {}},
        {R"({"data":[{"id":"a","label":null}]})", {}},
        {R"({"data":[{"id":"a","label":"l"},{"id":"b"}]})", {}},
        {R"({"data":[{"id":"a","label":"l","label":"m"}]})", {}},
        {R"({"data":[{"id":"a","label":"l","created_at":"yesterday"}]})", {}},
        {R"({"data":[{"id":"a","label":"l","created_at":17}]})", {}},
        {R"({"data":[{"id":"a","label":"l"}]})", {{"a", "l", std::nullopt, std::nullopt}}},
        {R"({"data":[{"id":"a","label":"l","created_at":null,"apiKey":"******",)"
         R"("updated_at":"2025-01-01T02:00:00+02:00"},{"label":"m","id":"b",)"
         R"("created_at":"2024-12-31T19:00:00.25-05:00"}],"count":2})",
         {{"a", "l", std::nullopt, midnight}, {"b", "m", midnight + 250ms, std::nullopt}}},
        {R"({"data":[{"id":"a","label":"l"}],"data":[]})", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        // The reply is chosen through the URL, which a client fixes at construction, so each case
        // needs a new client.
        EXPECT_EQ(client("body=" + encoded(k.body))->list_api_keys(), k.expected);
    }
}

// Calls one of the client's three operations and returns its error text.
std::string failure_of(const N8nClient& c, const std::string& call) {
    if (call == "list") return what_of([&] { c.list_api_keys(); });
    if (call == "create") return what_of([&] { c.create_api_key({"x", std::nullopt}); });
    // Any other word means delete. The id k1 is the one that the expected text "DELETE {url}/k1"
    // spells out.
    return what_of([&] { c.delete_api_key("k1"); });
}

TEST_F(N8nClientTest, FailuresCarryTheirMessagesAndNeverTheKey) {
    struct Case {
        const char* switches;
        const char* call;  // list, create, delete
        const char* expected;  // "{url}" stands for the URL of the call
        bool prefix_only;
    };
    // A status without a standard reason phrase, such as 599, is shown as unknown, and an empty
    // body still leaves the " - " separator. Unlike list, create treats a missing field as a parse
    // error. Cases with prefix_only leave the rest of the message unchecked.
    const Case cases[] = {
        {"status=401/body=unauthorized", "delete",
         "Failed to delete n8n API key: 401 Unauthorized - unauthorized", false},
        {"status=500/body=boom", "list",
         "Failed to list n8n API keys: 500 Internal Server Error - boom", false},
        {"status=422", "create",
         R"(Failed to create n8n API key: 422 Unprocessable Entity - {"message":"stand-in error"})",
         false},
        {"status=599/body=odd", "list",
         "Failed to list n8n API keys: 599 <unknown status code> - odd", false},
        {"status=404/body=", "delete", "Failed to delete n8n API key: 404 Not Found - ", false},
        {"body=%7B%22id%22%3A%221%22%2C%22label%22%3A%22x%22%7D", "create",
         "Failed to parse API key response: missing field `api_key`", true},
        {"body=not%20json", "create", "Failed to parse API key response: ", true},
        {"body=not%20json", "list", "Failed to parse API keys response: ", true},
        {"body=", "list", "Failed to parse API keys response: ", true},
        {"drop=1", "list", "Failed to send list API keys request: GET {url}: ", true},
        {"drop=1", "create", "Failed to send create API key request: POST {url}: ", true},
        {"drop=1", "delete", "Failed to send delete API key request: DELETE {url}/k1: ", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.call) + " " + k.switches);
        std::string expected = k.expected;
        // The server address and tag are known only at run time, so the placeholder is filled in
        // here; 5 is the length of "{url}". Each expected text holds it at most once.
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, base(k.switches) + "/api/v1/me/api-keys");
        }
        const std::string message = failure_of(*client(k.switches), k.call);
        if (k.prefix_only) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with check.
            EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, expected);
        }
        EXPECT_EQ(message.find(standin_.api_key()), std::string::npos) << message;
    }
}

TEST_F(N8nClientTest, AWrongKeyIsTheServersAnswer) {
    const std::string wrong = unique_name("wrong_key");
    auto c = client_at(base(), wrong);
    const std::string message = what_of([&] { c->list_api_keys(); });
    EXPECT_EQ(message, R"(Failed to list n8n API keys: 401 Unauthorized - {"message":"unauthorized"})");
    EXPECT_EQ(message.find(wrong), std::string::npos);

    // A key that cannot be a header value is refused before sending, without being quoted.
    auto broken = client_at(base(), "bad\r\nkey");
    // The constructor accepts such a key; the refusal comes with the first call and reads like any
    // other send failure. It names the header but not its value.
    EXPECT_EQ(what_of([&] { broken->list_api_keys(); }),
              "Failed to send list API keys request: GET " + base() +
                  "/api/v1/me/api-keys: invalid header value for \"X-N8N-API-KEY\"");
}

TEST_F(N8nClientTest, TheBaseUrlIsUsedAsGiven) {
    // A trailing slash stays, giving a double slash before the path.
    auto slash = client_at(base() + "/", standin_.api_key());
    EXPECT_TRUE(slash->list_api_keys().empty());
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    // The path is joined by plain concatenation, so nothing merges the two slashes.
    EXPECT_EQ(log[0]["path"], "/" + tag_ + "//api/v1/me/api-keys");

    // An empty URL makes every call fail to send.
    auto empty = client_at("", standin_.api_key());
    EXPECT_EQ(what_of([&] { empty->list_api_keys(); }).rfind("Failed to send list API keys request: ", 0), 0u);
    EXPECT_EQ(what_of([&] { empty->create_api_key({"x", std::nullopt}); })
                  .rfind("Failed to send create API key request: ", 0),
              0u);
    EXPECT_EQ(what_of([&] { empty->delete_api_key("a"); })
                  .rfind("Failed to send delete API key request: ", 0),
              0u);

    // Unset or not UTF-8: the built-in address; N8N_URL is read at each construction.
    {
        // No request is made with these clients, so nothing needs to listen at the built-in
        // address.
        ScopedEnv unset("N8N_URL", std::nullopt);
        EXPECT_EQ(N8nClient("k").base_url(), "http://localhost:5678");
    }
    {
        // The byte 0xFF never occurs in valid UTF-8, so the value as a whole is ignored, just like
        // an unset variable.
        ScopedEnv bad("N8N_URL", std::string("http://\xff/"));
        EXPECT_EQ(N8nClient("k").base_url(), "http://localhost:5678");
    }
}

// The id is percent-encoded so that it cannot change the route: a slash becomes %2F and stays
// inside the segment. A bare "." or ".." would be a dot segment, which URL handling may remove, so
// there the dots are encoded as well; inside a longer id they stay. Other characters go byte by
// byte in UTF-8, so "ü" becomes %C3%BC.
TEST_F(N8nClientTest, AnIdIsOnePathSegment) {
    struct Case {
        const char* id;
        const char* segment;
    };
    const Case cases[] = {
        {"a b/../c", "a%20b%2F..%2Fc"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"x?y#z", "x%3Fy%23z"},
        {"k-1_2.3~", "k-1_2.3~"},
        {"ü", "%C3%BC"},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        // The stand-in answers its own 404 only when the request reached the key route.
        EXPECT_EQ(what_of([&] { c->delete_api_key(k.id); }),
                  R"(Failed to delete n8n API key: 404 Not Found - {"message":"API key not found"})");
        auto log = requests();
        ASSERT_FALSE(log.empty());
        // The logged path is still encoded, so this sees what was really sent.
        EXPECT_EQ(log.back()["path"], "/" + tag_ + "/api/v1/me/api-keys/" + k.segment);
    }
}

// Keys of eight characters or fewer come back whole, the empty one included; "abcdefghij" loses
// its first two.
TEST(ExtractLastEight, KeepsTheTailOfLongerKeys) {
    struct Case {
        const char* key;
        const char* tail;
    };
    const Case cases[] = {
        {"abcdefghij", "cdefghij"}, {"abcdefgh", "abcdefgh"}, {"abc", "abc"}, {"", ""},
        {"n8n_api_0123456789abcdef", "89abcdef"},
    };
    for (const auto& k : cases) EXPECT_EQ(extract_last_eight(k.key), k.tail) << k.key;
}

TEST(ParseRfc3339, ConvertsAnyOffsetToUtc) {
    const UtcTime midnight = at(2025, 1, 1);
    struct Case {
        const char* text;
        UtcTime expected;
    };
    // The offset is subtracted: 02:30 at +02:30 is 00:00 UTC, and 23:00 at -01:00 is midnight of
    // the next day. Digits after the ninth are cut, not rounded, so .123456789987 ends in 789 and
    // not 790. Second 60 rolls over into the next minute.
    const Case cases[] = {
        {"2025-01-01T00:00:00Z", midnight},
        {"2025-01-01t00:00:00z", midnight},
        {"2025-01-01 00:00:00+00:00", midnight},
        {"2025-01-01T02:30:00+02:30", midnight},
        {"2024-12-31T23:00:00-01:00", midnight},
        {"2025-01-01T00:00:00.5Z", midnight + 500ms},
        {"2025-01-01T00:00:00.123456789987Z", midnight + 123456789ns},
        {"2024-12-31T23:59:60Z", midnight},
        {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12)},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(parse_rfc3339(k.text), k.expected) << k.text;
    }
}

TEST(ParseRfc3339, RefusesWhatIsNotADateTime) {
    // The near misses mark the limits: 29 February needs a leap year, second 60 passes elsewhere
    // but 61 does not, an offset needs its colon and fewer than 24 hours, and a single trailing
    // space is enough to refuse the text.
    const char* cases[] = {
        "",
        "2025-01-01",
        "2025-01-01T00:00:00",
        "2025-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "2025-13-01T00:00:00Z",
        "2025-01-01T24:00:00Z",
        "2025-01-01T00:60:00Z",
        "2025-01-01T00:00:61Z",
        "2025-01-01T00:00:00.Z",
        "2025-01-01T00:00:00+0200",
        "2025-01-01T00:00:00+24:00",
        "2025-1-01T00:00:00Z",
        "2025-01-01T00:00:00Z ",
        "2025-01-01X00:00:00Z",
    };
    for (const char* text : cases) {
        // The message quotes the input unchanged, so even the empty text and the trailing space
        // show up in it.
        EXPECT_EQ(what_of([&] { parse_rfc3339(text); }),
                  std::string("invalid RFC 3339 date-time \"") + text + "\"");
    }
}

}  // namespace
