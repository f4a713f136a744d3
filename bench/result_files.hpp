#pragma once

// Realistic large result files of the visual analysis modules, made for the benchmarks.
//
// The text is laid out as the analysis scripts write theirs (Python's json.dumps with
// indent 2: one value per line, floats in their shortest round-trip form) and is shaped like a
// long film analysed at 25 frames per second: every frame listed, several detections, faces
// with 512-value embeddings, or persons with 17 keypoints per frame, plus a few keys that the
// records do not declare (as real scripts add). The converted object-detection form is laid
// out as the workbench writes it back. The same kind and size always give the same text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::bench {

enum class ResultKind {
    YoloScript,  // the detector script's own form (YoloPythonResult)
    Yolo,        // the converted form (YoloResult)
    Face,        // FaceResult
    Pose,        // PoseResult
};

inline constexpr ResultKind kResultKinds[] = {ResultKind::YoloScript, ResultKind::Yolo,
                                               ResultKind::Face, ResultKind::Pose};

// "yolo_script", "yolo", "face" or "pose".
std::string_view kind_name(ResultKind kind) noexcept;

// The text of one result file of `kind`: whole frames are added until the text holds at least
// `target_bytes` bytes, so it ends a little past that size. Never fails.
std::string make_result_text(ResultKind kind, std::size_t target_bytes);

// Writes make_result_text(kind, target_bytes) to `path` (replacing any file there) and returns
// its size in bytes. Throws quorvane::Error naming the path when the file cannot be written.
std::size_t write_result_file(ResultKind kind, std::size_t target_bytes,
                              const std::filesystem::path& path);

}  // namespace quorvane::bench
