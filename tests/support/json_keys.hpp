#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

// The member names of a JSON object in their written order, for checking a reply's shape.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace quorvane::testing
