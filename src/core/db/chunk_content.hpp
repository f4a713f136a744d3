#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one rule by which every reader of the chunk table finds a chunk's own content in the
// stored `content` column. store_chunk wraps the content as {"rule": "rule_1" | "rule_2",
// "data": content}; rows written by other code (scene rows, hand-made rows) carry it bare.
namespace quorvane::core::db {

// The chunk's own content: the member "data" when `stored` is an object with a "rule" member
// (the whole value when that object has no "data"), else `stored` itself. The reference
// points into `stored`.
const nlohmann::json& stored_chunk_content(const nlohmann::json& stored) noexcept;

// The same rule as an SQL expression over the jsonb column expression `column` (a fixed
// column name chosen by the code, never outside text).
std::string stored_chunk_content_sql(std::string_view column);

}  // namespace quorvane::core::db
