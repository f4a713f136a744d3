/*
 * Writes a text digest of a video, one block per scene. The command picks the scenes from the
 * stored chunks and, for each, reads the chunks and frames of a slightly wider time window.
 * scene_digest turns those into sections, using helpers that pull object classes, on-screen texts
 * and face counts out of the frames' JSON and pass over entries of an unexpected shape. Output
 * goes out scene by scene, so a read that fails midway leaves the earlier scenes printed.
 */
#include "workbench/story.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "core/error.hpp"

namespace quorvane::workbench {

namespace {

constexpr double kWindowMargin = 5.0;  // seconds on each side of a scene
constexpr std::size_t kMaxObjectClasses = 10;
constexpr std::size_t kMaxScreenTexts = 10;
// Measured in UTF-8 bytes: "ab" is dropped, while a single common Chinese character, three bytes
// long, is kept.
constexpr std::size_t kMinScreenTextBytes = 3;

using core::chunk::Chunk;
using core::chunk::ChunkType;

// Every detection counts, so a class seen twice in one frame counts twice.
std::map<std::string, std::uint32_t> tally_objects(const std::vector<core::db::Frame>& frames) {
    std::map<std::string, std::uint32_t> tally;
    for (const auto& frame : frames) {
        if (!frame.yolo_objects || !frame.yolo_objects->is_array()) continue;
        for (const auto& detection : *frame.yolo_objects) {
            if (!detection.is_object()) continue;
            auto name = detection.find("class_name");
            if (name != detection.end() && name->is_string()) ++tally[name->get<std::string>()];
        }
    }
    return tally;
}

// Keeps frame order and repeats, so a caption found in three frames yields three entries and can
// fill several of the ten places printed.
std::vector<std::string> screen_texts(const std::vector<core::db::Frame>& frames) {
    std::vector<std::string> texts;
    for (const auto& frame : frames) {
        if (!frame.ocr_results || !frame.ocr_results->is_array()) continue;
        for (const auto& result : *frame.ocr_results) {
            if (!result.is_object()) continue;
            auto text = result.find("text");
            if (text == result.end() || !text->is_string()) continue;
            auto value = text->get<std::string>();
            if (value.size() >= kMinScreenTextBytes) texts.push_back(std::move(value));
        }
    }
    return texts;
}

// Adds up the array lengths without matching faces between frames: one person detected in four
// frames counts four.
std::size_t face_total(const std::vector<core::db::Frame>& frames) {
    std::size_t total = 0;
    for (const auto& frame : frames) {
        if (frame.face_results && frame.face_results->is_array()) total += frame.face_results->size();
    }
    return total;
}

// Start and end are the scene's own bounds and appear only in the title; chunks and frames come
// from the wider window, so they can lie outside those bounds. A section with no data is left out
// along with its heading.
std::string scene_digest(std::size_t n, double start, double end, const std::vector<Chunk>& chunks,
                         const std::vector<core::db::Frame>& frames) {
    std::string text = fmt::format("Scene {} ({:.1f}s - {:.1f}s)\n\n", n, start, end);

    bool speech = false;
    for (const auto& chunk : chunks) {
        if (chunk.chunk_type != ChunkType::sentence) continue;
        // The heading waits for the first sentence chunk, and appears even if that chunk has no
        // text.
        if (!speech) text += "【Speech】\n";
        speech = true;
        if (chunk.text_content) text += fmt::format("  - {}\n", *chunk.text_content);
    }
    if (speech) text += "\n";

    const auto tally = tally_objects(frames);
    if (!tally.empty()) {
        // Highest count first; equal counts by class name (the map's order), so the list is
        // the same on every run.
        std::vector<std::pair<std::string, std::uint32_t>> ranked(tally.begin(), tally.end());
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        // Cut after sorting, so the classes dropped are never more frequent than those kept.
        if (ranked.size() > kMaxObjectClasses) ranked.resize(kMaxObjectClasses);
        text += "【Objects】\n";
        for (const auto& [name, count] : ranked) text += fmt::format("  - {} ({} frames)\n", name, count);
        text += "\n";
    }

    const auto texts = screen_texts(frames);
    if (!texts.empty()) {
        text += "【Text in video】\n";
        for (std::size_t i = 0; i < texts.size() && i < kMaxScreenTexts; ++i) {
            text += fmt::format("  - {}\n", texts[i]);
        }
        text += "\n";
    }

    if (const auto faces = face_total(frames); faces > 0) {
        text += fmt::format("【Faces】\n  - {} face(s) detected\n\n", faces);
    }
    return text;
}

}  // namespace

void story_command(const std::string& uuid, std::ostream& out, const StoreOpener& open_store) {
    out << "Generating story for: " << uuid << '\n';
    auto store = open_store();
    auto video = store->get_video_by_uuid(uuid);
    if (!video) throw Error(fmt::format("Video not found: {}", uuid));

    const auto chunks = store->get_chunks_by_uuid(uuid);
    // Points into chunks, which is const and outlives the loop below, so the addresses stay valid.
    std::vector<const Chunk*> scenes;
    for (const auto& chunk : chunks) {
        if (chunk.chunk_type == ChunkType::cut) scenes.push_back(&chunk);
    }
    std::string_view label = "cut";
    // Sentence chunks stand in only when there is no cut chunk at all; one without a text is not a
    // scene.
    if (scenes.empty()) {
        label = "sentence";
        for (const auto& chunk : chunks) {
            if (chunk.chunk_type == ChunkType::sentence && chunk.text_content) scenes.push_back(&chunk);
        }
    }
    if (scenes.empty()) {
        out << "No story chunks found. Run 'chunk' command first.\n";
        return;
    }
    out << "Found " << scenes.size() << ' ' << label << " scenes\n";

    for (std::size_t i = 0; i < scenes.size(); ++i) {
        const std::size_t n = i + 1;
        const double start = scenes[i]->start_time().seconds();
        const double end = scenes[i]->end_time().seconds();
        out << fmt::format("\n=== Scene {} ===\n", n) << fmt::format("Time: {:.2f}s - {:.2f}s\n", start, end);
        out.flush();

        // A scene from 2.0 to 6.5 in a 10-second video gets the window 0.0 to 10.0, as -3.0 and
        // 11.5 are clamped. Windows of neighbours overlap: scenes 10 to 20 and 20 to 30 of a
        // longer video read 5 to 25 and 15 to 35, so a sentence at 18 can appear in both digests.
        const double window_start = std::max(start - kWindowMargin, 0.0);
        const double window_end = std::min(end + kWindowMargin, video->duration);
        const auto window_chunks = store->get_chunks_by_time_range(video->id, window_start, window_end);
        const auto frames = store->get_frames_by_time_range(video->id, window_start, window_end);
        out << scene_digest(n, start, end, window_chunks, frames) << '\n';
    }
}

int run_story(const std::string& uuid, std::ostream& out, std::ostream& err,
              const StoreOpener& open_store) {
    return exit_status_of(err, [&] { story_command(uuid, out, open_store); });
}

}  // namespace quorvane::workbench
