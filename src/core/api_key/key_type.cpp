#include "core/api_key/key_type.hpp"

namespace quorvane::core::api_key {

std::string_view to_string(ApiKeyType type) noexcept {
    switch (type) {
        case ApiKeyType::System: return "system";
        case ApiKeyType::User: return "user";
        case ApiKeyType::Service: return "service";
        case ApiKeyType::Integration: return "integration";
        case ApiKeyType::Emergency: return "emergency";
    }
    return "user";
}

std::string_view prefix(ApiKeyType type) noexcept {
    switch (type) {
        case ApiKeyType::System: return "qsys_";
        case ApiKeyType::User: return "quser_";
        case ApiKeyType::Service: return "qsvc_";
        case ApiKeyType::Integration: return "qint_";
        case ApiKeyType::Emergency: return "qemg_";
    }
    return "quser_";
}

}  // namespace quorvane::core::api_key
