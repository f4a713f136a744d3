#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// Integer steps of the frame and pixel arithmetic of the media routes: each saturates at the
// bounds of its type instead of wrapping.
namespace quorvane::api::routes::media {

inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// trunc(value) as a 64-bit integer, saturating at both ends; NaN gives 0.
inline std::int64_t saturating_trunc(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; every double below it and at or above -2^63 converts.
    if (value >= 9223372036854775808.0) return kInt64Max;
    if (value < -9223372036854775808.0) return kInt64Min;
    return static_cast<std::int64_t>(std::trunc(value));
}

inline std::int64_t saturating_ceil(double value) { return saturating_trunc(std::ceil(value)); }

inline std::int32_t saturate32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : kInt64Min;
    return out;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kInt64Max : kInt64Min;
    return out;
}

}  // namespace quorvane::api::routes::media
