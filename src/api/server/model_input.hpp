#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The length cap on request text that a route sends to a model (an embedding or a generation
// server). Model time is the dearest thing a request can spend, and the public routes spend it
// without a key, so a text longer than the cap is refused with 400 before any model call.
// All functions are safe to call from any thread.
namespace quorvane::api::server {

// The number of characters (Unicode code points) of UTF-8 `text`: its bytes other than
// continuation bytes (a stray one counts with the character before it).
std::size_t character_count(std::string_view text) noexcept;

// The client's message when `text`, the request member `member`, has more than `max_chars`
// characters (it names the member and the cap); nullopt when it fits.
std::optional<std::string> too_long_for_model(std::string_view member, std::string_view text,
                                              std::uint64_t max_chars);

// The same with the setting core::config::llm::max_query_chars().
std::optional<std::string> too_long_for_model(std::string_view member, std::string_view text);

}  // namespace quorvane::api::server
