/*
 * Checks identifiers, qualifies table names with a schema and puts them into statement text;
 * table_name reuses the prefix cached by schema_prefix, while qualify_table works from the schema
 * its caller passes.
 */
#include "core/db/table_name.hpp"

#include <stdexcept>

#include "core/config.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::core::db {

bool is_sql_identifier(std::string_view name) noexcept {
    // PostgreSQL cuts names longer than 63 bytes in its default build, so two long names could
    // otherwise end up as one.
    if (name.empty() || name.size() > 63) return false;
    if (!(text::ascii_alpha(name[0]) || name[0] == '_')) return false;
    for (char c : name) {
        if (!(text::ascii_alnum(c) || c == '_' || c == '$')) return false;
    }
    return true;
}

std::string qualify_table(std::string_view schema, std::string_view bare) {
    if (schema == "public") return std::string(bare);
    std::string out;
    out.reserve(schema.size() + 1 + bare.size());
    out.append(schema).append(".").append(bare);
    return out;
}

const std::string& schema_prefix() {
    // If the initializer throws, the static stays uninitialized and the next call tries again.
    static const std::string prefix = [] {
        const std::string& schema = config::database_schema();
        return schema == "public" ? std::string() : schema + ".";
    }();
    return prefix;
}

std::string table_name(std::string_view bare) { return schema_prefix() + std::string(bare); }

std::string with_tables(std::string_view statement, std::initializer_list<std::string_view> tables) {
    std::string out(statement);
    std::size_t at = 0;
    for (std::string_view table : tables) {
        at = out.find("{}", at);
        if (at == std::string::npos) throw std::logic_error("statement has fewer table places than names");
        out.replace(at, 2, table);
        // Resumes after the inserted name, so the next table fills the next place and inserted
        // text is never searched.
        at += table.size();
    }
    return out;
}

}  // namespace quorvane::core::db
