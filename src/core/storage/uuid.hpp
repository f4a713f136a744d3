#pragma once

// The video UUID (birth UUID): 32 lower-case hexadecimal characters derived from the machine's
// MAC address, the registration time, the file's path and its name. Thread-safe (no state).

#include <string>
#include <string_view>

namespace quorvane::core::storage {

// The machine's MAC address ("aa:bb:cc:dd:ee:ff"), "00:00:00:00:00:00" when none is found.
// Never fails; blocks while the platform layer asks the system.
std::string get_mac_address();

// The first 32 hexadecimal characters of SHA-256 over "mac|registration_time|path|file_name",
// trailing '/' characters of the path removed first. Never fails.
std::string compute_birth_uuid(std::string_view mac, std::string_view registration_time,
                               std::string_view path, std::string_view file_name);

// True when `text` is exactly 32 hexadecimal characters (either case), the only form of a
// video UUID that may enter a file name or a command line.
bool is_video_uuid(std::string_view text) noexcept;

// Throws quorvane::Error ("Invalid video UUID \"...\": expected 32 hexadecimal characters")
// unless is_video_uuid(text).
void check_video_uuid(std::string_view text);

// The one form a video UUID takes inside the system: check_video_uuid(text), then the hex folded
// to lower case, so "ABC…" and "abc…" name the same files, keys and rows. Call it where a UUID
// enters (a request, a job row, a command line). Throws as check_video_uuid does.
std::string normalize_video_uuid(std::string_view text);

// normalize_video_uuid(text) when is_video_uuid(text), else `text` unchanged: for values read
// back from stores and keys built from them, where a stray value must not fail the caller.
std::string fold_video_uuid(std::string_view text);

}  // namespace quorvane::core::storage
