#pragma once

// Text recognition: the OCR script's result file (OcrResult and its nested records) and the
// adapter that runs the script and reads the file back.
//
// JSON forms through core/json/record.hpp, read and written with every key in declaration
// order (every key is required):
//     auto result = json::from_string<OcrResult>(text);   // throws json::ReadError
//     std::string pretty = json::to_pretty_string(result);
//     nlohmann::ordered_json v = json::to_value(result);  // confidence widened to f64
//
// The records are plain values (copies share nothing; reading one from several threads is
// safe, changing it is not). The adapter keeps no state: any number of calls may run at once,
// each blocking its calling thread until its script has ended.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"
#include "core/processor/confidence.hpp"

namespace quorvane::core::processor {

// One piece of recognised text with its box; the text is kept exactly as read. A plain value.
struct OcrText {
    std::string text;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Confidence confidence;

    bool operator==(const OcrText&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<OcrText>("OcrText", j::field("text", &OcrText::text),
                                  j::field("x", &OcrText::x), j::field("y", &OcrText::y),
                                  j::field("width", &OcrText::width),
                                  j::field("height", &OcrText::height),
                                  j::field("confidence", &OcrText::confidence));
    }
};

// One analysed frame with its texts in file order. A plain value; a copy owns copies of all
// its texts.
struct OcrFrame {
    std::uint64_t frame = 0;
    double timestamp = 0.0;  // seconds
    std::vector<OcrText> texts;

    bool operator==(const OcrFrame&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<OcrFrame>("OcrFrame", j::field("frame", &OcrFrame::frame),
                                   j::field("timestamp", &OcrFrame::timestamp),
                                   j::field("texts", &OcrFrame::texts));
    }
};

// The OCR result file: the script's frame count and rate (taken as written) and the analysed
// frames in file order. A plain value.
struct OcrResult {
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    std::vector<OcrFrame> frames;

    bool operator==(const OcrResult&) const = default;

    static auto json_record() {
        namespace j = core::json;
        return j::record<OcrResult>("OcrResult", j::field("frame_count", &OcrResult::frame_count),
                                    j::field("fps", &OcrResult::fps),
                                    j::field("frames", &OcrResult::frames));
    }
};

// Runs ocr_processor.py (label OCR, 7200 s) on the video and returns the result file at
// `output_path` as read; the empty result when the script is missing. Throws quorvane::Error:
// the runner's construction error unchanged, "Failed to run {:?}", "Failed to read OCR
// output", "Failed to parse OCR output".
OcrResult process_ocr(const std::string& video_path, const std::string& output_path,
                      const std::optional<std::string>& file_uuid,
                      const AdapterOptions& options = {});

}  // namespace quorvane::core::processor
