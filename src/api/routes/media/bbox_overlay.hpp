#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/routes/media/filters.hpp"

// The box clip of bbox_overlay_video (media.hpp): its frame window and the boxes drawn over it.
// Pure functions, safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// One detection of the box overlay.
struct BboxRow {
    std::int32_t frame_number = 0;
    std::optional<Box> box;               // nullopt when any of the four values is NULL
    std::optional<std::int32_t> trace_id;
};

// The source frames whose detections a box clip of `duration` seconds from frame `start` can
// show: `start` up to the smaller of `end` and start + ceil(duration x fps), computed in 64 bits
// with saturation. `last` < `first` when the window is empty.
struct FrameWindow {
    std::int32_t first = 0;
    std::int32_t last = 0;
    bool operator==(const FrameWindow&) const = default;
};
FrameWindow bbox_frame_window(std::int32_t start, std::int32_t end, double duration, double fps);

// The filter list of the box overlay for rows in frame order: the first row's box (red at 30 %,
// thickness 4) and its label "t{trace id}" (0 when the id is NULL) at (x + 6, y + 6) on every
// frame; every later row's box (red at 80 %, thickness 8) and label on clip frame
// frame_number - start only. Rows without a box draw nothing.
std::vector<std::string> bbox_filters(const std::vector<BboxRow>& rows, std::int32_t start);

}  // namespace quorvane::api::routes::media
