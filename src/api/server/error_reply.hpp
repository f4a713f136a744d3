#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "api/http/response.hpp"

namespace quorvane::api::server {

// The answer `status` with the JSON body {"error": text}. Safe from any thread.
inline http::Response json_error_reply(unsigned status, const std::string& text) {
    return http::json_response(nlohmann::ordered_json{{"error", text}}, status);
}

}  // namespace quorvane::api::server
