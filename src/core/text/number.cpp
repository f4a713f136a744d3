/*
 * Reads whole texts as integers or doubles, checking their shape by hand before std::from_chars
 * converts them, since from_chars alone stops quietly at trailing characters and refuses a leading
 * plus. The integer readers are instances of one template. parse_f64 takes the sign and the
 * special words itself, and turns to strtod only when from_chars reports a value out of range.
 */
#include "core/text/number.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace quorvane::core::text {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) noexcept {
    // Without this a lone "+" or "-" would pass, as nothing is left once the sign is removed.
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

template <typename T>
std::optional<T> parse_integer(std::string_view text) noexcept {
    bool negative = false;
    // One sign at most is removed, so "+-5" leaves "-5" and fails the digit check. For unsigned
    // types a '-' stays in place and fails there too.
    if (!text.empty() && (text[0] == '+' || (std::numeric_limits<T>::is_signed && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    // from_chars reads the digits; the sign is put back so the most negative value fits.
    std::string digits;
    // The digits of "-2147483648" alone would exceed the 32-bit maximum of 2147483647.
    if (negative) digits += '-';
    digits.append(text);
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // A value that does not fit ends here: "65536" read as std::uint16_t reports out of range.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Only text is folded; lower must already be in lower case.
bool equals_folded(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Digits with an optional point (a digit on at least one side), then an optional exponent.
bool is_decimal_form(std::string_view s) noexcept {
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // Refuses "." and "e5", while "5." and ".5" pass.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" do not read.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<std::int32_t> parse_i32(std::string_view text) noexcept {
    return parse_integer<std::int32_t>(text);
}
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    return parse_integer<std::int64_t>(text);
}
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept {
    return parse_integer<std::uint16_t>(text);
}
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
    return parse_integer<std::uint32_t>(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    return parse_integer<std::uint64_t>(text);
}

std::optional<double> parse_f64(std::string_view text) noexcept {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // The sign is applied by multiplication, so "-0" keeps its sign and reads as negative zero.
    const double sign = negative ? -1.0 : 1.0;
    if (equals_folded(body, "inf") || equals_folded(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    // copysign sets the sign bit of the NaN, which a multiplication is not bound to do.
    if (equals_folded(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    // This check must precede from_chars, which takes a minus of its own: "--5" leaves the body
    // "-5" and would otherwise read as 5.
    if (!is_decimal_form(body)) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc() && end == body.data() + body.size()) return sign * value;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: strtod gives the infinity or the zero. The programs never change the C
    // locale, so its decimal point is '.'.
    std::string copy(body);
    // from_chars leaves value unmodified when out of range, so strtod reads the number again from
    // a null-terminated copy: "1e999" gives infinity and "1e-999" zero.
    errno = 0;
    char* stop = nullptr;
    value = std::strtod(copy.c_str(), &stop);
    return sign * value;
}

}  // namespace quorvane::core::text
