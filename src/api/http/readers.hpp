#pragma once

#include <bitset>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/http/errors.hpp"
#include "api/http/request.hpp"
#include "core/json/record.hpp"

// Typed reading of what a request carries: the JSON body, the query string and the path
// parameters. Every reader throws an HttpError with the answer (text/plain) when the request
// does not fit, so a handler that calls them first never runs on bad input.
namespace quorvane::api::http {

// The most body bytes the server reads; a longer body is answered 413 before any handler.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

namespace detail {
// 415 unless Content-Type is application/json (parameters such as charset allowed, also
// application/<x>+json).
void require_json_content_type(const RequestContext& ctx);
// 400 "Failed to parse the request body as JSON: ..." unless the body is one well-formed JSON
// value.
void require_json_syntax(std::string_view body);
[[noreturn]] void throw_unfit_body(const core::json::ReadError& e);
// 400 "Request text must not contain a NUL character (in `{member}`)" when a text of the body
// (a value or a member's name) holds an escaped NUL (\u0000): no path, argument or stored text
// can hold one. `body` is well-formed JSON.
void refuse_nul_text(std::string_view body);
}  // namespace detail

// The body as a T (a record with json_record(), or any type the strict reader takes):
//   415 "Expected request with `Content-Type: application/json`" for another content type;
//   400 "Failed to parse the request body as JSON: {fault} at line L column C";
//   400 "Request text must not contain a NUL character (in `{member}`)" for a text holding
//       \u0000;
//   422 "Failed to deserialize the JSON body into the target type: {fault} at line L column C"
//       for a missing or null required member, a wrong type, a member given twice, an array
//       form of the wrong length.
// Undeclared members are ignored; an optional member may be absent or null.
template <typename T>
T read_body(const RequestContext& ctx) {
    detail::require_json_content_type(ctx);
    detail::require_json_syntax(ctx.body());
    detail::refuse_nul_text(ctx.body());
    try {
        return core::json::from_string<T>(ctx.body());
    } catch (const core::json::ReadError& e) {
        detail::throw_unfit_body(e);
    }
}

namespace detail {

// The query's key-value pairs in order: split at '&', then at the first '=' (a piece without
// one has the empty value), each side percent-decoded with '+' as a space. Empty pieces are
// skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw);

[[noreturn]] void throw_query_error(const std::string& reason);

// Parses a decimal integer of T's range as Rust's integer parsing does: an optional sign
// ('-' only for signed types, '+' for both), then digits only. nullopt and the reason.
template <typename T>
std::optional<T> parse_integer(std::string_view text, std::string& reason) {
    if (text.empty()) {
        reason = "cannot parse integer from empty string";
        return std::nullopt;
    }
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) {
            reason = "invalid digit found in string";
            return std::nullopt;
        }
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            reason = "invalid digit found in string";
            return std::nullopt;
        }
    }
    T value{};
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) {
        reason = negative ? "number too small to fit in target type" : "number too large to fit in target type";
        return std::nullopt;
    }
    return value;
}

// One text as a member type: text, integer, bool ("true"/"false"), double, or optional of
// these. False with the reason when it does not parse.
template <typename M>
bool parse_text_value(std::string_view text, M& out, std::string& reason) {
    if constexpr (core::json::detail::is_optional<M>::value) {
        typename M::value_type inner{};
        if (!parse_text_value(text, inner, reason)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        out = std::string(text);
        return true;
    } else if constexpr (std::is_same_v<M, bool>) {
        if (text == "true" || text == "false") {
            out = text == "true";
            return true;
        }
        reason = "provided string was not `true` or `false`";
        return false;
    } else if constexpr (std::is_integral_v<M>) {
        auto v = parse_integer<M>(text, reason);
        if (!v) return false;
        out = *v;
        return true;
    } else if constexpr (std::is_floating_point_v<M>) {
        std::string s(text);
        char* end = nullptr;
        double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) {
            reason = "invalid float literal";
            return false;
        }
        out = static_cast<M>(d);
        return true;
    } else {
        static_assert(core::json::detail::kAlwaysFalse<M>, "this member type cannot come from a text");
    }
}

template <typename M>
const char* type_name() {
    if constexpr (core::json::detail::is_optional<M>::value) {
        return type_name<typename M::value_type>();
    } else if constexpr (std::is_same_v<M, std::string>) {
        return "String";
    } else if constexpr (std::is_same_v<M, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<M>) {
        static const std::string name(core::json::detail::integer_name<M>());
        return name.c_str();
    } else {
        return "f64";
    }
}

}  // namespace detail

// The query string `raw` (still percent-encoded) as the record T (json_record() with members
// of text, integer, bool or double type, or optionals of them). Keys T does not declare are
// ignored; a key given with an empty value counts as given. Throws HttpError 400
// "Failed to deserialize query string: {reason}" for a key given twice ("duplicate field
// `page`"), a value that does not parse ("invalid value for field `page`: cannot parse integer
// from empty string"), a value holding a NUL character once decoded ("invalid value for field
// `q`: contains a NUL character") or a required member missing ("missing field `x`").
template <typename T>
T read_query_string(std::string_view raw) {
    using Info = core::json::detail::RecordInfo<T>;
    constexpr std::size_t N = Info::size;
    const Info& info = Info::get();
    T out{};
    std::bitset<N> seen;
    for (const auto& [key, value] : detail::query_pairs(raw)) {
        std::size_t idx = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (info.keys[i] == key) idx = i;
        }
        if (idx == N) continue;
        if (seen[idx]) detail::throw_query_error("duplicate field `" + key + "`");
        seen[idx] = true;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& field) {
                    if (i++ != idx) return;
                    if (value.find('\0') != std::string::npos) {
                        detail::throw_query_error("invalid value for field `" + key + "`: contains a NUL character");
                    }
                    std::string reason;
                    if (!detail::parse_text_value(value, out.*(field.member), reason)) {
                        detail::throw_query_error("invalid value for field `" + key + "`: " + reason);
                    }
                };
                (one(f), ...);
            },
            info.desc.fields);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i] && !info.missing_ok[i]) {
            detail::throw_query_error("missing field `" + std::string(info.keys[i]) + "`");
        }
    }
    return out;
}

// read_query_string of the request's query.
template <typename T>
T read_query(const RequestContext& ctx) {
    return read_query_string<T>(ctx.raw_query());
}

// The path parameter `name` of the matched route as T (std::string, an integer type or
// double). Throws BadRequest "Invalid URL: Cannot parse `{name}` with value `{value}` to a
// `{type}`" when it does not parse, BadRequest "Invalid URL: `{name}` contains a NUL
// character" when its decoded text holds one, and quorvane::Error (a 500) when the route has
// no such parameter.
template <typename T>
T path_param(const RequestContext& ctx, const std::string& name) {
    auto it = ctx.path_params().find(name);
    if (it == ctx.path_params().end()) throw Error("Route has no path parameter `" + name + "`");
    if (it->second.find('\0') != std::string::npos) {
        throw BadRequest("Invalid URL: `" + name + "` contains a NUL character");
    }
    T out{};
    std::string reason;
    if (!detail::parse_text_value(it->second, out, reason)) {
        throw BadRequest("Invalid URL: Cannot parse `" + name + "` with value `" +
                         core::json::valid_utf8(it->second) + "` to a `" + detail::type_name<T>() + "`");
    }
    return out;
}

}  // namespace quorvane::api::http
