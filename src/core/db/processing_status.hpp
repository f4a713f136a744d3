#pragma once

#include <cstdint>

namespace quorvane::core::db {

// The percentage of a progress entry: current / total * 100 rounded half away from zero (1 of
// 8 gives 13), saturating at the 32-bit maximum; 0 when total is 0. Above 100 when current
// exceeds total.
std::uint32_t progress_percentage(std::uint64_t current, std::uint64_t total) noexcept;

}  // namespace quorvane::core::db
