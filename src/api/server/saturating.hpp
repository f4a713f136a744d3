#pragma once

#include <cstdint>
#include <limits>

// Paging arithmetic that stops at the largest 64-bit value instead of wrapping round, so a page
// far past the end is simply empty.
namespace quorvane::api::server {

// a + b, or the largest 64-bit value when the sum would pass it.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a x b, or the largest 64-bit value when the product would pass it.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

}  // namespace quorvane::api::server
