// The key service: key format, lifetimes and warnings, key ids, digests, grace periods.
// test-labels: auth
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/middleware/api_key.hpp"
#include "core/api_key/api_key_service.hpp"
#include "core/error.hpp"
#include "support/what_of.hpp"

namespace ak = quorvane::core::api_key;
using namespace std::chrono;
using quorvane::testing::what_of;

namespace {

// An empty view passes too, since no offending character is found; callers that need a length
// check it separately.
bool all_lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The layout is prefix, 32 hex digits, "_", 10 digits of Unix seconds, "_", 32 hex digits. With a
// five-character prefix that makes 5 + 32 + 1 + 10 + 1 + 32 = 81, and "quser_" adds one more.
TEST(ApiKeyFormat, EveryTypeMakesPrefixUuidSecondsAndA128BitTail) {
    struct Case {
        ak::ApiKeyType type;
        std::string prefix;
        std::size_t length;
    };
    const Case kCases[] = {
        {ak::ApiKeyType::system, "qsys_", 81},      {ak::ApiKeyType::user, "quser_", 82},
        {ak::ApiKeyType::service, "qsvc_", 81},     {ak::ApiKeyType::integration, "qint_", 81},
        {ak::ApiKeyType::emergency, "qemg_", 81},
    };
    ak::ApiKeyService service;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(ak::prefix(c.type), c.prefix);
        // Clock readings on both sides of the call bound the timestamp in the key, so the test
        // holds even when the second changes in between.
        const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        std::string key = service.generate_key(c.type);
        const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        // Must stop the test on a mismatch: the fixed offsets below would otherwise read outside
        // the key.
        ASSERT_EQ(key.size(), c.length) << key;
        ASSERT_EQ(key.substr(0, c.prefix.size()), c.prefix);
        // These views point into key, which therefore has to stay alive and unchanged until the
        // end of the loop body.
        std::string_view rest = std::string_view(key).substr(c.prefix.size());
        std::string_view uuid = rest.substr(0, 32);
        EXPECT_TRUE(all_lower_hex(uuid)) << uuid;
        EXPECT_EQ(uuid[12], '4') << "13th character: the UUID version";
        EXPECT_NE(std::string_view("89ab").find(uuid[16]), std::string_view::npos) << "17th character: the variant";
        ASSERT_EQ(rest[32], '_');
        // Unix seconds have ten digits from 2001 until 2286, which is what the fixed width relies
        // on.
        std::string_view secs = rest.substr(33, 10);
        EXPECT_GE(std::stoll(std::string(secs)), before);
        EXPECT_LE(std::stoll(std::string(secs)), after);
        ASSERT_EQ(rest[43], '_');
        // The tail begins at 32 + 1 + 10 + 1 = 44, counted after the prefix.
        EXPECT_TRUE(all_lower_hex(rest.substr(44))) << rest.substr(44);
        EXPECT_EQ(rest.substr(44).size(), 32u);
        // The key id ends just before the second underscore, so it holds the prefix and the UUID
        // but neither timestamp nor tail.
        EXPECT_EQ(ak::ApiKeyService::extract_key_id(key), key.substr(0, c.prefix.size() + 32));
    }
}

// Fifty keys made in quick succession can share a timestamp, so the UUID and the tail are
// collected apart and each must differ on its own.
TEST(ApiKeyFormat, KeysShareNothingRandomAndTheTailIsNotInTheKeyId) {
    ak::ApiKeyService service;
    std::set<std::string> uuids, tails;
    for (int i = 0; i < 50; ++i) {
        std::string key = service.generate_key(ak::ApiKeyType::system);
        // Skips the five characters of "qsys_".
        uuids.insert(key.substr(5, 32));
        std::string tail = key.substr(key.size() - 32);
        tails.insert(tail);
        EXPECT_EQ(ak::ApiKeyService::extract_key_id(key).find(tail.substr(0, 8)), std::string::npos);
    }
    // A set drops duplicates, so a size of 50 means that no value came twice.
    EXPECT_EQ(uuids.size(), 50u);
    EXPECT_EQ(tails.size(), 50u);
}

TEST(ApiKeyTypes, TextsLifetimesAndGracePeriods) {
    struct Case {
        ak::ApiKeyType type;
        std::string text;
        std::int64_t days;
        std::int64_t grace_hours;
    };
    const Case kCases[] = {
        {ak::ApiKeyType::system, "system", 365, 72},  {ak::ApiKeyType::user, "user", 90, 24},
        {ak::ApiKeyType::service, "service", 180, 48}, {ak::ApiKeyType::integration, "integration", 30, 24},
        {ak::ApiKeyType::emergency, "emergency", 1, 0},
    };
    ak::ApiKeyService service;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ak::as_str(c.type), c.text);
        EXPECT_EQ(ak::default_ttl_days(c.type), c.days);
        EXPECT_EQ(ak::grace_period_hours(c.type), c.grace_hours);
        const auto before = system_clock::now();
        const auto end = service.calculate_grace_period_end(c.type);
        const auto after = system_clock::now();
        // The lower bound is cut to microseconds so that an end time rounded down to that
        // precision still passes. The upper bound needs no cut, because rounding down cannot push
        // the end past it. With zero grace hours the end falls between the two clock readings.
        EXPECT_GE(end, time_point_cast<microseconds>(before) + hours{c.grace_hours});
        EXPECT_LE(end, after + hours{c.grace_hours});
    }
}

TEST(CreateKey, LifetimesAndWarnings) {
    const std::string emergency = "警告：緊急 Key 將在 24 小時後自動過期，請及時更新";
    struct Case {
        ak::ApiKeyType type;
        std::optional<std::int64_t> ttl;
        std::int64_t expected_days;
        std::string warning;
    };
    // For types other than emergency the warning starts below 30 days: 30 gives none and 29 gives
    // one. Zero and negative lifetimes are accepted with the same warning, so such a key is
    // created already expired or expiring at once.
    const Case kCases[] = {
        {ak::ApiKeyType::integration, std::nullopt, 30, ""},
        {ak::ApiKeyType::integration, 30, 30, ""},
        {ak::ApiKeyType::integration, 29, 29, "警告：Key 有效期僅 29 天，建議使用更長的有效期"},
        {ak::ApiKeyType::user, 0, 0, "警告：Key 有效期僅 0 天，建議使用更長的有效期"},
        {ak::ApiKeyType::user, -3, -3, "警告：Key 有效期僅 -3 天，建議使用更長的有效期"},
        {ak::ApiKeyType::user, std::nullopt, 90, ""},
        {ak::ApiKeyType::system, std::nullopt, 365, ""},
        {ak::ApiKeyType::emergency, std::nullopt, 1, emergency},
        // An emergency key keeps a lifetime it is given, and its warning.
        {ak::ApiKeyType::emergency, 7, 7, emergency},
    };
    ak::ApiKeyService service;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(ak::as_str(c.type)) + " " + (c.ttl ? std::to_string(*c.ttl) : "default"));
        // Both bounds are cut to microseconds and shifted by the expected days; the expiry must
        // fall between them.
        const auto before = time_point_cast<microseconds>(system_clock::now());
        ak::CreateApiKeyResponse r = service.create_key({c.type, c.ttl});
        const auto after = time_point_cast<microseconds>(system_clock::now());
        EXPECT_EQ(r.warning, c.warning);
        EXPECT_GE(r.expires_at, before + days{c.expected_days});
        EXPECT_LE(r.expires_at, after + days{c.expected_days});
        EXPECT_EQ(r.key.substr(0, ak::prefix(c.type).size()), ak::prefix(c.type));
        EXPECT_EQ(r.key_id, ak::ApiKeyService::extract_key_id(r.key));
    }
}

TEST(CreateKey, LifetimesBeyondTheDateRangeAreErrors) {
    ak::ApiKeyService service;
    // kMax / 86400 + 1 is the smallest day count whose seconds no longer fit in 64 bits, so the
    // range check must not overflow itself. The two plain numbers do fit, but 3,000,000 days is
    // over 8,200 years ahead and 800,000 days is about 2,190 years back.
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t ttl : {kMax, kMax / 86400 + 1, kMin, std::int64_t{3'000'000}, std::int64_t{-800'000}}) {
        SCOPED_TRACE(ttl);
        std::string what = what_of([&] { service.create_key({ak::ApiKeyType::user, ttl}); });
        // The message repeats the lifetime exactly as given, sign included.
        EXPECT_EQ(what, "Key lifetime of " + std::to_string(ttl) +
                            " days puts the expiry outside the years 1 to 9999");
    }
    // Well inside the range both ways.
    auto far = service.create_key({ak::ApiKeyType::user, 2'000'000});
    // Midnight after the last day is the exclusive bound, so the whole of 31 December 9999 is
    // allowed.
    EXPECT_LT(far.expires_at, sys_days{year{9999} / 12 / 31} + days{1});
    auto past = service.create_key({ak::ApiKeyType::user, -700'000});
    EXPECT_GE(past.expires_at, sys_days{year{1} / 1 / 1});
}

TEST(CreateKey, AFailingRandomSourceIsAnErrorNotAKey) {
    int calls = 0;
    // The source reports success on its first call and failure from then on. It captures calls by
    // reference, so the counter has to outlive the service.
    ak::ApiKeyService failing([&](unsigned char*, std::size_t) { return ++calls == 1; });
    // The first draw succeeds, the tail's fails: no half-random key comes out.
    EXPECT_EQ(what_of([&] { failing.create_key({ak::ApiKeyType::user, std::nullopt}); }),
              "Failed to draw random bytes for a new API key");
    // With no successful draw at all, generate_key itself throws; the error does not depend on
    // create_key.
    ak::ApiKeyService never([](unsigned char*, std::size_t) { return false; });
    EXPECT_EQ(what_of([&] { never.generate_key(ak::ApiKeyType::system); }),
              "Failed to draw random bytes for a new API key");
}

TEST(ExtractKeyId, Table) {
    struct Case {
        std::string text;
        std::string id;
    };
    // The cut falls before the second underscore, and a leading one counts as the first. A text
    // with a single underscore comes back whole. In the last row a cut at 16 bytes would keep just
    // 8 of the two-byte letters.
    const Case kCases[] = {
        {"quser_0123456789abcdef0123456789abcdef_1717171717_deadbeef", "quser_0123456789abcdef0123456789abcdef"},
        {"qsys_abc", "qsys_abc"},               // a key id comes back unchanged
        {"a_b_c_d", "a_b"},                      // three "_": up to the second
        {"_abc_def", "_abc"},                    // a leading "_"
        {"abc_", "abc_"},
        {"0123456789abcdefXYZ", "0123456789abcdef"},  // no "_": the first 16 characters
        {"short", "short"},
        {"", ""},
        {"ééééééééééééééééé", "éééééééééééééééé"},  // characters, not bytes
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ak::ApiKeyService::extract_key_id(c.text), c.id) << c.text;
    }
}

TEST(KeyDigest, KnownValueAndOneDigestForServiceAndLayer) {
    // Fixed expected digests pin the algorithm and the lower-case hex form; a change made on both
    // sides at once would still pass the comparison below.
    EXPECT_EQ(ak::hash_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ak::hash_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ak::ApiKeyService service;
    std::string key = service.generate_key(ak::ApiKeyType::user);
    // The service and the request layer must agree on the digest, or a key hashed by one would not
    // match the hash made by the other.
    EXPECT_EQ(ak::ApiKeyService::hash_key(key), quorvane::api::middleware::hash_key(key));
    EXPECT_EQ(ak::ApiKeyService::hash_key(key).size(), 64u);
}

TEST(AnomalyThresholds, Defaults) {
    ak::ApiKeyService service;
    const auto& c = service.get_config();
    EXPECT_EQ(c.requests_per_minute, 1000u);
    EXPECT_EQ(c.requests_per_hour, 10000u);
    // One half has an exact binary form, so comparing for equality works here.
    EXPECT_EQ(c.error_rate_threshold, 0.5);
    EXPECT_EQ(c.unique_ips_per_hour, 5u);
    EXPECT_EQ(c.lockout_threshold, 3u);
}

}  // namespace
