#pragma once

#include <array>
#include <string>
#include <string_view>

// SHA-256 through OpenSSL. Thread-safe.
namespace quorvane::core::hash {

// The 32-byte digest of `bytes`. Throws quorvane::Error when OpenSSL fails.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// The digest of `bytes` as 64 lower-case hexadecimal digits. Throws as sha256 does.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvane::core::hash
