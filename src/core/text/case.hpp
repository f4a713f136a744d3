#pragma once

#include <string>
#include <string_view>

// Unicode case mapping of UTF-8 text with the root locale: the language-independent full
// mapping ("ß" -> "SS", "ſ" -> "S"), the same whatever the process locale. Ill-formed UTF-8
// comes out with U+FFFD in its place. Thread-safe.
namespace quorvane::core::text {

std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace quorvane::core::text
