/*
 * Finds a chunk's own content in two forms, in memory and as SQL text, which must change together
 * or readers would disagree about the same row.
 */
#include "core/db/chunk_content.hpp"

#include <fmt/format.h>

namespace quorvane::core::db {

const nlohmann::json& stored_chunk_content(const nlohmann::json& stored) noexcept {
    if (!stored.is_object() || !stored.contains("rule")) return stored;
    auto data = stored.find("data");
    return data != stored.end() ? *data : stored;
}

std::string stored_chunk_content_sql(std::string_view column) {
    return fmt::format(
        "(CASE WHEN jsonb_typeof({0}) = 'object' AND {0} ? 'rule' THEN COALESCE({0} -> 'data', {0}) "
        "ELSE {0} END)",
        column);
}

}  // namespace quorvane::core::db
