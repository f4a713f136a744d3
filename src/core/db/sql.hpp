#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/result>
#include <pqxx/row>
#include <pqxx/transaction_base>

#include "core/db/pool.hpp"
#include "core/db/time_text.hpp"
#include "core/db/vector_text.hpp"

// Bound parameters, statement execution and typed row readers shared by every module that runs
// SQL. Values always travel as bound parameters; only fixed text chosen by the code (table and
// column names, fixed fragments) is formatted into a statement.
namespace quorvane::core::db {

// The parameter list of one statement, $1 first. Each value is sent in PostgreSQL's text form
// with an unspecified type, so the server gives it the type the statement needs (add a cast
// such as "$3::jsonb" where the statement does not fix it). Not thread-safe; cheap to build.
class Params {
public:
    Params() = default;

    Params& add(std::nullopt_t);  // SQL NULL
    Params& add(std::string_view value);
    Params& add(const std::string& value) { return add(std::string_view(value)); }
    Params& add(const char* value) { return add(std::string_view(value)); }
    Params& add(std::int32_t value);
    Params& add(std::int64_t value);
    // Shortest text that reads back as the same double; "Infinity", "-Infinity", "NaN".
    Params& add(double value);
    Params& add(bool value);
    template <typename T>
    Params& add(const std::optional<T>& value) {
        return value ? add(*value) : add(std::nullopt);
    }

    Params& add_json(const nlohmann::json& value);
    Params& add_json(const std::optional<nlohmann::json>& value);
    // Array literals ("{1,2}", "{\"a\",\"b\"}") for int4[] / text[] columns.
    Params& add_array(const std::vector<std::int32_t>& values);
    Params& add_array(const std::vector<std::string>& values);

    std::size_t size() const noexcept { return values_.size(); }
    const std::vector<std::optional<std::string>>& values() const noexcept { return values_; }

private:
    std::vector<std::optional<std::string>> values_;
};

// Runs one statement in `tx`. Throws DatabaseError with the client's message.
pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params = {});

// Runs one statement outside any transaction on a connection borrowed from `pool` for its
// duration. Throws PoolTimeoutError or DatabaseError.
pqxx::result exec(ConnectionPool& pool, const std::string& sql, const Params& params = {});

// As exec(pool, ...), but `sql` runs as a statement prepared on the borrowed connection the first
// time that connection runs it, so later runs skip parsing and planning. For statements on a hot
// path whose text is fixed by the code (never built from outside input).
pqxx::result exec_prepared(ConnectionPool& pool, const std::string& sql, const Params& params = {});

// Typed readers of one column of a row, by name. A NULL where a value is required, a value that
// does not convert, or a missing column throws DatabaseError naming the column.
namespace row {

std::string text(const pqxx::row& r, const char* column);
std::optional<std::string> opt_text(const pqxx::row& r, const char* column);
std::int32_t int32(const pqxx::row& r, const char* column);
std::optional<std::int32_t> opt_int32(const pqxx::row& r, const char* column);
std::int64_t int64(const pqxx::row& r, const char* column);
std::optional<std::int64_t> opt_int64(const pqxx::row& r, const char* column);
double float64(const pqxx::row& r, const char* column);
std::optional<double> opt_float64(const pqxx::row& r, const char* column);
bool boolean(const pqxx::row& r, const char* column);
std::optional<bool> opt_boolean(const pqxx::row& r, const char* column);
nlohmann::json json(const pqxx::row& r, const char* column);
std::optional<nlohmann::json> opt_json(const pqxx::row& r, const char* column);
// A timestamp (with or without time zone) as a UTC instant with microseconds. Reads the ISO
// text form ("2024-05-01 12:00:00.5+02"); a value without offset counts as UTC.
UtcTimestamp timestamp(const pqxx::row& r, const char* column);
std::optional<UtcTimestamp> opt_timestamp(const pqxx::row& r,
                                                                              const char* column);
// Arrays (int4[], text[], real[]); a NULL array throws, a NULL element throws.
std::vector<std::int32_t> int32_array(const pqxx::row& r, const char* column);
std::vector<std::string> text_array(const pqxx::row& r, const char* column);
std::vector<float> float32_array(const pqxx::row& r, const char* column);
std::optional<std::vector<float>> opt_float32_array(const pqxx::row& r, const char* column);
// Lenient forms: NULL, a missing column or an unreadable value give the empty value.
std::vector<std::int32_t> lenient_int32_array(const pqxx::row& r, const char* column);
std::vector<std::string> lenient_text_array(const pqxx::row& r, const char* column);
std::optional<std::string> lenient_text(const pqxx::row& r, const char* column);
std::optional<nlohmann::json> lenient_json(const pqxx::row& r, const char* column);

}  // namespace row

}  // namespace quorvane::core::db
