#pragma once

#include <cstdint>
#include <string>

namespace quorvane::core::db {

// The percentage of a progress entry: current / total * 100 rounded half away from zero (1 of
// 8 gives 13), saturating at the 32-bit maximum; 0 when total is 0. Above 100 when current
// exceeds total.
std::uint32_t progress_percentage(std::uint64_t current, std::uint64_t total) noexcept;

// One processor's progress entry, as PostgresDb::update_processor_progress writes it.
struct ProcessorProgress {
    std::string processor;  // the processor text; stored under its upper-case form
    std::uint64_t current_frame = 0;
    std::uint64_t total_frames = 0;
    std::string status;
};

}  // namespace quorvane::core::db
