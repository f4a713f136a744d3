/*
 * Carries values between C++ and PostgreSQL as text: parameters are written into a Params, a
 * statement runs through libpqxx, and typed readers parse the columns of the returned rows. A
 * Params entry is an optional string, empty for SQL NULL, and the order of the add calls decides
 * which entry is $1, $2 and so on. Statements run either in the caller's transaction or on a
 * connection borrowed from the pool for that one call. The readers in `row` find a column by name,
 * deal with NULL, then parse the text; a failure becomes a DatabaseError naming the column, except
 * in the lenient readers, which return an empty value instead.
 */
#include "core/db/sql.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <pqxx/array>
#include <pqxx/field>
#include <pqxx/nontransaction>
#include <pqxx/prepared_statement>

namespace quorvane::core::db {

// ---- Params ----

Params& Params::add(std::nullopt_t) {
    // NULL still takes a place in the list, so the numbering of later parameters is kept;
    // value_pointers later turns this empty entry into a null pointer.
    values_.emplace_back(std::nullopt);
    return *this;
}

Params& Params::add(std::string_view value) {
    // Text parameters travel NUL-terminated; PostgreSQL text cannot hold a NUL byte anyway, and
    // cutting the value short would store something else than was given.
    if (value.find('\0') != std::string_view::npos) {
        throw DatabaseError("a text parameter contains a NUL byte, which PostgreSQL text cannot hold");
    }
    // A string_view need not end in a NUL, but value_pointers hands out c_str(); the owned copy
    // supplies the terminator and keeps the text alive until the statement runs.
    values_.emplace_back(std::string(value));
    return *this;
}

Params& Params::add(std::int32_t value) {
    values_.emplace_back(std::to_string(value));
    return *this;
}

Params& Params::add(std::int64_t value) {
    values_.emplace_back(std::to_string(value));
    return *this;
}

Params& Params::add(double value) {
    if (std::isnan(value)) {
        values_.emplace_back("NaN");
    } else if (std::isinf(value)) {
        values_.emplace_back(value > 0 ? "Infinity" : "-Infinity");
    } else {
        values_.emplace_back(fmt::format("{}", value));
    }
    return *this;
}

Params& Params::add(bool value) {
    values_.emplace_back(value ? "true" : "false");
    return *this;
}

Params& Params::add_json(const nlohmann::json& value) {
    values_.emplace_back(value.dump());
    return *this;
}

// An absent value becomes SQL NULL, while a present JSON null is dumped as the text null; the two
// stay distinct in the database.
Params& Params::add_json(const std::optional<nlohmann::json>& value) {
    return value ? add_json(*value) : add(std::nullopt);
}

// Builds a PostgreSQL array literal bound as one parameter: 1, 2, 3 becomes {1,2,3}, and an empty
// vector becomes {}, an empty array rather than NULL.
Params& Params::add_array(const std::vector<std::int32_t>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    out += '}';
    values_.emplace_back(std::move(out));
    return *this;
}

Params& Params::add_array(const std::vector<std::string>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        // Every element quoted, so NULL, commas, braces and blanks inside stay plain text.
        out += '"';
        for (char c : values[i]) {
            // Inside a quoted element only the quote and the backslash are special, so each gets a
            // backslash before it: the element a"b is written as "a\"b".
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    values_.emplace_back(std::move(out));
    return *this;
}

// ---- execution ----

namespace {

// The values as libpqxx binds them: a null pointer for NULL.
std::vector<const char*> value_pointers(const Params& params) {
    std::vector<const char*> pointers;
    pointers.reserve(params.size());
    // These pointers borrow the strings held in `params`, which must therefore stay alive and
    // unchanged until the statement has run.
    for (const auto& v : params.values()) pointers.push_back(v ? v->c_str() : nullptr);
    return pointers;
}

pqxx::result run(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
    const auto pointers = value_pointers(params);
    return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(pointers));
}

// The name a statement is prepared under: one per distinct text, the same on every connection.
std::string statement_name(const std::string& sql) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> names;
    std::lock_guard lock(mutex);
    // The map keeps every text it has seen, so it grows by one entry per distinct statement; texts
    // with values pasted in would grow it without end, whereas parameters keep the text constant.
    auto [it, added] = names.try_emplace(sql);
    // The size already counts the new entry, so the first text gets qv_stmt_1 and the second
    // qv_stmt_2. Entries are never removed, so no number is given out twice.
    if (added) it->second = "qv_stmt_" + std::to_string(names.size());
    return it->second;
}

}  // namespace

// Runs inside the caller's transaction and leaves commit or rollback to the caller.
pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
    return translate_db_errors([&] { return run(tx, sql, params); });
}

pqxx::result exec(ConnectionPool& pool, const std::string& sql, const Params& params) {
    // Declared before the transaction so that it outlives it: `tx` is gone by the time the
    // connection is released. A nontransaction opens no transaction block, so a single statement
    // takes effect by itself and needs no commit.
    auto conn = pool.acquire();
    return translate_db_errors([&] {
        pqxx::nontransaction tx(conn.get());
        return run(tx, sql, params);
    });
}

pqxx::result exec_prepared(ConnectionPool& pool, const std::string& sql, const Params& params) {
    const std::string name = statement_name(sql);
    auto conn = pool.acquire();
    return translate_db_errors([&] {
        // Defining a name again with the same text is a no-op; the client sends the definition
        // to the server with the first run on this connection.
        conn->prepare(name, sql);
        // Kept in a named local because the dynamic parameters refer to this vector instead of
        // copying it; it has to live until exec_prepared returns.
        const auto pointers = value_pointers(params);
        pqxx::nontransaction tx(conn.get());
        return tx.exec_prepared(name, pqxx::prepare::make_dynamic_params(pointers));
    });
}

// ---- row readers ----

namespace row {
namespace {

[[noreturn]] void decode_failure(const char* column, const std::string& why) {
    throw DatabaseError(fmt::format("error decoding column \"{}\": {}", column, why));
}

// Turns the driver's error for an unknown column name into the same DatabaseError that the other
// decoding faults give.
pqxx::field field(const pqxx::row& r, const char* column) {
    try {
        return r[column];
    } catch (const std::exception&) {
        decode_failure(column, "no such column in the result");
    }
}

// The returned pointer refers to the result's own memory, so callers parse or copy it while the
// field is still in scope.
const char* required(const pqxx::field& f, const char* column) {
    if (f.is_null()) decode_failure(column, "unexpected NULL");
    return f.c_str();
}

template <typename T>
T parse_integer(std::string_view text, const char* column) {
    T out{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12a" stops early and is refused, as are an empty text and
    // a value out of range, such as 2147483648 for 32 bits.
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        decode_failure(column, fmt::format("\"{}\" is not a {}-bit integer", text, sizeof(T) * 8));
    }
    return out;
}

template <typename T>
T parse_float(std::string_view text, const char* column) {
    T out{};
    // from_chars ignores the locale and reads "NaN" and "Infinity" as well as decimals; a value
    // too large for T is refused, not turned into infinity.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        decode_failure(column, fmt::format("\"{}\" is not a number", text));
    }
    return out;
}

bool parse_bool(std::string_view text, const char* column) {
    // PostgreSQL sends a boolean as t or f in text form; the long words are accepted too.
    if (text == "t" || text == "true") return true;
    if (text == "f" || text == "false") return false;
    decode_failure(column, fmt::format("\"{}\" is not a boolean", text));
}

nlohmann::json parse_json(const char* text, const char* column) {
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        decode_failure(column, std::string("invalid JSON: ") + e.what());
    }
}

// The elements of a one-dimensional array field; throws on NULL elements or nesting.
std::vector<std::string> array_elements(const pqxx::field& f, const char* column) {
    std::vector<std::string> out;
    try {
        auto parser = f.as_array();
        int depth = 0;
        while (true) {
            auto [juncture, value] = parser.get_next();
            using J = pqxx::array_parser::juncture;
            if (juncture == J::done) break;
            if (juncture == J::row_start) {
                // A one-dimensional array opens a single row, so depth goes 0, 1, 0; {{1,2},{3,4}}
                // reaches 2 at its second brace and is refused instead of being flattened.
                if (++depth > 1) decode_failure(column, "nested arrays are not supported");
            } else if (juncture == J::row_end) {
                --depth;
            } else if (juncture == J::null_value) {
                decode_failure(column, "unexpected NULL array element");
            } else if (juncture == J::string_value) {
                out.push_back(std::move(value));
            }
        }
    } catch (const DatabaseError&) {
        // decode_failure throws from inside this try; passing its error on unchanged keeps the
        // precise reason from being wrapped again as "unreadable array".
        throw;
    } catch (const std::exception& e) {
        decode_failure(column, std::string("unreadable array: ") + e.what());
    }
    return out;
}

UtcTimestamp parse_timestamp(std::string_view t, const char* column) {
    auto instant = parse_timestamp_text(t);
    if (!instant) decode_failure(column, fmt::format("\"{}\" is not an ISO timestamp", t));
    return *instant;
}

}  // namespace

UtcTimestamp timestamp(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return parse_timestamp(required(f, column), column);
}

std::optional<UtcTimestamp> opt_timestamp(const pqxx::row& r,
                                                                              const char* column) {
    auto f = field(r, column);
    // Only NULL gives nullopt, here and in the other opt_ readers; a missing column or unreadable
    // text still throws.
    if (f.is_null()) return std::nullopt;
    return parse_timestamp(f.c_str(), column);
}

std::string text(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return required(f, column);
}

std::optional<std::string> opt_text(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return std::string(f.c_str(), f.size());
}

std::int32_t int32(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return parse_integer<std::int32_t>(required(f, column), column);
}

std::optional<std::int32_t> opt_int32(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return parse_integer<std::int32_t>(f.c_str(), column);
}

std::int64_t int64(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return parse_integer<std::int64_t>(required(f, column), column);
}

std::optional<std::int64_t> opt_int64(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return parse_integer<std::int64_t>(f.c_str(), column);
}

double float64(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return parse_float<double>(required(f, column), column);
}

std::optional<double> opt_float64(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return parse_float<double>(f.c_str(), column);
}

bool boolean(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return parse_bool(required(f, column), column);
}

std::optional<bool> opt_boolean(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return parse_bool(f.c_str(), column);
}

nlohmann::json json(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    return parse_json(required(f, column), column);
}

std::optional<nlohmann::json> opt_json(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return parse_json(f.c_str(), column);
}

std::vector<std::int32_t> int32_array(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    // Called just for its NULL check: a NULL column throws, while an empty array {} passes and
    // yields an empty vector.
    required(f, column);
    std::vector<std::int32_t> out;
    for (const auto& e : array_elements(f, column)) out.push_back(parse_integer<std::int32_t>(e, column));
    return out;
}

std::vector<std::string> text_array(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    required(f, column);
    return array_elements(f, column);
}

std::vector<float> float32_array(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    required(f, column);
    std::vector<float> out;
    for (const auto& e : array_elements(f, column)) out.push_back(parse_float<float>(e, column));
    return out;
}

std::optional<std::vector<float>> opt_float32_array(const pqxx::row& r, const char* column) {
    auto f = field(r, column);
    if (f.is_null()) return std::nullopt;
    return float32_array(r, column);
}

// One bad element loses the whole array: {1,NULL,3} gives an empty vector, not 1 and 3. The caller
// cannot tell this from a NULL column, a missing one or a truly empty array.
std::vector<std::int32_t> lenient_int32_array(const pqxx::row& r, const char* column) {
    try {
        return int32_array(r, column);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> lenient_text_array(const pqxx::row& r, const char* column) {
    try {
        return text_array(r, column);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> lenient_text(const pqxx::row& r, const char* column) {
    try {
        return opt_text(r, column);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Invalid JSON, a missing column and SQL NULL all come back as nullopt; a stored JSON null is
// still a present value.
std::optional<nlohmann::json> lenient_json(const pqxx::row& r, const char* column) {
    try {
        return opt_json(r, column);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace row

}  // namespace quorvane::core::db
