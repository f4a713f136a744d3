/*
 * Recognises white space by matching whole UTF-8 encodings at one end of a text; the blank test,
 * the trimming and the word search all repeat that one lookup.
 */
#include "core/text/white_space.hpp"

namespace quorvane::core::text {

std::size_t white_space_at(std::string_view s, bool at_end) noexcept {
    // No entry is the start or end of another, so at most one matches and their order does not
    // matter.
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
        "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    for (auto sp : kSpaces) {
        if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
    }
    // An empty text also gives 0, which ends the loops that strip characters.
    return 0;
}

bool is_blank(std::string_view s) noexcept {
    while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
    return s.empty();
}

std::string_view trim_white_space(std::string_view s) noexcept {
    while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
    while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
    return s;
}

std::string_view first_word(std::string_view s) noexcept {
    while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
    // Stepping by single bytes cannot split a well-formed character, because no entry begins with
    // a continuation byte.
    std::size_t end = 0;
    while (end < s.size() && white_space_at(s.substr(end)) == 0) ++end;
    return s.substr(0, end);
}

}  // namespace quorvane::core::text
