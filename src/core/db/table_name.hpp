#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Qualification of table names with the configured schema.
namespace quorvane::core::db {

// True for a plain SQL identifier: an ASCII letter or '_' first, then letters, digits, '_' or
// '$', at most 63 bytes. Only such names are ever formatted into statement text.
bool is_sql_identifier(std::string_view name) noexcept;

// `bare` unchanged when `schema` is exactly "public" (case-sensitive), else "schema.bare". The
// schema goes in unquoted, so PostgreSQL folds it to lower case like every unquoted name.
std::string qualify_table(std::string_view schema, std::string_view bare);

// The prefix for the process's DATABASE_SCHEMA setting: empty for "public", else the schema and
// a dot. Computed once, on first use; thread-safe. Throws quorvane::Error when the setting is
// not a plain identifier (the setting itself refuses it).
const std::string& schema_prefix();

// `bare` qualified with the process's DATABASE_SCHEMA setting ("videos" or "dev.videos").
// Statements that run on a pool made for another schema (tests) should use
// ConnectionPool::table or PostgresDb::table instead, which use the pool's own schema.
std::string table_name(std::string_view bare);

// `statement` with its first "{}" places filled by `tables`, in order; a later "{}" (a JSON
// literal in the statement) stays as written. The names must be qualified names from
// table_name or a store's table(), never outside input. Throws std::logic_error when the
// statement has fewer places than names.
std::string with_tables(std::string_view statement, std::initializer_list<std::string_view> tables);
inline std::string with_table(std::string_view statement, std::string_view table) {
    return with_tables(statement, {table});
}

}  // namespace quorvane::core::db
