#include "api/server/model_input.hpp"

#include <fmt/format.h>

#include "core/config.hpp"

namespace quorvane::api::server {

std::size_t character_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::optional<std::string> too_long_for_model(std::string_view member, std::string_view text,
                                              std::uint64_t max_chars) {
    // No text has more characters than bytes: the usual short text is settled without a count.
    if (text.size() <= max_chars || character_count(text) <= max_chars) return std::nullopt;
    return fmt::format("{} is longer than {} characters", member, max_chars);
}

std::optional<std::string> too_long_for_model(std::string_view member, std::string_view text) {
    return too_long_for_model(member, text, core::config::llm::max_query_chars());
}

}  // namespace quorvane::api::server
