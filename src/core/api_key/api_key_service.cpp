/*
 * Makes API keys and works out their expiry, id, warning and SHA-256 digest. Creating a key checks
 * the lifetime first, then draws random bytes from the source given at construction, builds the
 * key text and reads the id back out of it. A lifetime out of range or a failed draw throws, so no
 * partly filled response is returned.
 */
#include "core/api_key/api_key_service.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/error.hpp"
#include "core/hash/sha256.hpp"

namespace quorvane::core::api_key {

namespace {

using namespace std::chrono;

// Lifetimes under this many days get the short-lifetime warning.
constexpr std::int64_t kShortLifetimeDays = 30;

// The instants an expiry may take: what a four-digit RFC 3339 year can write.
constexpr sys_days kFirstDay = sys_days{year{1} / January / 1};
constexpr sys_days kPastLastDay = sys_days{year{10000} / January / 1};

db::UtcTimestamp now_utc() { return time_point_cast<microseconds>(system_clock::now()); }

void append_hex(std::string& out, const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
}

}  // namespace


std::string hash_key(std::string_view key) { return hash::sha256_hex(key); }

RandomSource system_random() {
    return [](unsigned char* out, std::size_t length) {
        // RAND_bytes takes an int, so a longer request is refused instead of narrowed; only a
        // return of 1 counts as success.
        return length <= static_cast<std::size_t>(INT_MAX) &&
               RAND_bytes(out, static_cast<int>(length)) == 1;
    };
}

ApiKeyService::ApiKeyService() : ApiKeyService(system_random()) {}

ApiKeyService::ApiKeyService(RandomSource random) : random_(std::move(random)) {}

// With as_uuid_v4 set, `bytes` must be at least 9, because raw[6] and raw[8] are rewritten. The
// result has two digits per byte and no dashes; an empty or failing source throws.
std::string ApiKeyService::random_hex(std::size_t bytes, bool as_uuid_v4) const {
    std::vector<unsigned char> raw(bytes);
    if (!random_ || !random_(raw.data(), raw.size())) {
        throw Error("Failed to draw random bytes for a new API key");
    }
    if (as_uuid_v4) {
        // For example, 0xab becomes 0x4b here, and 0xff becomes 0xbf on the next line.
        raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
        raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    }
    std::string out;
    out.reserve(bytes * 2);
    append_hex(out, raw.data(), raw.size());
    return out;
}

std::string ApiKeyService::generate_key(ApiKeyType type) const {
    std::string id_part = random_hex(16, true);
    const auto seconds_now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    std::string secret = random_hex(16, false);
    return fmt::format("{}{}_{}_{}", prefix(type), id_part, seconds_now, secret);
}

CreateApiKeyResponse ApiKeyService::create_key(CreateApiKeyRequest request) const {
    const std::int64_t days = request.ttl_days.value_or(default_ttl_days(request.key_type));
    const db::UtcTimestamp now = now_utc();
    // Bounds in whole days from now, so days x 86400 is never computed where it could overflow.
    const std::int64_t day_us = duration_cast<microseconds>(hours{24}).count();
    const std::int64_t max_days = (kPastLastDay - microseconds{1} - now).count() / day_us;
    // Both divisions drop the part day, which keeps the bounds inside the range. Zero and negative
    // day counts down to min_days pass and give an expiry of now or earlier.
    const std::int64_t min_days = -((now - kFirstDay).count() / day_us);
    if (days > max_days || days < min_days) {
        throw Error(fmt::format("Key lifetime of {} days puts the expiry outside the years 1 to 9999", days));
    }
    CreateApiKeyResponse out;
    out.expires_at = now + microseconds{days * day_us};
    out.key = generate_key(request.key_type);
    // The emergency warning wins over the short-lifetime one; for other types 29 days warns and 30
    // does not.
    if (request.key_type == ApiKeyType::emergency) {
        out.warning = std::string(kEmergencyKeyWarning);
    } else if (days < kShortLifetimeDays) {
        out.warning = fmt::format(fmt::runtime(kShortLifetimeWarning), days);
    }
    out.key_id = extract_key_id(out.key);
    return out;
}

std::string ApiKeyService::extract_key_id(std::string_view text) {
    // "ab_cd_12_ef" gives "ab_cd"; with a single underscore `second` is npos and the whole text is
    // returned.
    auto first = text.find('_');
    if (first != std::string_view::npos) {
        auto second = text.find('_', first + 1);
        return std::string(text.substr(0, second));
    }
    // The first 16 code points: stop at the lead byte of the 17th.
    std::size_t end = 0;
    int chars = 0;
    for (; end < text.size(); ++end) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls
        // between characters.
        bool lead = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (lead && ++chars > 16) break;
    }
    return std::string(text.substr(0, end));
}

db::UtcTimestamp ApiKeyService::calculate_grace_period_end(ApiKeyType type) const {
    return now_utc() + hours{grace_period_hours(type)};
}

}  // namespace quorvane::core::api_key
