#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::core::text {

// The shape of a UTF-8 sequence as its lead byte gives it: the sequence's length (1 for ASCII,
// 0 for a byte that cannot lead) and the range its second byte must lie in.
struct LeadByte {
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;
};

constexpr LeadByte lead_byte(unsigned char c) noexcept {
    if (c < 0x80) return {1};
    if (c >= 0xC2 && c <= 0xDF) return {2};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0};
}

// Length of the well-formed sequence starting at p (p < end), or 0 when it is ill-formed.
// Inline because the record reader calls it for every non-ASCII character it reads.
inline std::size_t well_formed_length(const char* p, const char* end) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    LeadByte lead = lead_byte(b(0));
    if (lead.length <= 1) return lead.length;
    if (static_cast<std::size_t>(end - p) < lead.length) return 0;
    if (b(1) < lead.lo || b(1) > lead.hi) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    }
    return lead.length;
}

// Length of the ill-formed subpart starting at p (p < end, where well_formed_length is 0): the
// lead byte and the continuation bytes a well-formed sequence could still have had, at least 1.
// Decoders replace each such subpart with one U+FFFD.
inline std::size_t ill_formed_length(const char* p, const char* end) noexcept {
    LeadByte lead = lead_byte(static_cast<unsigned char>(p[0]));
    if (lead.length == 0) return 1;
    std::size_t k = 1;
    for (; k < lead.length && p + k < end; ++k) {
        auto b = static_cast<unsigned char>(p[k]);
        unsigned char l = k == 1 ? lead.lo : 0x80, h = k == 1 ? lead.hi : 0xBF;
        if (b < l || b > h) break;
    }
    return k;
}

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF, not a surrogate) to `out`.
// Inline because the record reader calls it for every escape it decodes.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, as outside programs'
// output is decoded.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quorvane::core::text
