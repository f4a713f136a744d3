/*
 * Plain concatenation in argument order: "v1" and "ab" give "search:visual:v1:ab".
 */
#include "core/cache/keys.hpp"

namespace quorvane::core::cache::keys {

std::string visual_search(std::string_view a, std::string_view b) {
    std::string key = "search:visual:";
    key.append(a).append(":").append(b);
    return key;
}

}  // namespace quorvane::core::cache::keys
