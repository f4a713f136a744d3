#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db/time_text.hpp"

// The record in which the store hands out compute resources (the `resources` table).
namespace quorvane::core::db {

// One registered compute resource. Plain value.
struct ResourceRecord {
    std::string resource_id;
    std::string resource_type;
    std::string category;
    std::optional<nlohmann::json> capabilities;
    std::optional<nlohmann::json> config;
    std::optional<nlohmann::json> metadata;
    std::string status;  // free text ("online" from registration)
    std::optional<UtcTimestamp> last_heartbeat;
    std::optional<UtcTimestamp> created_at;
};

}  // namespace quorvane::core::db
