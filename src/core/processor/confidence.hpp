#pragma once

// The 32-bit confidence of the visual module records.

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace quorvane::core::processor {

// A script's confidence held as a 32-bit float. Read from JSON like any 32-bit float field
// (any JSON number, rounded from its 64-bit value), except that a number beyond the float
// range is held as the largest finite float of its sign instead of an infinity: an infinity
// would be written as null, and a record written with a null confidence could not be read
// back. Writing likewise gives an infinity set in code as that largest finite float. It
// converts to and from float implicitly. A plain value; thread-safe as a float is.
struct Confidence {
    float value = 0.0f;

    constexpr Confidence() noexcept = default;
    constexpr Confidence(float v) noexcept : value(v) {}  // NOLINT: implicit by design
    constexpr operator float() const noexcept { return value; }

    // `v` with an infinity replaced by the largest finite float of its sign; NaN unchanged.
    static float finite(float v) noexcept {
        if (std::isinf(v)) {
            return std::copysign(std::numeric_limits<float>::max(), v);
        }
        return v;
    }
};

}  // namespace quorvane::core::processor

template <>
struct quorvane::core::json::Codec<quorvane::core::processor::Confidence> {
    using Confidence = quorvane::core::processor::Confidence;
    static void read(Reader& r, Confidence& out) {
        out.value = Confidence::finite(detail::narrow_to_float(r.read_double("f32")));
    }
    static void write(TextWriter& w, const Confidence& v) { w.number(Confidence::finite(v.value)); }
    static nlohmann::ordered_json to_value(const Confidence& v) {
        const float f = Confidence::finite(v.value);
        if (std::isnan(f)) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(static_cast<double>(f));
    }
};
