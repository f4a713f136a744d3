/*
 * Hashes a message under a two-word key: the key seeds four words of state, each 8-byte block is
 * mixed in, and extra rounds run before the words fold into one. Only the two round counts
 * instantiated at the end can be linked.
 */
#include "core/hash/siphash.hpp"

namespace quorvane::core::hash {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// n is at most 8, since a shift by 64 or more is undefined; no bytes give 0.
std::uint64_t read_le(const unsigned char* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
}

}  // namespace

template <int CRounds, int DRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view message) noexcept {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
            k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t size = message.size();
    const std::size_t whole = size - size % 8;

    auto compress = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < CRounds; ++i) s.round();
        s.v0 ^= m;
    };
    for (std::size_t off = 0; off < whole; off += 8) compress(read_le(bytes + off, 8));
    // This block is added even when no bytes are left over. At most 7 remain, so the top byte is
    // free for the length: a message of 11 bytes leaves 3 here and puts 11 into bits 56 to 63.
    compress(read_le(bytes + whole, size - whole) | (static_cast<std::uint64_t>(size & 0xff) << 56));

    s.v2 ^= 0xff;
    for (int i = 0; i < DRounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::string_view) noexcept;

}  // namespace quorvane::core::hash
