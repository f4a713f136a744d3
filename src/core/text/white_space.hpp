#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::core::text {

// Length in bytes of the Unicode White_Space character (ASCII tab to carriage return and space,
// NEL, NBSP, U+1680, U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F,
// U+3000) at the start of `s`, or at its end when `at_end`; 0 when there is none.
std::size_t white_space_at(std::string_view s, bool at_end = false) noexcept;

// True when `s` holds nothing but White_Space characters (also when it is empty).
bool is_blank(std::string_view s) noexcept;

// `s` without the White_Space characters at its start and end. Borrows from `s`.
std::string_view trim_white_space(std::string_view s) noexcept;

// The first run of characters of `s` that holds no White_Space character, after any leading
// ones; empty when `s` is blank. Borrows from `s`.
std::string_view first_word(std::string_view s) noexcept;

}  // namespace quorvane::core::text
