#pragma once

// The five types of the system's own API keys, in their fixed order, with their stored and
// JSON text (the lower-case word), the prefix every key of the type begins with, and their
// lifetimes. Pure; thread-safe.

#include <cstdint>
#include <string_view>

namespace quorvane::core::api_key {

enum class ApiKeyType { system, user, service, integration, emergency };

// "system", "user", "service", "integration", "emergency".
std::string_view as_str(ApiKeyType type) noexcept;
// The same text; kept for callers that name it so.
inline std::string_view to_string(ApiKeyType type) noexcept { return as_str(type); }

// "qsys_", "quser_", "qsvc_", "qint_", "qemg_".
std::string_view prefix(ApiKeyType type) noexcept;

// Default lifetime in days: 365, 90, 180, 30, 1.
std::int64_t default_ttl_days(ApiKeyType type) noexcept;

// Grace period after a rotation, in hours: 72, 24, 48, 24, 0.
std::int64_t grace_period_hours(ApiKeyType type) noexcept;

}  // namespace quorvane::core::api_key
