#pragma once

#include <string>
#include <string_view>

// Cache keys shared by the caches and their callers. Pure functions.
namespace quorvane::core::cache::keys {

// "search:visual:{a}:{b}". Nothing is escaped, so an argument holding ':' can make two pairs
// give one key; the one caller passes a video UUID and a hex digest, which hold none.
std::string visual_search(std::string_view a, std::string_view b);

}  // namespace quorvane::core::cache::keys
