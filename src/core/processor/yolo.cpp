#include "core/processor/yolo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

std::uint64_t frame_key_number(std::string_view key) noexcept {
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

std::int32_t box_coordinate(float v) noexcept {
    if (std::isnan(v)) return 0;
    // Both bounds are exact floats: -2^31 and 2^31.
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

YoloResult YoloPythonResult::to_yolo_result() const {
    std::vector<std::pair<std::uint64_t, const YoloPythonFrame*>> order;
    order.reserve(frames.size());
    for (const auto& [key, frame] : frames) order.emplace_back(frame_key_number(key), &frame);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    YoloResult result;
    result.fps = metadata.fps;
    result.frames.reserve(order.size());
    for (const auto& [number, source] : order) {
        YoloFrame& frame = result.frames.emplace_back();
        frame.frame = source->frame_number;
        frame.timestamp = source->time_seconds;
        frame.objects.reserve(source->detections.size());
        for (const YoloPythonDetection& d : source->detections) {
            YoloObject& o = frame.objects.emplace_back();
            o.class_name = d.class_name;
            o.class_id = d.class_id.value_or(0);
            o.x = box_coordinate(d.x1);
            o.y = box_coordinate(d.y1);
            o.width = d.width;
            o.height = d.height;
            o.confidence = d.confidence;
        }
    }
    result.frame_count = result.frames.size();
    return result;
}

YoloResult process_yolo(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("yolo_processor.py");
    spdlog::info("[YOLO] Starting object detection: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[YOLO] Script not found, returning empty result");
        return YoloResult{};
    }
    run_module_script(executor, script, video_path, output_path, file_uuid, "YOLO",
                      std::chrono::seconds(7200), options);
    YoloPythonResult script_result;
    {
        const std::string text = read_module_output(output_path, "Failed to read YOLO output");
        script_result = parse_module_output<YoloPythonResult>(text, "Failed to parse YOLO output");
    }  // the file text is released before the converted copy is built
    const YoloResult result = script_result.to_yolo_result();
    spdlog::info("[YOLO] Result: {} frames, {:.2f} fps", result.frame_count, result.fps);
    return result;
}

}  // namespace quorvane::core::processor
