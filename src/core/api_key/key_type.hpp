#pragma once

// The five types of the system's own API keys, in their fixed order, with their stored and
// JSON text (the lower-case word) and the prefix every key of the type begins with.

#include <string_view>

namespace quorvane::core::api_key {

enum class ApiKeyType { System, User, Service, Integration, Emergency };

// "system", "user", "service", "integration", "emergency".
std::string_view to_string(ApiKeyType type) noexcept;

// "qsys_", "quser_", "qsvc_", "qint_", "qemg_".
std::string_view prefix(ApiKeyType type) noexcept;

}  // namespace quorvane::core::api_key
