/*
 * Stores API key records in PostgreSQL: insert, lookup by hash or key id, usage tracking, listing,
 * revocation, rotation flags and summary counts. Each method fills a table name into an SQL
 * template with fmt::format, because an identifier can't be a bound parameter, and passes the
 * values separately as $1, $2 and so on. The lookups and the listing share one column list and one
 * row reader, which must stay in step. The updates match on key_id, and no method here deletes a
 * row.
 */
#include <fmt/format.h>

#include "core/db/postgres_db.hpp"
#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/db/time_text.hpp"

namespace quorvane::core::db {

// Built once on first use, so the returned reference stays valid for later callers.
const nlohmann::json& default_permissions() {
    static const nlohmann::json permissions = nlohmann::json::array({"read", "write"});
    return permissions;
}

// A new config starts with read and write permissions; with_permissions replaces that whole list
// instead of adding to it.
CreateApiKeyConfig::CreateApiKeyConfig(std::string key_id_, std::string key_hash_,
                                       std::string key_prefix_, std::string name_,
                                       std::string key_type_)
    : key_id(std::move(key_id_)),
      key_hash(std::move(key_hash_)),
      key_prefix(std::move(key_prefix_)),
      name(std::move(name_)),
      key_type(std::move(key_type_)),
      permissions(default_permissions()) {}

// Changes a copy and leaves the original as it was, so calls can be chained:
// config.with_permissions(p).with_expires_at(t) carries both changes.
CreateApiKeyConfig CreateApiKeyConfig::with_permissions(nlohmann::json value) const {
    CreateApiKeyConfig out = *this;
    out.permissions = std::move(value);
    return out;
}

CreateApiKeyConfig CreateApiKeyConfig::with_expires_at(UtcTimestamp value) const {
    CreateApiKeyConfig out = *this;
    out.expires_at = value;
    return out;
}

namespace {

// Has to name each column that read_api_key looks up; a new field needs a change in both places.
constexpr const char* kApiKeyColumns =
    "id, key_id, key_hash, key_prefix, name, key_type, user_id, service_name, permissions, "
    "expires_at, last_used_at, last_used_ip, usage_count, status, rotation_required, "
    "rotation_reason, grace_period_end, created_at, updated_at";

// The columns not listed, such as status and usage_count, are left to the table's defaults.
constexpr const char* kCreateApiKey =
    "INSERT INTO {} (key_id, key_hash, key_prefix, name, key_type, user_id, service_name, "
    "permissions, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9) RETURNING id";
constexpr const char* kGetApiKeyByHash = "SELECT {} FROM {} WHERE key_hash = $1";
constexpr const char* kGetApiKeyByKeyId = "SELECT {} FROM {} WHERE key_id = $1";
// The increment happens inside the statement, so two concurrent calls on a key at 4 leave it at 6.
// A NULL $2 keeps the last known IP.
constexpr const char* kUpdateApiKeyUsage =
    "UPDATE {} SET last_used_at = CURRENT_TIMESTAMP, last_used_ip = COALESCE($2, last_used_ip), "
    "usage_count = usage_count + 1, updated_at = CURRENT_TIMESTAMP WHERE key_id = $1";
constexpr const char* kListApiKeys = "SELECT {} FROM {} ORDER BY created_at DESC";
constexpr const char* kRevokeApiKey =
    "UPDATE {} SET status = 'revoked', updated_at = CURRENT_TIMESTAMP WHERE key_id = $1";
constexpr const char* kRequireApiKeyRotation =
    "UPDATE {} SET rotation_required = TRUE, rotation_reason = $2, grace_period_end = $3, "
    "updated_at = CURRENT_TIMESTAMP WHERE key_id = $1";

constexpr const char* kCountAll = "SELECT COUNT(*) FROM {}";
constexpr const char* kCountActive = "SELECT COUNT(*) FROM {} WHERE status = 'active'";
// Compares only the expiry: a NULL expires_at is not counted, while a revoked key with a past
// expiry is.
constexpr const char* kCountExpired =
    "SELECT COUNT(*) FROM {} WHERE expires_at < CURRENT_TIMESTAMP";
constexpr const char* kCountRotation =
    "SELECT COUNT(*) FROM {} WHERE rotation_required = TRUE";
constexpr const char* kCountRecentAnomalies =
    "SELECT COUNT(*) FROM {} WHERE created_at > CURRENT_TIMESTAMP - INTERVAL '24 hours'";

// Columns that may be NULL go through the opt_ readers and leave their field empty. Lookup is by
// name, so the order of the select list doesn't matter.
ApiKeyRecord read_api_key(const pqxx::row& r) {
    ApiKeyRecord k;
    k.id = row::int32(r, "id");
    k.key_id = row::text(r, "key_id");
    k.key_hash = row::text(r, "key_hash");
    k.key_prefix = row::text(r, "key_prefix");
    k.name = row::text(r, "name");
    k.key_type = row::text(r, "key_type");
    k.user_id = row::opt_int64(r, "user_id");
    k.service_name = row::opt_text(r, "service_name");
    k.permissions = row::json(r, "permissions");
    k.expires_at = row::opt_timestamp(r, "expires_at");
    k.last_used_at = row::opt_timestamp(r, "last_used_at");
    k.last_used_ip = row::opt_text(r, "last_used_ip");
    k.usage_count = row::int64(r, "usage_count");
    k.status = row::text(r, "status");
    k.rotation_required = row::boolean(r, "rotation_required");
    k.rotation_reason = row::opt_text(r, "rotation_reason");
    k.grace_period_end = row::opt_timestamp(r, "grace_period_end");
    k.created_at = row::timestamp(r, "created_at");
    k.updated_at = row::timestamp(r, "updated_at");
    return k;
}

// PostgreSQL names the column of a bare COUNT(*) "count", which is the name read here; an alias in
// one of the queries would break it.
std::int64_t count(ConnectionPool& pool, const std::string& sql) {
    pqxx::result rows = exec(pool, sql);
    if (rows.empty()) return 0;
    return row::int64(rows[0], "count");
}

}  // namespace

// Parameters are added in the order of $1 to $9 in kCreateApiKey. The result is the id that the
// database gave the row.
std::int32_t PostgresDb::create_api_key(const CreateApiKeyConfig& config) const {
    Params p;
    p.add(config.key_id).add(config.key_hash).add(config.key_prefix).add(config.name);
    p.add(config.key_type).add(config.user_id).add(config.service_name);
    p.add_json(config.permissions);
    if (config.expires_at) {
        p.add(timestamp_param(*config.expires_at));
    } else {
        // Still binds $9, as NULL, for a key without expiry; leaving it out would make the
        // parameter count wrong.
        p.add(std::nullopt);
    }
    pqxx::result rows = exec(*pool_, fmt::format(kCreateApiKey, table("api_keys")), p);
    return row::int32(rows.at(0), "id");
}

// Does not filter on status or expires_at, so a revoked or expired key is found too; the record
// carries both fields for the caller to judge.
std::optional<ApiKeyRecord> PostgresDb::get_api_key_by_hash(const std::string& key_hash) const {
    pqxx::result rows = exec(
        *pool_, fmt::format(kGetApiKeyByHash, kApiKeyColumns, table("api_keys")),
        Params().add(key_hash));
    if (rows.empty()) return std::nullopt;
    return read_api_key(rows[0]);
}

std::optional<ApiKeyRecord> PostgresDb::get_api_key_by_key_id(const std::string& key_id) const {
    pqxx::result rows = exec(
        *pool_, fmt::format(kGetApiKeyByKeyId, kApiKeyColumns, table("api_keys")),
        Params().add(key_id));
    if (rows.empty()) return std::nullopt;
    return read_api_key(rows[0]);
}

// An unknown key_id updates no row and is not reported.
void PostgresDb::update_api_key_usage(const std::string& key_id,
                                      const std::optional<std::string>& client_ip) const {
    exec(*pool_, fmt::format(kUpdateApiKeyUsage, table("api_keys")),
         Params().add(key_id).add(client_ip));
}

// Newest first, with no limit and with revoked keys included.
std::vector<ApiKeyRecord> PostgresDb::list_api_keys() const {
    pqxx::result rows =
        exec(*pool_, fmt::format(kListApiKeys, kApiKeyColumns, table("api_keys")));
    std::vector<ApiKeyRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(read_api_key(r));
    return out;
}

// True means a row with this key_id exists, not that its status changed: revoking a key twice
// returns true both times and refreshes updated_at again.
bool PostgresDb::revoke_api_key(const std::string& key_id) const {
    return exec(*pool_, fmt::format(kRevokeApiKey, table("api_keys")), Params().add(key_id))
               .affected_rows() > 0;
}

// Sets the flag, reason and grace period but leaves status alone, so an active key stays active. A
// repeated call overwrites the earlier reason and deadline.
bool PostgresDb::require_api_key_rotation(const std::string& key_id, const std::string& reason,
                                          UtcTimestamp grace_period_end) const {
    return exec(*pool_, fmt::format(kRequireApiKeyRotation, table("api_keys")),
                Params().add(key_id).add(reason).add(timestamp_param(grace_period_end)))
               .affected_rows() > 0;
}

// The counts come from separate statements and their groups overlap: a key with status 'active'
// and a past expiry adds to both active and expired, so the parts need not sum to total.
ApiKeyStats PostgresDb::get_api_key_stats() const {
    const std::string keys = table("api_keys");
    ApiKeyStats s;
    s.total = count(*pool_, fmt::format(kCountAll, keys));
    s.active = count(*pool_, fmt::format(kCountActive, keys));
    s.expired = count(*pool_, fmt::format(kCountExpired, keys));
    s.rotation_required = count(*pool_, fmt::format(kCountRotation, keys));
    s.anomalies_last_24h =
        count(*pool_, fmt::format(kCountRecentAnomalies, table("api_key_anomalies")));
    return s;
}

}  // namespace quorvane::core::db
