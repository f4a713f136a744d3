#pragma once

// Helpers for lines that programs print for people: the debug form of texts, optional texts,
// lists and paths ("Some(\"a,b\")", "None", "[\"asr\", \"cut\"]"), and padding to a width
// counted in characters, not bytes, so a name with "é" or "中" lines up like an ASCII one.
// Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::text {

// The text in double quotes, with '"' and '\' escaped by a backslash, tab, carriage return,
// line feed and NUL as \t, \r, \n, \0, every other control character (U+0000-U+001F, U+007F,
// U+0080-U+009F) as \u{hex}, and each byte of an ill-formed UTF-8 sequence as \xHH (as a path
// that is not valid text is shown). Everything else stays as it is.
std::string debug_quote(std::string_view text);

// "None", or "Some(" + debug_quote(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);

// "[" + the debug_quote of each item joined by ", " + "]"; "[]" for an empty list.
std::string debug_list(const std::vector<std::string>& items);

// "None", or "Some(" + debug_list(items) + ")".
std::string debug_optional_list(const std::optional<std::vector<std::string>>& items);

// The number of characters of a UTF-8 text: each well-formed sequence counts one, and so does
// each ill-formed subpart (as it would show as one replacement character).
std::size_t char_count(std::string_view text);

// The text followed by spaces up to `width` characters (left-aligned, a text's "{:N}");
// unchanged when it is already as wide or wider.
std::string pad_right(std::string_view text, std::size_t width);

// Spaces followed by the text up to `width` characters (right-aligned, a number's "{:N}").
std::string pad_left(std::string_view text, std::size_t width);

// The first `count` characters of the text (all of it when it is shorter); never splits a
// character.
std::string take_chars(std::string_view text, std::size_t count);

}  // namespace quorvane::core::text
