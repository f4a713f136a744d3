#include "core/processor/scene_classification.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/process/child.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::processor {

namespace {

// Result text that is not UTF-8 counts as unreadable, not as malformed.
std::string read_utf8_output(const std::string& path, std::string_view read_context) {
    std::string text = read_module_output(path, read_context);
    if (!text::is_valid_utf8(text)) {
        throw Error("stream did not contain valid UTF-8").with_context(std::string(read_context));
    }
    return text;
}

}  // namespace

std::filesystem::path scene_model_path(const std::filesystem::path& project_root) {
    return project_root / "models" / "resnet18_places365.mlpackage";
}

SceneClassificationResult process_scene_classification(const std::string& video_path,
                                                       const std::string& output_path,
                                                       const std::optional<std::string>& file_uuid,
                                                       const AdapterOptions& options) {
    PythonExecutor executor = make_executor(options);
    auto script = executor.script_path("scene_classifier.py");
    spdlog::info("[SCENE] Starting scene classification: {}", video_path);
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        spdlog::warn("[SCENE] Script not found, returning empty result");
        return SceneClassificationResult::default_result();
    }

    std::vector<std::string> args{process::path_argument(video_path),
                                  process::path_argument(output_path)};
    const auto model = scene_model_path(options.project_root.value_or(PythonExecutor::default_project_root()));
    if (std::filesystem::exists(model, ec)) {
        args.emplace_back("--model");
        args.push_back(model.string());
    }
    try {
        executor.run({.script = script.filename().string(),
                      .args = std::move(args),
                      .file_uuid = file_uuid,
                      .label = "SCENE",
                      .timeout = std::chrono::seconds(7200),
                      .time_limit = options.time_limit,
                      .output_path = std::filesystem::path(output_path),
                      .kill_switch = options.kill_switch,
                      .env = options.env,
                      .on_start = options.on_start});
    } catch (const Error& e) {
        e.rethrow_with_context(fmt::format("Failed to run {}", debug_quoted(script.string())));
    }

    const std::string text = read_utf8_output(output_path, "Failed to read scene classification output");
    auto result = parse_module_output<SceneClassificationResult>(
        text, "Failed to parse scene classification output");
    spdlog::info("[SCENE] Result: {} scenes detected", result.scenes.size());
    return result;
}

SceneClassificationResult load_scene_from_file(const std::filesystem::path& path) {
    const std::string text = read_utf8_output(path.string(), "Failed to read scene JSON file");
    auto result = parse_module_output<SceneClassificationResult>(text, "Failed to parse scene JSON");
    spdlog::info("[SCENE] Loaded {} scenes from {}", result.scenes.size(), path.string());
    return result;
}

}  // namespace quorvane::core::processor
