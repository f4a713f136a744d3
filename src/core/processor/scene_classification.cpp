#include "core/processor/scene_classification.hpp"

#include <string>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::processor {

std::filesystem::path scene_model_path() {
    return std::filesystem::path(QUORVANE_PROJECT_ROOT) / "models" / "resnet18_places365.mlpackage";
}

SceneClassificationResult load_scene_from_file(const std::filesystem::path& path) {
    const std::string text = with_context("Failed to read scene JSON file", [&] {
        std::string t = json::read_file_text(path);
        if (!text::is_valid_utf8(t)) throw Error("stream did not contain valid UTF-8");
        return t;
    });
    auto result = with_context("Failed to parse scene JSON",
                               [&] { return json::from_string<SceneClassificationResult>(text); });
    spdlog::info("[SCENE] Loaded {} scenes from {}", result.scenes.size(), path.string());
    return result;
}

}  // namespace quorvane::core::processor
