#pragma once

#include <cstdint>
#include <string_view>

// SipHash (Aumasson and Bernstein), with the number of compression and finalisation rounds as
// parameters: siphash<2, 4> is SipHash-2-4, siphash<1, 3> SipHash-1-3. Pure; thread-safe.
namespace quorvane::core::hash {

// The 64-bit SipHash-c-d of `message` under the 128-bit key (k0, k1): 8-byte blocks read
// little-endian, the last block carrying the message length modulo 256 in its top byte.
template <int CRounds, int DRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view message) noexcept;

extern template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::string_view) noexcept;

}  // namespace quorvane::core::hash
