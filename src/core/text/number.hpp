#pragma once

// Readers of numbers typed by people or sent by peers (command-line values, query and body
// parameters, outputs of machine commands), all with one set of rules:
// - the whole text is the number: no white space anywhere, nothing after it;
// - an optional leading '+' or '-' (a '-' only for signed integers and for reals);
// - decimal digits only: no "0x", no octal reading of a leading 0 ("010" is ten);
// - integers must fit their type, else the text does not read;
// - reals: digits with an optional '.' (at least one digit on either side), an optional
//   exponent ("e" or "E", optional sign, digits), or "inf", "infinity", "nan" in any case;
//   a value too large for a double reads as an infinity, one too small as zero.
// Every reader returns nullopt when the text does not read. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::core::text {

std::optional<std::int32_t> parse_i32(std::string_view text) noexcept;
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept;
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;
std::optional<double> parse_f64(std::string_view text) noexcept;

}  // namespace quorvane::core::text
