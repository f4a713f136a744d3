/*
 * Has a script recognise text in a video, then reads and parses its result file; a run, read or
 * parse failure reaches the caller as an exception.
 */
#include "core/processor/ocr.hpp"

#include <spdlog/spdlog.h>

namespace quorvane::core::processor {

OcrResult process_ocr(const std::string& video_path, const std::string& output_path,
                      const std::optional<std::string>& file_uuid, const AdapterOptions& options) {
    // Built before the script test, so a missing interpreter throws, while a missing script alone
    // gives the empty result.
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("ocr_processor.py");
    spdlog::info("[OCR] Starting text recognition: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[OCR] Script not found, returning empty result");
        // Nothing is written to output_path here, so callers cannot count on a file there.
        return OcrResult{};
    }
    run_module_script(executor, script, video_path, output_path, file_uuid, "OCR",
                      std::chrono::seconds(7200), options);
    const std::string text = read_module_output(output_path, "Failed to read OCR output");
    auto result = parse_module_output<OcrResult>(text, "Failed to parse OCR output");
    spdlog::info("[OCR] Result: {} frames", result.frames.size());
    return result;
}

}  // namespace quorvane::core::processor
