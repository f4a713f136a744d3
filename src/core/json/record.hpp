#pragma once

// Strict reading and ordered writing of JSON records.
//
// A record type lists its fields once, in declaration order, with a static member function
// `json_record()`; the reader and both writers follow that list:
//
//     struct Word {
//         std::string text;
//         float start = 0.0f;
//         std::optional<double> score;                 // may be absent or null
//         static auto json_record() {
//             namespace j = quorvane::core::json;
//             return j::record<Word>("Word",
//                                    j::field("text", &Word::text),
//                                    j::field("start", &Word::start),
//                                    j::field("score", &Word::score));
//         }
//     };
//
//     Word w = json::from_string<Word>(text);          // throws ReadError
//     auto words = json::from_file<std::vector<Word>>(path);
//     std::string pretty = json::to_pretty_string(w);  // {"text": ..., "start": 0.1, ...}
//     nlohmann::ordered_json v = json::to_value(w);    // f32 widened to f64
//
// Field types: bool, the integer types, float, double, std::string, nlohmann::json (any
// value, kept as read), std::optional<T>, std::vector<T>, std::array<T, N>, std::pair and
// std::tuple (JSON arrays of fixed length), std::map<std::string, T>, other records, and any
// type with a Codec<T> specialisation (TextEnumCodec covers enums written as fixed texts).
// `field(...).with_default()` lets a key be missing (the member keeps its initial value);
// `field(...).not_written()` reads a field but leaves it out of everything written.
//
// Reading rules: exactly one JSON value with only white space around it; keys in any order;
// undeclared keys skipped whatever their value; a declared key given twice fails ("duplicate
// field `x`"); a required key missing fails ("missing field `x`"); an optional field may be
// absent or null; integer fields take only JSON integers within their range (12.0 and 1e3
// fail); float fields take any JSON number, a 32-bit field rounding it from the 64-bit value;
// a record may also be given as an array of all its values in field order, and an array of
// another length fails ("invalid length 3, expected struct X with 17 elements"). Every error
// names the line and column (both from 1; the column counts characters) where it arose.
//
// Writing: every field in declaration order; an absent optional as null; a non-finite float
// as null. Text output prints a 32-bit float as the shortest decimal that reads back as the
// same float (0.1f gives 0.1) and gives whole floats a fraction (25.0). Invalid UTF-8 in a
// string is written with U+FFFD in its place, so writing never fails.
//
// All functions are reentrant; nothing is shared between calls. The reader, the writer and
// ReadError alone are in core/json/io.hpp, for code that needs no field table.

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/io.hpp"

namespace quorvane::core::json {

// Specialise for a leaf type with its own JSON form:
//   static void read(Reader&, T&);  static void write(TextWriter&, const T&);
//   static nlohmann::ordered_json to_value(const T&);
template <typename T>
struct Codec {};

// A fixed table of the texts of an enumeration, with its name for messages.
template <typename E, std::size_t N>
struct EnumTexts {
    std::string_view name;
    std::array<std::pair<E, std::string_view>, N> texts;
};

// Codec for an enumeration written as one of its texts, matched exactly. Use as
//   template <> struct json::Codec<Kind> : json::TextEnumCodec<Kind, kKindTexts> {};
// where kKindTexts is a namespace-scope constexpr EnumTexts.
template <typename E, const auto& Table>
struct TextEnumCodec {
    static void read(Reader& r, E& out) {
        if (r.peek() != Reader::Token::String) r.invalid_type(std::string("enum ") + std::string(Table.name));
        std::size_t at = r.mark();
        std::string_view text = r.read_string_view("a string");
        for (const auto& [value, t] : Table.texts) {
            if (t == text) {
                out = value;
                return;
            }
        }
        std::string msg = "unknown variant `" + valid_utf8(text) + "`, expected one of ";
        bool first = true;
        for (const auto& entry : Table.texts) {
            if (!first) msg += ", ";
            first = false;
            msg += "`";
            msg += entry.second;
            msg += "`";
        }
        r.fail_at(at, std::move(msg));
    }
    static std::string_view text_of(E v) {
        for (const auto& [value, t] : Table.texts) {
            if (value == v) return t;
        }
        return {};
    }
    static void write(TextWriter& w, const E& v) { w.string(text_of(v)); }
    static nlohmann::ordered_json to_value(const E& v) { return std::string(text_of(v)); }
};

// One field of a record: its key and member.
template <typename T, typename M>
struct Field {
    std::string_view key;
    M T::*member;
    bool has_default = false;
    bool written = true;

    // The key may be missing; the member then keeps its initial value.
    constexpr Field with_default() const {
        Field f = *this;
        f.has_default = true;
        return f;
    }
    // Read, but never written.
    constexpr Field not_written() const {
        Field f = *this;
        f.written = false;
        return f;
    }
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return Field<T, M>{key, member};
}

template <typename T, typename... Fs>
struct RecordDesc {
    std::string_view name;
    std::tuple<Fs...> fields;
};

// The description that json_record() returns: the record's name (used in messages as
// "struct Name") and its fields in order.
template <typename T, typename... Ms>
constexpr RecordDesc<T, Field<T, Ms>...> record(std::string_view name, Field<T, Ms>... fields) {
    return RecordDesc<T, Field<T, Ms>...>{name, std::tuple<Field<T, Ms>...>{fields...}};
}


namespace detail {

template <typename>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_std_array : std::false_type {};
template <typename T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <typename T>
struct is_tuple_like : std::false_type {};
template <typename... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <typename A, typename B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
concept HasCodec = requires(Reader& r, T& v) { Codec<T>::read(r, v); };
template <typename T>
concept IsRecord = requires { T::json_record(); };

template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

// Rounds to nearest like a cast, but gives infinity beyond the float range (where a cast
// would be undefined).
inline float narrow_to_float(double d) noexcept {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway above FLT_MAX: rounds to infinity
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// "invalid length {got}, expected {expected}"
std::string length_message(std::size_t got, std::string_view expected);

template <typename T>
struct RecordInfo {
    using Desc = decltype(T::json_record());
    static constexpr std::size_t size = std::tuple_size_v<decltype(std::declval<Desc>().fields)>;

    static const RecordInfo& get() {
        static const RecordInfo info;
        return info;
    }

    Desc desc = T::json_record();
    std::array<std::string_view, size> keys{};
    std::bitset<size> missing_ok;    // optional or defaulted: the key may be absent
    std::bitset<size> has_default;   // defaulted: may also be left off the end of the array form
    std::string expected;            // "struct Name"
    std::string expected_seq;        // "struct Name with N elements" ("with 1 element")

private:
    RecordInfo() {
        fill(std::make_index_sequence<size>{});
        expected = "struct " + std::string(desc.name);
        expected_seq = expected + " with " + std::to_string(size) + (size == 1 ? " element" : " elements");
    }
    template <std::size_t I>
    void fill_one() {
        const auto& f = std::get<I>(desc.fields);
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
        keys[I] = f.key;
        has_default[I] = f.has_default;
        missing_ok[I] = f.has_default || is_optional<M>::value;
    }
    template <std::size_t... Is>
    void fill(std::index_sequence<Is...>) {
        (fill_one<Is>(), ...);
    }
};

}  // namespace detail

// Reads one value of type T from `r` into `out` (a freshly constructed T). Throws ReadError.
template <typename T>
void read(Reader& r, T& out);
// Writes `v` to `w`. Never fails.
template <typename T>
void write(TextWriter& w, const T& v);
// Returns `v` as a JSON value with keys in field order; 32-bit floats widened to 64 bits,
// non-finite floats as null. Never fails.
template <typename T>
nlohmann::ordered_json to_value(const T& v);

namespace detail {

template <typename T, std::size_t... Is>
void read_field_at(Reader& r, T& out, const typename RecordInfo<T>::Desc& desc, std::size_t idx,
                   std::index_sequence<Is...>) {
    (void)((idx == Is ? (read(r, out.*(std::get<Is>(desc.fields).member)), true) : false) || ...);
}

template <typename T, std::size_t... Is>
void reset_field_at(T& out, const typename RecordInfo<T>::Desc& desc, std::size_t idx,
                    std::index_sequence<Is...>) {
    [[maybe_unused]] auto reset = [](auto& member) {
        if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) member.reset();
    };
    (void)((idx == Is ? (reset(out.*(std::get<Is>(desc.fields).member)), true) : false) || ...);
}

template <typename T>
void read_record(Reader& r, T& out) {
    using Info = RecordInfo<T>;
    constexpr std::size_t N = Info::size;
    const Info& info = Info::get();
    constexpr auto seq = std::make_index_sequence<N>{};
    Reader::Token tok = r.peek();
    if (tok == Reader::Token::Object) {
        r.begin_object();
        std::bitset<N> seen;
        std::size_t hint = 0;
        std::string_view key;
        while (r.next_key(key)) {
            // Writers emit keys in field order, so the field after the last match is tried first.
            std::size_t idx = N;
            if (hint < N && info.keys[hint] == key) {
                idx = hint;
            } else {
                for (std::size_t i = 0; i < N; ++i) {
                    if (info.keys[i] == key) {
                        idx = i;
                        break;
                    }
                }
            }
            if (idx == N) {
                r.skip_any();
                continue;
            }
            if (seen[idx]) {
                r.fail_at(r.token_offset(), "duplicate field `" + std::string(info.keys[idx]) + "`");
            }
            seen[idx] = true;
            try {
                read_field_at(r, out, info.desc, idx, seq);
            } catch (const ReadError& e) {
                throw e.in_field(info.keys[idx]);
            }
            hint = idx + 1;
        }
        // token_offset() is now the closing brace.
        for (std::size_t i = 0; i < N; ++i) {
            if (seen[i]) continue;
            if (!info.missing_ok[i]) {
                r.fail_at(r.token_offset(), "missing field `" + std::string(info.keys[i]) + "`");
            }
            reset_field_at(out, info.desc, i, seq);
        }
    } else if (tok == Reader::Token::Array) {
        r.begin_array();
        for (std::size_t i = 0; i < N; ++i) {
            if (!r.next_element()) {
                for (std::size_t k = i; k < N; ++k) {
                    if (!info.has_default[k]) {
                        r.fail_at(r.token_offset(), length_message(i, info.expected_seq));
                    }
                }
                return;
            }
            try {
                read_field_at(r, out, info.desc, i, seq);
            } catch (const ReadError& e) {
                throw e.in_field(info.keys[i]);
            }
        }
        if (r.next_element()) {
            std::size_t at = r.token_offset();
            std::size_t count = N;
            do {
                r.skip_any();
                ++count;
            } while (r.next_element());
            r.fail_at(at, length_message(count, info.expected_seq));
        }
    } else {
        r.invalid_type(info.expected);
    }
}

template <typename Tuple, std::size_t... Is>
void read_tuple(Reader& r, Tuple& out, std::index_sequence<Is...>) {
    constexpr std::size_t N = sizeof...(Is);
    static const std::string expected = "a tuple of size " + std::to_string(N);
    if (r.peek() != Reader::Token::Array) r.invalid_type(expected);
    r.begin_array();
    std::size_t got = 0;
    auto one = [&](auto& element) {
        if (!r.next_element()) r.fail_at(r.token_offset(), length_message(got, expected));
        read(r, element);
        ++got;
    };
    (one(std::get<Is>(out)), ...);
    if (r.next_element()) {
        std::size_t at = r.token_offset();
        std::size_t count = N;
        do {
            r.skip_any();
            ++count;
        } while (r.next_element());
        r.fail_at(at, length_message(count, expected));
    }
}

template <typename T, std::size_t... Is>
void write_record(TextWriter& w, const T& v, std::index_sequence<Is...>) {
    const auto& desc = RecordInfo<T>::get().desc;
    w.begin_object();
    [[maybe_unused]] auto one = [&](const auto& f) {
        if (!f.written) return;
        w.key(f.key);
        write(w, v.*(f.member));
    };
    (one(std::get<Is>(desc.fields)), ...);
    w.end_object();
}

template <typename T, std::size_t... Is>
nlohmann::ordered_json record_value(const T& v, std::index_sequence<Is...>) {
    const auto& desc = RecordInfo<T>::get().desc;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    [[maybe_unused]] auto one = [&](const auto& f) {
        if (!f.written) return;
        out.emplace(std::string(f.key), to_value(v.*(f.member)));
    };
    (one(std::get<Is>(desc.fields)), ...);
    return out;
}

}  // namespace detail

template <typename T>
void read(Reader& r, T& out) {
    if constexpr (detail::HasCodec<T>) {
        Codec<T>::read(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = r.read_bool();
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max(),
                                               detail::integer_name<T>()));
        } else {
            out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(),
                                                 detail::integer_name<T>()));
        }
    } else if constexpr (std::is_same_v<T, float>) {
        out = detail::narrow_to_float(r.read_double("f32"));
    } else if constexpr (std::is_same_v<T, double>) {
        out = r.read_double("f64");
    } else if constexpr (std::is_same_v<T, std::string>) {
        r.read_string(out, "a string");
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = r.read_any();
    } else if constexpr (detail::is_optional<T>::value) {
        if (r.consume_null()) {
            out.reset();
        } else {
            out.emplace();
            read(r, *out);
        }
    } else if constexpr (detail::is_vector<T>::value) {
        if (r.peek() != Reader::Token::Array) r.invalid_type("a sequence");
        r.begin_array();
        out.clear();
        while (r.next_element()) {
            if constexpr (std::is_same_v<typename T::value_type, bool>) {
                bool b = false;
                read(r, b);
                out.push_back(b);
            } else {
                out.emplace_back();
                read(r, out.back());
            }
        }
    } else if constexpr (detail::is_std_array<T>::value) {
        constexpr std::size_t N = std::tuple_size_v<T>;
        static const std::string expected = "an array of length " + std::to_string(N);
        if (r.peek() != Reader::Token::Array) r.invalid_type(expected);
        r.begin_array();
        std::size_t got = 0;
        while (r.next_element()) {
            if (got == N) {
                std::size_t at = r.token_offset();
                std::size_t count = N;
                do {
                    r.skip_any();
                    ++count;
                } while (r.next_element());
                r.fail_at(at, detail::length_message(count, expected));
            }
            read(r, out[got++]);
        }
        if (got != N) r.fail_at(r.token_offset(), detail::length_message(got, expected));
    } else if constexpr (detail::is_tuple_like<T>::value) {
        detail::read_tuple(r, out, std::make_index_sequence<std::tuple_size_v<T>>{});
    } else if constexpr (detail::is_string_map<T>::value) {
        if (r.peek() != Reader::Token::Object) r.invalid_type("a map");
        r.begin_object();
        out.clear();
        std::string_view key;
        while (r.next_key(key)) {
            auto& slot = out[std::string(key)];
            slot = typename T::mapped_type{};
            read(r, slot);
        }
    } else if constexpr (detail::IsRecord<T>) {
        detail::read_record(r, out);
    } else {
        static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
    }
}

template <typename T>
void write(TextWriter& w, const T& v) {
    if constexpr (detail::HasCodec<T>) {
        Codec<T>::write(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) w.integer(static_cast<std::int64_t>(v));
        else w.unsigned_integer(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        w.number(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        w.value(v);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) write(w, *v);
        else w.null();
    } else if constexpr (detail::is_vector<T>::value || detail::is_std_array<T>::value) {
        w.begin_array();
        for (const auto& e : v) write(w, static_cast<const typename T::value_type&>(e));
        w.end_array();
    } else if constexpr (detail::is_tuple_like<T>::value) {
        w.begin_array();
        std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
    } else if constexpr (detail::IsRecord<T>) {
        detail::write_record(w, v, std::make_index_sequence<detail::RecordInfo<T>::size>{});
    } else {
        static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
    }
}

template <typename T>
nlohmann::ordered_json to_value(const T& v) {
    if constexpr (detail::HasCodec<T>) {
        return Codec<T>::to_value(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return nlohmann::ordered_json(v);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) return nlohmann::ordered_json(static_cast<std::int64_t>(v));
        else return nlohmann::ordered_json(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (!std::isfinite(v)) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nlohmann::ordered_json(valid_utf8(v));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return nlohmann::ordered_json(v);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) return to_value(*v);
        return nlohmann::ordered_json(nullptr);
    } else if constexpr (detail::is_vector<T>::value || detail::is_std_array<T>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : v) out.push_back(to_value(static_cast<const typename T::value_type&>(e)));
        return out;
    } else if constexpr (detail::is_tuple_like<T>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        std::apply([&](const auto&... e) { (out.push_back(to_value(e)), ...); }, v);
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [k, e] : v) out.emplace(valid_utf8(k), to_value(e));
        return out;
    } else if constexpr (detail::IsRecord<T>) {
        return detail::record_value(v, std::make_index_sequence<detail::RecordInfo<T>::size>{});
    } else {
        static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
    }
}

// Reads `text` as one T into `out` (a freshly constructed T); only white space may follow.
// Throws ReadError.
template <typename T>
void from_string(std::string_view text, T& out) {
    Reader r(text);
    read(r, out);
    r.finish();
}

// Reads `text` as one T. Throws ReadError.
template <typename T>
T from_string(std::string_view text) {
    T out{};
    from_string(text, out);
    return out;
}

// Reads a file as one T. Throws quorvane::Error when the file cannot be read, ReadError when
// its content is not a T.
template <typename T>
T from_file(const std::filesystem::path& path) {
    const std::string text = read_file_text(path);
    return from_string<T>(text);
}

// Compact JSON text of `v`.
template <typename T>
std::string to_string(const T& v) {
    TextWriter w(false);
    write(w, v);
    return w.take();
}

// Pretty JSON text of `v` (two-space indent), without a final newline.
template <typename T>
std::string to_pretty_string(const T& v) {
    TextWriter w(true);
    write(w, v);
    return w.take();
}

}  // namespace quorvane::core::json
