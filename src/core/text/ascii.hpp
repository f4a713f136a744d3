#pragma once

#include <string>
#include <string_view>

// Small ASCII helpers for protocol and setting texts (header names, URL schemes, levels, hex
// escapes). ASCII only, whatever the process locale says about other bytes; see core/text/case.hpp
// for Unicode case mapping.
namespace quorvane::core::text {

// The value of a hex digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool ascii_alnum(char c) noexcept { return ascii_alpha(c) || ascii_digit(c); }

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z folded to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// True when `a` and `b` are equal once A-Z are folded to a-z.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The ASCII white space characters: space, tab, LF, CR, VT, FF.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// `s` without the characters of `chars` at either end (trim) or at its end (trim_end).
std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace) noexcept;
std::string_view trim_end(std::string_view s, std::string_view chars = kAsciiSpace) noexcept;

}  // namespace quorvane::core::text
