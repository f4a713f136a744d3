#pragma once

#include <string>
#include <string_view>

namespace quorvane::core::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, as outside programs'
// output is decoded.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quorvane::core::text
