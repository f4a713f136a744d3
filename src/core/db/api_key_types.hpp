#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db/time_text.hpp"

// The records of the store's own API keys (`api_keys`) and of the integration tokens kept for
// n8n (`n8n_api_keys`) and Gitea (`gitea_tokens`). Only hashes or the last eight characters of
// a key or token are ever held here, never the key itself.
namespace quorvane::core::db {

// The permissions of a new key unless set otherwise: ["read","write"]. Built once; thread-safe.
const nlohmann::json& default_permissions();

// One `api_keys` row, its columns in table order. Plain value; copied whole.
struct ApiKeyRecord {
    std::int32_t id = 0;
    std::string key_id;
    std::string key_hash;    // 64 lower-case hex digits of SHA-256 over the key
    std::string key_prefix;  // e.g. "quser_"
    std::string name;
    std::string key_type;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> service_name;
    nlohmann::json permissions;
    std::optional<UtcTimestamp> expires_at;
    std::optional<UtcTimestamp> last_used_at;
    std::optional<std::string> last_used_ip;
    std::int64_t usage_count = 0;
    std::string status;  // "active" or "revoked"
    bool rotation_required = false;
    std::optional<std::string> rotation_reason;
    std::optional<UtcTimestamp> grace_period_end;
    UtcTimestamp created_at{};
    UtcTimestamp updated_at{};
};

// The values of a new `api_keys` row. Plain value; the builders return changed copies.
struct CreateApiKeyConfig {
    // A config with these texts, default_permissions() and no user id, service name or expiry.
    CreateApiKeyConfig(std::string key_id, std::string key_hash, std::string key_prefix,
                       std::string name, std::string key_type);

    CreateApiKeyConfig with_permissions(nlohmann::json permissions) const;
    CreateApiKeyConfig with_expires_at(UtcTimestamp expires_at) const;

    std::string key_id;
    std::string key_hash;
    std::string key_prefix;
    std::string name;
    std::string key_type;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> service_name;
    nlohmann::json permissions;
    std::optional<UtcTimestamp> expires_at;
};

// The five counts of get_api_key_stats, in their order.
struct ApiKeyStats {
    std::int64_t total = 0;
    std::int64_t active = 0;
    std::int64_t expired = 0;            // expiry in the past (still counted as active)
    std::int64_t rotation_required = 0;
    std::int64_t anomalies_last_24h = 0;
};

// One `n8n_api_keys` row, columns in table order.
struct N8nApiKeyRecord {
    std::int32_t id = 0;
    std::string n8n_key_id;
    std::string label;
    std::string api_key_last_eight;
    std::optional<std::string> quorvane_api_key_id;
    std::optional<UtcTimestamp> expires_at;
    std::optional<UtcTimestamp> last_verified;
    UtcTimestamp created_at{};
};

// One `gitea_tokens` row, columns in table order.
struct GiteaTokenRecord {
    std::int32_t id = 0;
    std::int64_t gitea_token_id = 0;
    std::string gitea_user;
    std::string token_name;
    std::string token_last_eight;
    nlohmann::json scopes;  // JSON array of scope texts
    std::optional<std::string> api_key_id;
    std::optional<UtcTimestamp> last_verified;
    UtcTimestamp created_at{};
};

}  // namespace quorvane::core::db
