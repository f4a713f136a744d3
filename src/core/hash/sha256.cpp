/*
 * Hashes a byte string with OpenSSL's one-shot EVP call, which keeps no state between calls; the
 * hex form is built on the raw digest, so both fail with the same exception.
 */
#include "core/hash/sha256.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"

namespace quorvane::core::hash {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 failed");
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::array<unsigned char, 32> digest = sha256(bytes);
    std::string out;
    out.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        // The high half goes first: 0xa7 gives 'a', then '7'.
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

}  // namespace quorvane::core::hash
