// The API-key layer in front of the protected routes, against the local PostgreSQL, served by
// the in-process test server.
// test-labels: auth

#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/middleware/api_key.hpp"
#include "api/server/routes.hpp"
#include "core/api_key/api_key_service.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"
#include "support/test_routes.hpp"
#include "support/tcp_relay.hpp"
#include "support/test_server.hpp"

namespace ak = quorvane::core::api_key;
namespace db = quorvane::core::db;
namespace http = quorvane::api::http;
namespace mw = quorvane::api::middleware;
namespace server = quorvane::api::server;
using quorvane::testing::HttpReply;
using quorvane::testing::LogCapture;
using quorvane::testing::TestServer;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The body the protected test route answers. The type is inserted without escaping, so it must
// hold no quote or backslash.
std::string key_type_body(const std::string& type) { return "{\"key_type\":\"" + type + "\"}"; }

// A test server whose key layer is the real one on `store`.
std::unique_ptr<TestServer> serve(std::shared_ptr<db::PostgresDb> store) {
    // Only the key layer is the real one; the routes around it are the test ones, whose answers
    // show which key was let through. The store is passed in so that a test can put the layer on
    // another connection than the fixture's.
    TestServer::Options o;
    o.key_layer = server::api_key_layer(server::ApiState{std::move(store)});
    o.extra_public = quorvane::testing::test_public_routes();
    o.extra_protected = quorvane::testing::test_protected_routes();
    return std::make_unique<TestServer>(std::move(o));
}

class KeyLayer : public quorvane::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The base class may skip or fail, and that ends only its own SetUp(); without this check
        // the server would be built on a store that was never opened.
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = serve(store_);
    }

    // Stores `key` as the service's caller does, with `key_type` as the type text (the test
    // route answers it, so a reply tells which stored key matched). Returns its key id.
    std::string store_key(const std::string& key, const std::string& key_type) {
        // Texts starting with "q" are taken as generated keys and get their id from the service.
        // Others, such as "@" or "first", get qtest_1, qtest_2 and so on, so that rows without a
        // real id do not collide.
        std::string key_id = key.rfind("q", 0) == 0 ? ak::ApiKeyService::extract_key_id(key)
                                                    : "qtest_" + std::to_string(++serial_);
        // The row receives the digest of the key, not the key. The prefix is always "quser_",
        // whatever type is given.
        store_->create_api_key(db::CreateApiKeyConfig(key_id, ak::hash_key(key), "quser_", "test key", key_type));
        return key_id;
    }
    // The count comes back as text, which is why the tests compare it with "1" and not with a
    // number.
    std::string usage_count(const std::string& key_id) const {
        return scalar("SELECT usage_count FROM api_keys WHERE key_id = '" + key_id + "'");
    }
    HttpReply get(const std::string& target, const Headers& headers = {}) const {
        return server_->request("GET", target, headers);
    }

    ak::ApiKeyService service_;
    std::unique_ptr<TestServer> server_;
    int serial_ = 0;
};

TEST_F(KeyLayer, KeySourcesAndTheirOrder) {
    // The type texts stored from here on are labels, one per key, so that each answer below names
    // the row that matched.
    const std::string good = service_.generate_key(ak::ApiKeyType::user);
    store_key(good, "good");
    store_key("a+b c", "plus-space");
    // Built with a count, because the literal "\0" converted to a string would be empty.
    store_key(std::string(1, '\0'), "nul");
    store_key("@", "at");
    store_key("first", "first");
    store_key("second", "second");
    store_key("a=b", "equals");
    // Stored next to the real UTF-8 form of the same two bytes, to tell two decodings apart:
    // %C3%A9 must find this key, where each byte became its own code point, and not "utf8".
    store_key("\xC3\x83\xC2\xA9", "latin1-codes");  // U+00C3 U+00A9
    store_key("\xC3\xA9", "utf8");
    store_key("x\ty", "tab");
    // A key made before the tail grew to 32 hex still opens by its digest.
    const std::string old_form = "quser_0f8e6a1c2b3d4e5f8a9b0c1d2e3f4a5b_1717171717_9c0d1e2f";
    store_key(old_form, "old-form");
    struct Case {
        std::string name;
        Headers headers;
        std::string target;
        std::string answer;  // the matched key's type; empty: 401
    };
    const std::string bearer = "Bearer " + good;
    // The sources are tried in the order X-API-Key, Bearer, query. The first one present decides,
    // even if its key is wrong; a non-ASCII X-API-Key or another scheme is not a source, and the
    // search goes on. In the query, a missing or bad hex digit counts as 0: %4 and %4g give 0x40,
    // which is "@", and % and %zz give the zero byte. The parameter name is compared as written,
    // before any decoding.
    const Case kCases[] = {
        {"X-API-Key alone", {{"X-API-Key", good}}, "/test/protected", "good"},
        {"header names ignore case", {{"x-api-key", good}}, "/test/protected", "good"},
        {"a key of the older form", {{"X-API-Key", old_form}}, "/test/protected", "old-form"},
        {"a tab inside X-API-Key", {{"X-API-Key", "x\ty"}}, "/test/protected", "tab"},
        {"Bearer alone", {{"Authorization", bearer}}, "/test/protected", "good"},
        {"query alone", {}, "/test/protected?api_key=" + good, "good"},
        {"query after another pair", {}, "/test/protected?x=1&api_key=" + good, "good"},
        {"wrong X-API-Key hides a good Bearer", {{"X-API-Key", "wrong"}, {"Authorization", bearer}}, "/test/protected", ""},
        {"wrong X-API-Key hides a good query", {{"X-API-Key", "wrong"}}, "/test/protected?api_key=" + good, ""},
        {"non-ASCII X-API-Key is passed over", {{"X-API-Key", good + "\xC3\xA9"}, {"Authorization", bearer}}, "/test/protected", "good"},
        {"empty X-API-Key is the empty key", {{"X-API-Key", ""}, {"Authorization", bearer}}, "/test/protected?api_key=" + good, ""},
        {"lower-case scheme", {{"Authorization", "bearer " + good}}, "/test/protected", ""},
        {"lower-case scheme, then the query", {{"Authorization", "bearer " + good}}, "/test/protected?api_key=" + good, "good"},
        {"two spaces after Bearer", {{"Authorization", "Bearer  " + good}}, "/test/protected", ""},
        {"no space after Bearer", {{"Authorization", "Bearer" + good}}, "/test/protected", ""},
        {"another scheme", {{"Authorization", "Basic " + good}}, "/test/protected", ""},
        {"plus and %2B", {}, "/test/protected?api_key=a%2Bb+c", "plus-space"},
        {"lone %", {}, "/test/protected?api_key=%", "nul"},
        {"% with bad digits", {}, "/test/protected?api_key=%zz", "nul"},
        {"% with one digit", {}, "/test/protected?api_key=%4", "at"},
        {"% with one good digit then a bad one", {}, "/test/protected?api_key=%4g", "at"},
        {"two pairs: the first wins", {}, "/test/protected?api_key=first&api_key=second", "first"},
        {"'=' in the value", {}, "/test/protected?api_key=a=b", "equals"},
        {"each %XY is one code point", {}, "/test/protected?api_key=%C3%A9", "latin1-codes"},
        {"API_KEY is another name", {}, "/test/protected?API_KEY=" + good, ""},
        {"an encoded name is another name", {}, "/test/protected?api%5Fkey=" + good, ""},
        {"the bare name is skipped", {}, "/test/protected?api_key&api_key=first", "first"},
        {"no source", {}, "/test/protected", ""},
        {"an empty query", {}, "/test/protected?", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpReply r = get(c.target, c.headers);
        if (c.answer.empty()) {
            EXPECT_EQ(r.status, 401u);
            // A refusal gives no reason in the reply; the reasons go to the log.
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, key_type_body(c.answer));
        }
    }
    // The empty X-API-Key is looked up as the empty key: once that digest is stored it opens.
    store_key("", "empty");
    // The Bearer key is good too, but the answer is "empty": a header that is present wins over
    // the later sources even without a value.
    EXPECT_EQ(get("/test/protected", {{"X-API-Key", ""}, {"Authorization", bearer}}).body, key_type_body("empty"));
}

TEST_F(KeyLayer, AcceptedKeyCountsItsUseAndOpensTheRouteItsRowNames) {
    auto created = service_.create_key({ak::ApiKeyType::user, std::nullopt});
    store_->create_api_key(db::CreateApiKeyConfig(created.key_id, ak::ApiKeyService::hash_key(created.key),
                                                  std::string(ak::prefix(ak::ApiKeyType::user)), "k", "user")
                               .with_expires_at(created.expires_at));
    // The table holds a single row at this point, so the query needs no WHERE.
    EXPECT_EQ(scalar("SELECT last_used_at IS NULL FROM api_keys"), "t");
    HttpReply r = get("/test/protected", {{"X-API-Key", created.key}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"key_type\":\"user\"}");
    EXPECT_EQ(usage_count(created.key_id), "1");
    // The use is stamped with a time, but the address column stays null.
    EXPECT_EQ(scalar("SELECT last_used_at IS NOT NULL AND last_used_ip IS NULL FROM api_keys"), "t");

    // Concurrent uses each count.
    std::vector<std::future<unsigned>> uses;
    for (int i = 0; i < 8; ++i) {
        // The async policy forces real threads; a deferred call would run only inside get(), one
        // after the other. Capturing by reference is fine because every future is waited for
        // before the locals go away.
        uses.push_back(std::async(std::launch::async, [&] { return get("/test/protected", {{"X-API-Key", created.key}}).status; }));
    }
    for (auto& u : uses) EXPECT_EQ(u.get(), 200u);
    // One use from before plus eight at once. A count that was read, raised and written back in
    // separate steps could lose some of them.
    EXPECT_EQ(usage_count(created.key_id), "9");

    // Neither permissions nor key type limit the routes: a read-only "emergency" row opens it.
    store_->create_api_key(db::CreateApiKeyConfig("qemg_x", ak::hash_key("other"), "qemg_", "k", "emergency")
                               .with_permissions(nlohmann::json::array({"read"})));
    EXPECT_EQ(get("/test/protected", {{"X-API-Key", "other"}}).body, key_type_body("emergency"));
}

TEST_F(KeyLayer, RefusedRowsAre401AndKeepTheirCount) {
    struct Case {
        std::string name;
        std::string change;  // SQL SET clause on the key's row
        unsigned status;
    };
    // The status must be exactly "active", so another case or a trailing space refuses the key.
    // The end of the grace period matters only together with rotation_required: a past date alone,
    // or the flag without a date, still lets the key in. Age without an expiry date does not
    // count.
    const Case kCases[] = {
        {"revoked", "status = 'revoked'", 401},
        {"status in another case", "status = 'Active'", 401},
        {"status with a space", "status = 'active '", 401},
        {"expired a second ago", "expires_at = now() - interval '1 second'", 401},
        {"grace period ended", "rotation_required = true, grace_period_end = now() - interval '1 second'", 401},
        {"grace period ahead", "rotation_required = true, grace_period_end = now() + interval '1 hour'", 200},
        {"rotation required without a grace end", "rotation_required = true", 200},
        {"a past grace end without rotation", "grace_period_end = now() - interval '1 day'", 200},
        {"expires in an hour", "expires_at = now() + interval '1 hour'", 200},
        {"old, without expiry", "created_at = now() - interval '20 years'", 200},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new key for each case, so its count starts at 0 and the check below sees only this one
        // request.
        std::string key = service_.generate_key(ak::ApiKeyType::service);
        std::string key_id = store_key(key, "service");
        sql("UPDATE api_keys SET " + c.change + " WHERE key_id = '" + key_id + "'");
        HttpReply r = get("/test/protected", {{"X-API-Key", key}});
        EXPECT_EQ(r.status, c.status);
        // Only an accepted request counts as a use; a refused one leaves the row's count as it
        // was.
        EXPECT_EQ(usage_count(key_id), c.status == 200 ? "1" : "0");
        if (c.status != 200) {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(KeyLayer, ExpiryIsJudgedInUtcWhateverTheSessionTimeZone) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    const std::string expired = service_.generate_key(ak::ApiKeyType::user);
    const std::string valid = service_.generate_key(ak::ApiKeyType::user);
    // The types "expired" and "valid" are again labels; the two updates below find their rows by
    // them.
    store_->create_api_key(db::CreateApiKeyConfig(ak::ApiKeyService::extract_key_id(expired), ak::hash_key(expired),
                                                  "quser_", "e", "expired"));
    store_->create_api_key(db::CreateApiKeyConfig(ak::ApiKeyService::extract_key_id(valid), ak::hash_key(valid),
                                                  "quser_", "v", "valid"));
    // One hour is much less than the offset of either zone. At UTC+14, a time one hour past would
    // look 13 hours ahead if the offset were dropped; at UTC-10, one hour ahead would look 9 hours
    // past.
    sql("UPDATE api_keys SET expires_at = now() - interval '1 hour' WHERE key_type = 'expired'");
    sql("UPDATE api_keys SET expires_at = now() + interval '1 hour' WHERE key_type = 'valid'");
    // Far east and far west of UTC: a reading that dropped the offset would swap the answers.
    for (std::string zone : {"Pacific/Kiritimati", "Pacific/Honolulu"}) {
        SCOPED_TRACE(zone);
        // Sets the zone through the connection's options parameter. Its text is percent-encoded:
        // %20 is the space after -c, %3D the equals sign and %2F the slash in the zone name. The
        // parameter is joined with & if the address already has a query.
        std::string zoned = url + (url.find('?') == std::string::npos ? "?" : "&") +
                            "options=-c%20TimeZone%3D" + std::regex_replace(zone, std::regex("/"), "%2F");
        auto store = db::PostgresDb::open(zoned, schema_->name());
        // Checks that the zone really took effect; without it, both answers below could be right
        // for the wrong reason.
        ASSERT_EQ(db::exec(store->pool(), "SHOW TimeZone").at(0)[0].c_str(), zone);
        auto srv = serve(store);
        EXPECT_EQ(srv->request("GET", "/test/protected", {{"X-API-Key", expired}}).status, 401u);
        EXPECT_EQ(srv->request("GET", "/test/protected", {{"X-API-Key", valid}}).body, key_type_body("valid"));
    }
}

TEST_F(KeyLayer, AFailingUsageUpdateLeavesTheAnswerAlone) {
    std::string key = service_.generate_key(ak::ApiKeyType::user);
    std::string key_id = store_key(key, "user");
    // A BEFORE UPDATE trigger that raises makes the usage update fail while reads go on working,
    // so the key is still found and judged valid.
    sql("CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'updates refused'; END $$");
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON api_keys FOR EACH ROW EXECUTE FUNCTION refuse_update()");
    // Capturing starts after the setup, so the counts below belong to the single request that
    // follows.
    LogCapture log;
    HttpReply r = get("/test/protected", {{"X-API-Key", key}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, key_type_body("user"));
    // The use went uncounted and the caller was served all the same; only the log line tells of
    // the failure.
    EXPECT_EQ(usage_count(key_id), "0");
    EXPECT_EQ(log.count_starting_with("[MIDDLEWARE] Failed to update API key usage: "), 1);
    EXPECT_EQ(log.count_starting_with("[MIDDLEWARE] Handler returned response"), 1);
}

TEST_F(KeyLayer, MethodAndPathAnswersBehindTheLayer) {
    auto created = service_.create_key({ak::ApiKeyType::user, std::nullopt});
    store_->create_api_key(db::CreateApiKeyConfig(created.key_id, ak::hash_key(created.key), "quser_", "k", "user"));
    const Headers with_key = {{"X-API-Key", created.key}};

    // The 401 still carries the CORS header, so a page from another origin can read the status. It
    // names neither a content type nor an authentication scheme.
    HttpReply none = get("/test/protected");
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(none.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(none.header("content-type").has_value());
    EXPECT_FALSE(none.header("www-authenticate").has_value());

    EXPECT_EQ(server_->request("POST", "/test/protected").status, 401u);
    // The same POST is 401 without a key and 405 with one, so the key is judged before the method.
    // That makes this a counted use, the only one so far, although no handler ran.
    EXPECT_EQ(server_->request("POST", "/test/protected", with_key).status, 405u);
    EXPECT_EQ(usage_count(created.key_id), "1");
    // Unknown paths never reach the layer: 404 with or without a key, and no use counted.
    EXPECT_EQ(get("/nope", with_key).status, 404u);
    EXPECT_EQ(get("/nope").status, 404u);
    EXPECT_EQ(usage_count(created.key_id), "1");
    // A path of the public prefix and suffix is no route here: 404 without a key.
    EXPECT_EQ(get("/api/v1/faces/12/thumbnail").status, 404u);

    store_->revoke_api_key(created.key_id);
    // The revocation takes effect on the very next request, so an earlier acceptance must not be
    // remembered past it.
    EXPECT_EQ(get("/test/protected", with_key).status, 401u);
}

TEST(PublicPaths, PrefixAndSuffixAreIndependentTests) {
    struct Case {
        std::string path;
        bool is_public;
    };
    // "/api/v1/faces/thumbnail" is public although nothing stands between the two parts, and so is
    // a path with several segments between them. The comparison is case-sensitive, and a trailing
    // slash or a longer last word breaks the suffix.
    const Case kCases[] = {
        {"/api/v1/faces/12/thumbnail", true},   {"/api/v1/faces/thumbnail", true},
        {"/api/v1/faces/a/b/thumbnail", true},  {"/api/v1/faces/candidates", false},
        {"/api/v1/faces/12/thumbnail/", false}, {"/api/v1/faces/12/thumbnails", false},
        {"/api/v1/face/12/thumbnail", false},   {"/API/v1/faces/12/thumbnail", false},
        {"/thumbnail", false},                  {"", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(mw::is_public_path(c.path), c.is_public) << c.path;
}

TEST(PublicPaths, NoProtectedRouteCanMatchAPublicPath) {
    // The table is built from the same functions that serve the requests, so a route added later
    // is checked here without a change to the test.
    http::RouteSet table = server::route_table(server::LoginSettings::of("", "", ""),
                                               quorvane::testing::test_public_routes(),
                                               quorvane::testing::test_protected_routes());
    // Counted so that a table without protected routes cannot pass the loop unnoticed; see the
    // last check.
    int protected_routes = 0;
    for (const auto& route : table) {
        if (route.access != http::Access::Protected) continue;
        ++protected_routes;
        // The path of this pattern that comes closest to a public one: parameters in the first
        // three places read as the public prefix, a last parameter as the suffix.
        std::vector<std::string> segs;
        // Drops the leading slash, which would otherwise give an empty first segment. Every route
        // path must therefore have at least one character.
        std::string_view rest = std::string_view(route.path).substr(1);
        while (true) {
            auto slash = rest.find('/');
            // For the last segment slash is npos, and substr then takes all that is left before
            // the loop ends.
            segs.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        const char* prefix[] = {"api", "v1", "faces"};
        std::string path;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            std::string s = segs[i];
            // Only parameters, marked by a colon, are replaced; fixed segments stay as they are.
            // The last place is tested first, so "/api/v1/faces/:id" becomes
            // "/api/v1/faces/thumbnail", which is public, and a protected route of that form would
            // fail here.
            if (!s.empty() && s.front() == ':') s = i + 1 == segs.size() ? "thumbnail" : i < 3 ? prefix[i] : "x";
            path += "/" + s;
        }
        EXPECT_FALSE(mw::is_public_path(path)) << route.method << " " << route.path << " can match " << path;
    }
    EXPECT_GT(protected_routes, 0);
}

TEST_F(KeyLayer, StoreGoneIs500WithAKeyAnd401Without) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // This server's store goes through a relay that the test can stop, while store_key() and
    // usage_count() keep using the fixture's direct connection. That is why the count can still be
    // read at the end.
    auto relayed = quorvane::testing::relay_database_url(url);
    auto& relay = *relayed.relay;
    auto store = db::PostgresDb::open(relayed.url, schema_->name());
    auto srv = serve(store);
    std::string key = service_.generate_key(ak::ApiKeyType::user);
    std::string key_id = store_key(key, "user");
    // Proves that the key and the relay work before the cut, so the 500 below can come only from
    // the lost connection. It is also the one use counted at the end.
    EXPECT_EQ(srv->request("GET", "/test/protected", {{"X-API-Key", key}}).status, 200u);

    relay.stop();
    LogCapture log;
    HttpReply with = srv->request("GET", "/test/protected", {{"X-API-Key", key}});
    EXPECT_EQ(with.status, 500u);
    EXPECT_EQ(with.body, "");
    EXPECT_EQ(log.count_starting_with("[MIDDLEWARE] DB error: "), 1);
    // Without a key there is nothing to look up, so the answer stays 401 and does not depend on
    // the database.
    HttpReply without = srv->request("GET", "/test/protected");
    EXPECT_EQ(without.status, 401u);
    EXPECT_EQ(without.body, "");
    EXPECT_EQ(usage_count(key_id), "1");
}

TEST_F(KeyLayer, TheLogHoldsNoKeyKeyIdOrWholeDigest) {
    struct Stored {
        std::string key, key_id, change;
    };
    std::vector<Stored> keys;
    // One accepted key and one for each kind of refusal, so that every branch writes its log lines
    // before they are searched.
    for (const char* change : {"", "status = 'revoked'", "expires_at = now() - interval '1 second'",
                               "rotation_required = true, grace_period_end = now() - interval '1 second'"}) {
        std::string key = service_.generate_key(ak::ApiKeyType::user);
        std::string id = store_key(key, "user");
        // An empty change leaves the row active; an UPDATE with an empty SET would not be valid
        // SQL.
        if (*change) sql(std::string("UPDATE api_keys SET ") + change + " WHERE key_id = '" + id + "'");
        keys.push_back({key, id, change});
    }
    const std::string unknown = service_.generate_key(ak::ApiKeyType::user);
    // Created after the keys are stored, so only lines written while serving the requests are
    // examined.
    LogCapture log;
    for (const auto& k : keys) get("/test/protected", {{"X-API-Key", k.key}});
    EXPECT_EQ(get("/test/protected?api_key=" + keys[0].key).status, 200u);
    EXPECT_EQ(get("/test/protected", {{"Authorization", "Bearer " + unknown}}).status, 401u);

    const auto entries = log.entries();
    for (const auto& e : entries) {
        for (const auto& k : keys) {
            EXPECT_EQ(e.message.find(k.key_id), std::string::npos) << e.message;
            // The last 32 characters are the key's random tail, so this also catches a log line
            // holding just the end of a key.
            EXPECT_EQ(e.message.find(k.key.substr(k.key.size() - 32)), std::string::npos) << e.message;
            EXPECT_EQ(e.message.find(ak::hash_key(k.key)), std::string::npos) << e.message;
        }
        // Sixteen characters of the digest are already too many; the first eight are allowed, and
        // the NOT FOUND line expected below shows exactly those.
        EXPECT_EQ(e.message.find(ak::hash_key(unknown).substr(0, 16)), std::string::npos) << e.message;
        // One key was sent in the query, so this shows that the logged path comes without its
        // query string.
        EXPECT_EQ(e.message.find("api_key="), std::string::npos) << e.message;
    }
    // Looks for one entry with exactly this level and text, so a changed wording or severity fails
    // as well.
    auto has = [&](spdlog::level::level_enum level, const std::string& text) {
        for (const auto& e : entries) {
            if (e.level == level && e.message == text) return true;
        }
        return false;
    };
    // The eight characters after the six of "quser_". This short piece of the key id is what the
    // log may show to tell keys apart.
    const std::string hint = keys[0].key_id.substr(6, 8);
    EXPECT_TRUE(has(spdlog::level::info, "[MIDDLEWARE] Path: \"/test/protected\""));
    EXPECT_TRUE(has(spdlog::level::info, "[MIDDLEWARE] API key found: " + hint));
    EXPECT_TRUE(has(spdlog::level::info, "[MIDDLEWARE] API key validated successfully: " + hint));
    // 82 is 6 for "quser_", 32 hex digits, an underscore, a 10-digit time, an underscore and the
    // tail of 32. A change to the key form changes this number.
    EXPECT_TRUE(has(spdlog::level::info, "[MIDDLEWARE] API key extracted, length: 82"));
    EXPECT_TRUE(has(spdlog::level::warn, "[MIDDLEWARE] API key not active: revoked"));
    EXPECT_TRUE(has(spdlog::level::warn, "[MIDDLEWARE] API key expired"));
    EXPECT_TRUE(has(spdlog::level::warn, "[MIDDLEWARE] API key rotation grace period ended"));
    EXPECT_TRUE(has(spdlog::level::warn,
                    "[MIDDLEWARE] API key NOT FOUND in database for hash: " + ak::hash_key(unknown).substr(0, 8)));
    // Four requests from the loop, one with the key in the query and one with the unknown Bearer
    // key. Each starts exactly one validation, so another request added above must raise this
    // count.
    EXPECT_EQ(log.count_starting_with("[MIDDLEWARE] Starting API key validation"), 6);
}

}  // namespace
