// API key rows and integration token rows against the local PostgreSQL.
// test-labels: store

#include <nlohmann/json.hpp>

#include "core/db/api_key_types.hpp"
#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
using nlohmann::json;
using namespace std::chrono;

namespace {

using ApiKeys = quorvane::testing::StoreFixture;
using Tokens = quorvane::testing::StoreFixture;

// Checks API key rows and n8n and Gitea token rows by writing through store_, reading back through
// its lookups, and using sql and scalar to set or inspect what the store does not offer. The
// helper below gives each key a hash made of the last character of its id repeated 64 times, so
// "k1" is found again under 64 '1' characters. Ids used in one test therefore need different last
// characters if their hashes are to differ. The tests for listing and statistics also need the
// tables to be empty when they start.
db::CreateApiKeyConfig config(const std::string& id) {
    return db::CreateApiKeyConfig(id, std::string(64, id.back()), "quser_", "key " + id, "user");
}

TEST_F(ApiKeys, NewKeyGetsDefaultPermissionsAndTheTableDefaults) {
    std::int32_t id = store_->create_api_key(config("k1"));
    auto k = store_->get_api_key_by_hash(std::string(64, '1'));
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->id, id);
    EXPECT_EQ(k->key_id, "k1");
    EXPECT_EQ(k->key_prefix, "quser_");
    EXPECT_EQ(k->name, "key k1");
    EXPECT_EQ(k->key_type, "user");
    EXPECT_EQ(k->permissions, json({"read", "write"}));
    // Joining the optionals with || makes one check demand that all seven are empty; on failure it
    // does not tell which one was set.
    EXPECT_FALSE(k->user_id || k->service_name || k->expires_at || k->last_used_at ||
                 k->last_used_ip || k->rotation_reason || k->grace_period_end);
    EXPECT_EQ(k->status, "active");
    EXPECT_EQ(k->usage_count, 0);
    EXPECT_FALSE(k->rotation_required);
    // A fresh row carries the same instant in both columns, so a later difference means the row
    // has been updated.
    EXPECT_EQ(k->created_at, k->updated_at);
    EXPECT_FALSE(store_->get_api_key_by_hash(std::string(64, '9')).has_value());
}

TEST_F(ApiKeys, PermissionsAndExpiryAreStoredAsGiven) {
    // The odd microsecond count puts the expiry at 04:00:05.006007, so rounding to seconds or
    // milliseconds on the way in or out would fail the exact comparison below.
    const auto expiry = sys_days{year{2031} / 2 / 3} + hours{4} + microseconds{5006007};
    // Braces around a single string make a one-element JSON array, not a plain string, which is
    // why the value read back is compared with an array.
    store_->create_api_key(config("k2").with_permissions(json{"read"}).with_expires_at(expiry));
    auto k = store_->get_api_key_by_hash(std::string(64, '2'));
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->permissions, json({"read"}));
    ASSERT_TRUE(k->expires_at.has_value());
    EXPECT_EQ(*k->expires_at, expiry);
}

TEST_F(ApiKeys, UsageCountsEveryUseAndKeepsTheLastKnownAddress) {
    store_->create_api_key(config("k1"));
    store_->update_api_key_usage("k1", std::string("10.0.0.7"));
    // A use without an address still raises the count but must not wipe the address already
    // stored: two uses of k1 give a count of 2 and keep 10.0.0.7.
    store_->update_api_key_usage("k1", std::nullopt);
    // An id with no row must be accepted quietly, and its address must not land on k1.
    store_->update_api_key_usage("unknown", std::string("10.0.0.8"));
    auto k = store_->get_api_key_by_hash(std::string(64, '1'));
    EXPECT_EQ(k->usage_count, 2);
    EXPECT_EQ(k->last_used_ip, "10.0.0.7");
    EXPECT_TRUE(k->last_used_at.has_value());
    EXPECT_GE(k->updated_at, k->created_at);
}

TEST_F(ApiKeys, RevocationAndRotationChangeOnlyTheirKey) {
    store_->create_api_key(config("k1"));
    store_->create_api_key(config("k2"));
    const auto grace = sys_days{year{2030} / 1 / 1} + hours{12};
    store_->revoke_api_key("k1");
    store_->require_api_key_rotation("k2", "leaked in a log", grace);
    // Revoking an id that does not exist must leave both real keys as they are, which the checks
    // on k1 and k2 below would show.
    store_->revoke_api_key("unknown");

    auto k1 = store_->get_api_key_by_hash(std::string(64, '1'));
    ASSERT_TRUE(k1.has_value()) << "a revoked key must still be found, to be refused";
    EXPECT_EQ(k1->status, "revoked");
    EXPECT_FALSE(k1->rotation_required);

    auto k2 = store_->get_api_key_by_hash(std::string(64, '2'));
    EXPECT_EQ(k2->status, "active");
    EXPECT_TRUE(k2->rotation_required);
    EXPECT_EQ(k2->rotation_reason, "leaked in a log");
    EXPECT_EQ(k2->grace_period_end, grace);
}

TEST_F(ApiKeys, RevocationAndRotationSayWhetherARowChanged) {
    store_->create_api_key(config("k1"));
    const auto grace = sys_days{year{2030} / 1 / 1};
    EXPECT_TRUE(store_->revoke_api_key("k1"));
    // The key is already revoked here, and the call still reports a change: the row is matched by
    // its id and not by its status.
    EXPECT_TRUE(store_->require_api_key_rotation("k1", "again", grace));
    EXPECT_FALSE(store_->revoke_api_key("unknown"));
    EXPECT_FALSE(store_->require_api_key_rotation("unknown", "none", grace));
    // A false result must also mean that nothing was inserted for the missing id.
    EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE key_id = 'unknown'"), "0");
}

TEST_F(ApiKeys, KeyIdFindsItsRowWhateverItsStatus) {
    store_->create_api_key(config("k1"));
    store_->create_api_key(config("k2"));
    store_->revoke_api_key("k2");
    auto k2 = store_->get_api_key_by_key_id("k2");
    ASSERT_TRUE(k2.has_value());
    // The hash ties the result to the right row, since k1 exists beside it with a hash of '1'
    // characters.
    EXPECT_EQ(k2->key_hash, std::string(64, '2'));
    EXPECT_EQ(k2->status, "revoked");
    EXPECT_FALSE(store_->get_api_key_by_key_id("k3").has_value());
}

TEST_F(ApiKeys, ListingIsNewestFirst) {
    EXPECT_TRUE(store_->list_api_keys().empty());
    store_->create_api_key(config("k1"));
    store_->create_api_key(config("k2"));
    store_->create_api_key(config("k3"));
    // The creation times are set by hand so that newest first (k2, k3, k1) differs from both the
    // order of insertion and its reverse. Sorting by row id in either direction would fail.
    sql("UPDATE api_keys SET created_at = CASE key_id WHEN 'k1' THEN now() - interval '1 day' "
        "WHEN 'k2' THEN now() + interval '1 day' ELSE now() END");
    std::vector<std::string> ids;
    for (const auto& k : store_->list_api_keys()) ids.push_back(k.key_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"k2", "k3", "k1"}));
}

TEST_F(ApiKeys, StatisticsCountKeysExpiryRotationAndRecentAnomalies) {
    auto zero = store_->get_api_key_stats();
    // Counts cannot be negative, so a sum of zero proves that each of the five is zero.
    EXPECT_EQ(zero.total + zero.active + zero.expired + zero.rotation_required +
                  zero.anomalies_last_24h,
              0);

    store_->create_api_key(config("k1"));  // no expiry: never expired
    store_->create_api_key(config("k2"));
    store_->create_api_key(config("k3"));
    store_->create_api_key(config("k4"));
    sql("UPDATE api_keys SET expires_at = now() - interval '1 second' WHERE key_id = 'k2'");
    sql("UPDATE api_keys SET expires_at = now() + interval '1 hour' WHERE key_id = 'k3'");
    store_->revoke_api_key("k4");
    // After this step k1, k2 and k3 are active and k4 is revoked; only k2 is past its expiry and
    // only k3 needs rotation.
    store_->require_api_key_rotation("k3", "old", sys_days{year{2030} / 1 / 1});
    // Of the ages 24 h, 25 h, 23 h 59 min and zero, the last two count. The spare minute keeps the
    // third row inside the window even when the test runs slowly.
    sql("INSERT INTO api_key_anomalies (created_at) VALUES "
        "(now() - interval '24 hours'), (now() - interval '25 hours'), "
        "(now() - interval '23 hours 59 minutes'), (now())");

    auto s = store_->get_api_key_stats();
    EXPECT_EQ(s.total, 4);
    EXPECT_EQ(s.active, 3) << "an expired key still counts as active";
    EXPECT_EQ(s.expired, 1);
    EXPECT_EQ(s.rotation_required, 1);
    EXPECT_EQ(s.anomalies_last_24h, 2) << "the anomaly exactly 24 hours old is not counted";
}

TEST_F(Tokens, N8nKeysAreFoundAndDeletedByLabel) {
    std::int32_t a = store_->create_n8n_api_key("n8n-a", "ci", "abcd1234", std::nullopt, std::nullopt);
    const auto expiry = sys_days{year{2029} / 5 / 6} + seconds{7};
    // A second key under the label "ci" shows that labels need not be unique.
    std::int32_t b =
        store_->create_n8n_api_key("n8n-b", "ci", "efgh5678", std::string("k1"), expiry);
    store_->create_n8n_api_key("n8n-c", "other", "ijkl9012", std::nullopt, std::nullopt);
    EXPECT_NE(a, b);

    auto found = store_->get_n8n_api_key_by_label("ci");
    ASSERT_TRUE(found.has_value());
    // Either of the two "ci" rows may come back, so the fields are then checked against whichever
    // one it was.
    EXPECT_TRUE(found->id == a || found->id == b);
    EXPECT_EQ(found->label, "ci");
    EXPECT_FALSE(found->last_verified.has_value());
    if (found->id == a) {
        EXPECT_EQ(found->n8n_key_id, "n8n-a");
        EXPECT_EQ(found->api_key_last_eight, "abcd1234");
        EXPECT_FALSE(found->quorvane_api_key_id || found->expires_at);
    } else {
        EXPECT_EQ(found->quorvane_api_key_id, "k1");
        EXPECT_EQ(found->expires_at, expiry);
    }

    store_->delete_n8n_api_key("ci");
    // Nothing may be left under "ci": deleting just one of the two rows would let the lookup find
    // the other.
    EXPECT_FALSE(store_->get_n8n_api_key_by_label("ci").has_value());
    EXPECT_TRUE(store_->get_n8n_api_key_by_label("other").has_value());
    EXPECT_NO_THROW(store_->delete_n8n_api_key("ci"));
}

TEST_F(Tokens, GiteaTokensMatchOnUserAndNameTogether) {
    // The token id 9000000000 does not fit in 32 bits, so it comes back intact only if it is kept
    // as a 64-bit number throughout.
    std::int32_t id = store_->create_gitea_token(9000000000LL, "alice", "deploy", "zz99yy88",
                                                 json::array(), std::nullopt);
    // Bob's token has the same name as Alice's, so a lookup or delete that went by name alone
    // could hit the wrong row.
    store_->create_gitea_token(2, "bob", "deploy", "bbbbbbbb", json{"read:repository"},
                               std::string("k7"));

    auto t = store_->get_gitea_token_by_name("alice", "deploy");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->id, id);
    EXPECT_EQ(t->gitea_token_id, 9000000000LL);
    EXPECT_EQ(t->token_last_eight, "zz99yy88");
    // An empty scope list must return as an empty array, which is not equal to JSON null.
    EXPECT_EQ(t->scopes, json::array());
    EXPECT_FALSE(t->api_key_id || t->last_verified);
    EXPECT_FALSE(store_->get_gitea_token_by_name("alice", "other").has_value());
    EXPECT_FALSE(store_->get_gitea_token_by_name("carol", "deploy").has_value());
    auto b = store_->get_gitea_token_by_name("bob", "deploy");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->scopes, json({"read:repository"}));
    EXPECT_EQ(b->api_key_id, "k7");

    store_->delete_gitea_token("alice", "deploy");
    EXPECT_FALSE(store_->get_gitea_token_by_name("alice", "deploy").has_value());
    EXPECT_TRUE(store_->get_gitea_token_by_name("bob", "deploy").has_value());
}

}  // namespace
