/*
 * Folds, compares and trims byte strings without consulting the locale; folding and comparison go
 * through the one-character ascii_lower, and the trimmed views point into the caller's text.
 */
#include "core/text/ascii.hpp"

namespace quorvane::core::text {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s, std::string_view chars) noexcept {
    auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return trim_end(s.substr(first), chars);
}

std::string_view trim_end(std::string_view s, std::string_view chars) noexcept {
    auto last = s.find_last_not_of(chars);
    if (last == std::string_view::npos) return {};
    // last indexes the final byte kept, so "ab  " gives last 1 and length 2.
    return s.substr(0, last + 1);
}

}  // namespace quorvane::core::text
