#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_key/key_type.hpp"
#include "core/db/time_text.hpp"

// The key service: makes the API keys of the protected HTTP routes for the workbench's
// `api-key` command. It draws the key text, derives its identifier, computes the digest the
// store keeps, and fixes expiry and rotation grace period by key type. It stores nothing.
//
// Key text: prefix, 32 lower-case hex of a version-4 UUID, "_", the creation time in whole
// seconds since 1970 (UTC), "_", 32 lower-case hex of 16 further random bytes:
//     quser_0f8e6a1c2b3d4e5f8a9b0c1d2e3f4a5b_1717171717_9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f
// 81 characters (82 for a user key) while the seconds have ten digits. The identifier
// (`key_id`) is the text up to the second "_" and is stored in clear, so the secret part of a
// key is its 128-bit tail, which the identifier does not carry. Keys made in the older form
// with an 8-hex tail still hash and look up the same way.
namespace quorvane::core::api_key {

// The key digest: SHA-256 over the text's bytes as 64 lower-case hex digits, unsalted. The
// access layer computes the same for the key a request carries. Throws quorvane::Error only
// if the digest itself cannot be computed.
std::string hash_key(std::string_view key);

// The display thresholds of the statistics view; nothing counts against them.
struct AnomalyDetectionConfig {
    std::uint32_t requests_per_minute = 1000;
    std::uint32_t requests_per_hour = 10000;
    double error_rate_threshold = 0.5;  // a share of requests
    std::uint32_t unique_ips_per_hour = 5;
    std::uint32_t lockout_threshold = 3;
};

struct CreateApiKeyRequest {
    ApiKeyType key_type = ApiKeyType::user;
    // Days of life; nullopt gives default_ttl_days of the type. May be 0 or negative.
    std::optional<std::int64_t> ttl_days;
};

struct CreateApiKeyResponse {
    std::string key;      // the whole key, to be shown once
    std::string key_id;
    std::string warning;  // empty when there is none
    db::UtcTimestamp expires_at;
};

// Writes `length` secure random bytes to `out`; false when the source fails.
using RandomSource = std::function<bool(unsigned char* out, std::size_t length)>;

// The secure random source of OpenSSL (RAND_bytes), seeded by the operating system.
RandomSource system_random();

// Keeps its thresholds and its random source, neither of which changes after construction, so
// one service may be used from any number of threads at once (the random source must allow
// that; system_random() does).
class ApiKeyService {
public:
    // Default thresholds, random bits from system_random().
    ApiKeyService();
    // Default thresholds, random bits from `random` (a failing source in tests).
    explicit ApiKeyService(RandomSource random);

    const AnomalyDetectionConfig& get_config() const noexcept { return config_; }

    // A new key of the request's type with its identifier, its expiry (now plus the lifetime in
    // whole days of 24 hours; 0 expires at once, a negative lifetime in the past) and its
    // warning: the emergency warning for an emergency key, whatever its lifetime; else the
    // short-lifetime warning naming the days when they are below 30; else none. Throws
    // quorvane::Error, and makes no key, when the expiry falls outside the years 1 to 9999
    // ("Key lifetime of {} days puts the expiry outside the years 1 to 9999") or the random
    // source fails.
    CreateApiKeyResponse create_key(CreateApiKeyRequest request) const;

    // A new key text of `type` (format above). Throws quorvane::Error "Failed to draw random
    // bytes for a new API key" when the random source fails.
    std::string generate_key(ApiKeyType type) const;

    // The identifier of a key text: the first two "_"-separated pieces joined by "_" (a key id
    // comes back unchanged); a text without "_" gives its first 16 characters (code points), or
    // all of it when shorter.
    static std::string extract_key_id(std::string_view text);

    // hash_key(key).
    static std::string hash_key(std::string_view key) { return api_key::hash_key(key); }

    // Now plus the type's grace period in hours (now itself for an emergency key).
    db::UtcTimestamp calculate_grace_period_end(ApiKeyType type) const;

private:
    std::string random_hex(std::size_t bytes, bool as_uuid_v4) const;

    AnomalyDetectionConfig config_;
    RandomSource random_;
};

// The warnings of create_key, verbatim.
inline constexpr std::string_view kEmergencyKeyWarning =
    "警告：緊急 Key 將在 24 小時後自動過期，請及時更新";
// "{}" is the lifetime in days.
inline constexpr std::string_view kShortLifetimeWarning =
    "警告：Key 有效期僅 {} 天，建議使用更長的有效期";

}  // namespace quorvane::core::api_key
