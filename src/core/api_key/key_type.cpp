/*
 * Keeps the fixed facts of the key types in one table, from which each accessor returns one
 * column.
 */
#include "core/api_key/key_type.hpp"

#include <array>
#include <cstddef>

namespace quorvane::core::api_key {

namespace {

struct TypeFacts {
    std::string_view text;
    std::string_view prefix;
    std::int64_t ttl_days;
    std::int64_t grace_hours;
};

// The enumerator's value is the row index and is not checked, so rows must follow the enum's order
// and a new type needs its row at the same position.
const TypeFacts& facts(ApiKeyType type) noexcept {
    static const std::array<TypeFacts, 5> kFacts = {{
        {"system", "qsys_", 365, 72},
        {"user", "quser_", 90, 24},
        {"service", "qsvc_", 180, 48},
        {"integration", "qint_", 30, 24},
        {"emergency", "qemg_", 1, 0},
    }};
    return kFacts[static_cast<std::size_t>(type)];
}

}  // namespace

std::string_view as_str(ApiKeyType type) noexcept { return facts(type).text; }
std::string_view prefix(ApiKeyType type) noexcept { return facts(type).prefix; }
std::int64_t default_ttl_days(ApiKeyType type) noexcept { return facts(type).ttl_days; }
std::int64_t grace_period_hours(ApiKeyType type) noexcept { return facts(type).grace_hours; }

}  // namespace quorvane::core::api_key
