// The compute resource registry against the local PostgreSQL.
// test-labels: store

#include <nlohmann/json.hpp>

#include "support/store_fixture.hpp"

namespace db = quorvane::core::db;
using nlohmann::json;

namespace {

using Resources = quorvane::testing::StoreFixture;

// Registration is an upsert on resource_id. The second call overwrites type, category,
// capabilities and status, clears config and metadata when they are not given, and renews the
// heartbeat, while created_at keeps its first value.
TEST_F(Resources, RegisteringTwiceKeepsOneRowWithTheNewValuesAndTheFirstCreationTime) {
    store_->register_resource("gpu-1", "machine", "compute", json{{"gpu", true}},
                              json{{"slots", 2}}, json{{"owner", "lab"}}, "online");
    // Both times are moved to the past because the two calls run moments apart. Afterwards a kept
    // created_at and a renewed heartbeat can be told apart clearly.
    sql("UPDATE resources SET created_at = '2020-01-01 00:00:00+00', "
        "last_heartbeat = '2020-01-01 00:00:00+00'");
    store_->register_resource("gpu-1", "service", "inference", json{{"gpu", false}}, std::nullopt,
                              std::nullopt, "busy");
    auto all = store_->list_resources();
    ASSERT_EQ(all.size(), 1u);
    const auto& r = all[0];
    EXPECT_EQ(r.resource_id, "gpu-1");
    EXPECT_EQ(r.resource_type, "service");
    EXPECT_EQ(r.category, "inference");
    EXPECT_EQ(r.capabilities, json({{"gpu", false}}));
    EXPECT_FALSE(r.config.has_value()) << "registering without config must clear the stored one";
    EXPECT_FALSE(r.metadata.has_value());
    EXPECT_EQ(r.status, "busy");
    // Stops the test before the optional times are dereferenced below.
    ASSERT_TRUE(r.created_at && r.last_heartbeat);
    const auto y2020 = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
    EXPECT_EQ(*r.created_at, y2020);
    EXPECT_GT(*r.last_heartbeat, y2020) << "the heartbeat was not refreshed";
    // The bare table name resolved to the store's own schema.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + schema_->name() + ".resources"), "1");
}

// A heartbeat never creates a resource: for an unknown id it does nothing and does not throw. For
// a known one it stores the status text as given and renews the time.
TEST_F(Resources, HeartbeatUpdatesOnlyARegisteredResource) {
    store_->heartbeat_resource("ghost", "online");
    EXPECT_TRUE(store_->list_resources().empty());

    store_->register_resource("m1", "machine", "compute", std::nullopt, std::nullopt, std::nullopt,
                              "online");
    // An old heartbeat makes the renewal visible without waiting or comparing close timestamps.
    sql("UPDATE resources SET last_heartbeat = '2020-01-01 00:00:00+00'");
    store_->heartbeat_resource("m1", "draining: 2 jobs left");
    auto all = store_->list_resources();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, "draining: 2 jobs left");
    EXPECT_GT(*all[0].last_heartbeat, std::chrono::sys_days{std::chrono::year{2020} / 1 / 1});
}

TEST_F(Resources, ListingPutsRowsWithoutHeartbeatFirstThenLatestFirst) {
    // The insertion order differs from the expected one, so returning rows as stored would not
    // pass.
    sql("INSERT INTO resources (resource_id, resource_type, category, status, last_heartbeat) VALUES "
        "('old', 't', 'c', 'online', '2021-01-01 00:00:00+00'), "
        "('none', 't', 'c', 'online', NULL), "
        "('new', 't', 'c', 'online', '2023-06-01 12:00:00.25+02')");
    std::vector<std::string> ids;
    for (const auto& r : store_->list_resources()) ids.push_back(r.resource_id);
    // PostgreSQL sorts NULL first in a descending order, which puts a resource that never reported
    // at the head of the list.
    EXPECT_EQ(ids, (std::vector<std::string>{"none", "new", "old"}));
    auto rows = store_->list_resources();
    using namespace std::chrono;
    // The stored 12:00:00.25 at offset +02 is 10:00:00.25 in UTC, so this checks the zone
    // conversion and that the fraction of a second survives.
    EXPECT_EQ(*rows[1].last_heartbeat,
              sys_days{year{2023} / 6 / 1} + hours{10} + milliseconds{250});
    EXPECT_FALSE(rows[0].last_heartbeat.has_value());
}

}  // namespace
