/*
 * Derives a video's identifier by hashing the machine, registration and file details, and checks
 * or case-folds identifiers that arrive as text. The length and digit test in is_video_uuid
 * decides for the throwing and the lenient functions alike.
 */
#include "core/storage/uuid.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/hash/sha256.hpp"
#include "core/platform/machine.hpp"

namespace quorvane::core::storage {

std::string get_mac_address() { return platform::mac_address(); }

std::string compute_birth_uuid(std::string_view mac, std::string_view registration_time,
                               std::string_view path, std::string_view file_name) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Field order and separators are part of the identity: changing either gives the same file a
    // different UUID. The 3 extra bytes reserved are the three "|" separators.
    std::string key;
    key.reserve(mac.size() + registration_time.size() + path.size() + file_name.size() + 3);
    key.append(mac).append("|").append(registration_time).append("|").append(path).append("|").append(
        file_name);

    // The first 16 bytes of the digest, as 32 hexadecimal digits.
    std::string out = hash::sha256_hex(key);
    // SHA-256 in hex is 64 digits, so this keeps the first half.
    out.resize(32);
    return out;
}

bool is_video_uuid(std::string_view text) noexcept {
    if (text.size() != 32) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

void check_video_uuid(std::string_view text) {
    if (!is_video_uuid(text)) {
        throw Error(fmt::format("Invalid video UUID {:?}: expected 32 hexadecimal characters", text));
    }
}

std::string normalize_video_uuid(std::string_view text) {
    check_video_uuid(text);
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

std::string fold_video_uuid(std::string_view text) {
    // Testing first means normalize_video_uuid's check cannot throw here; a 31-character value
    // comes back as it is.
    return is_video_uuid(text) ? normalize_video_uuid(text) : std::string(text);
}

}  // namespace quorvane::core::storage
