/*
 * Walks UTF-8 text one character at a time to quote it for people or to measure, pad and cut it.
 * Quoting, counting and cutting advance by the same step helper, so they agree on what one
 * character is even in ill-formed text, and padding relies on that count. The optional and list
 * forms are built on debug_quote.
 */
#include "core/text/display.hpp"

#include <cstdio>

#include "core/text/utf8.hpp"

namespace quorvane::core::text {
namespace {

// Length of the character at i: a well-formed sequence, or one ill-formed subpart.
std::size_t step(std::string_view s, std::size_t i, bool* well_formed) {
    // i must be below s.size(), because the byte there is read unconditionally. The result is at
    // least 1, so the loops that advance by it end.
    const char* p = s.data() + i;
    const char* end = s.data() + s.size();
    std::size_t n = well_formed_length(p, end);
    if (well_formed) *well_formed = n != 0;
    return n != 0 ? n : ill_formed_length(p, end);
}

void append_hex_escape(std::string& out, const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        bool ok = false;
        std::size_t n = step(text, i, &ok);
        if (!ok) {
            // A truncated sequence is escaped byte by byte: E4 B8 at the end of the text has n = 2
            // and gives \xE4\xB8.
            for (std::size_t k = 0; k < n; ++k) {
                append_hex_escape(out, "\\x%02X", static_cast<unsigned char>(text[i + k]));
            }
            i += n;
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (n == 1) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) append_hex_escape(out, "\\u{%x}", c);
                    else out += static_cast<char>(c);
            }
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 control characters.
            append_hex_escape(out, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += ']';
    return out;
}

std::string debug_optional_list(const std::optional<std::vector<std::string>>& items) {
    return items ? "Some(" + debug_list(*items) + ")" : "None";
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += step(text, i, nullptr)) ++count;
    return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t have = char_count(text);
    // The test also guards the unsigned subtraction, which would wrap for a text wider than width.
    if (have < width) out.append(width - have, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t have = char_count(text);
    std::string out;
    if (have < width) out.assign(width - have, ' ');
    out.append(text);
    return out;
}

std::string take_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
        i += step(text, i, nullptr);
    }
    // i is a byte offset on a character boundary: "é1" with count 1 stops at i = 2.
    return std::string(text.substr(0, i));
}

}  // namespace quorvane::core::text
