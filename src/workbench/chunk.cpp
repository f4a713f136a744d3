#include "workbench/chunk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/chunk/splitter.hpp"
#include "core/chunk/types.hpp"
#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/yolo.hpp"
#include "core/storage/output_dir.hpp"
#include "core/time.hpp"

namespace quorvane::workbench {

namespace {

namespace processor = core::processor;
using core::chunk::Chunk;
using core::chunk::ChunkRule;
using core::chunk::ChunkType;
using nlohmann::json;

constexpr double kWindowSeconds = 10.0;

struct Window {
    double start = 0.0;
    double end = 0.0;
};

void line(std::ostream& out, std::string_view text) { out << text << '\n'; }

// A required result: a file that cannot be read ends the command with `missing` over the read
// error; a file that does not parse ends it with the parse error itself.
template <typename Result>
Result read_required(const std::filesystem::path& path, const std::string& missing) {
    const std::string text = with_context(missing, [&] { return core::json::read_file_text(path); });
    return core::json::from_string<Result>(text);
}

// An optional result: nullopt after a warning line when the file cannot be read or parsed.
template <typename Result>
std::optional<Result> read_optional(const std::filesystem::path& path, std::string_view label,
                                    std::ostream& out) {
    std::string text;
    try {
        text = core::json::read_file_text(path);
    } catch (const std::exception&) {
        line(out, fmt::format("Warning: {0} file not found. Skipping {0}.", label));
        return std::nullopt;
    }
    try {
        return core::json::from_string<Result>(text);
    } catch (const std::exception& e) {
        line(out, fmt::format("Warning: Failed to parse {0} JSON: {1}. Skipping {0}.", label, e.what()));
        return std::nullopt;
    }
}

// [t, min(t + 10, duration)] from t = 0 while t < duration; none for a duration that is not a
// finite number (an endless one would never end), the same windows as ChunkSplitter's.
std::vector<Window> time_windows(double duration) {
    std::vector<Window> windows;
    if (!std::isfinite(duration)) return windows;
    double t = 0.0;
    while (t < duration) {
        const double end = std::min(t + kWindowSeconds, duration);
        windows.push_back({t, end});
        t = end;
    }
    return windows;
}

std::int64_t to_frame_number(std::uint64_t frame) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(frame, kMax));
}

// The frames of one visual result by frame number, each as the JSON array of its items; a
// later frame with the same number replaces an earlier one.
template <typename Frame, typename Items>
std::map<std::int64_t, json> index_frames(const std::vector<Frame>& frames, Items Frame::*items) {
    std::map<std::int64_t, json> index;
    for (const auto& frame : frames) {
        index[to_frame_number(frame.frame)] = json(core::json::to_value(frame.*items));
    }
    return index;
}

std::optional<json> at(const std::map<std::int64_t, json>& index, std::int64_t frame) {
    auto it = index.find(frame);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

// The speaker of the first diarisation segment that overlaps [start, end] (touching counts);
// none when that segment has no speaker or nothing overlaps. Later segments are not tried.
std::optional<std::string> first_overlapping_speaker(const processor::AsrSegment& segment,
                                                     const std::vector<processor::AsrxSegment>& speakers) {
    for (const auto& s : speakers) {
        if (s.start_time <= segment.end && s.end_time >= segment.start) return s.speaker_id;
    }
    return std::nullopt;
}

}  // namespace

void chunk_command(const std::string& uuid, std::ostream& out,
                   const core::storage::OutputDir& output_dir, const StoreOpener& open_store) {
    line(out, fmt::format("Chunking: {}", uuid));
    out.flush();
    auto store = open_store();
    const auto video = store->get_video_by_uuid(uuid);
    if (!video) throw Error(fmt::format("Video not found: {}", uuid));

    // ---- the result files ----
    const auto asr_path = output_dir.get_output_path(uuid, "asr.json");
    const auto asr = read_required<processor::AsrResult>(asr_path, "ASR file not found. Run 'process' first.");
    line(out, fmt::format("Loaded ASR: {} segments", asr.segments.size()));
    const auto cut_path = output_dir.get_output_path(uuid, "cut.json");
    const auto cut = read_required<processor::CutResult>(cut_path, "CUT file not found. Run 'process' first.");
    line(out, fmt::format("Loaded CUT: {} scenes", cut.scenes.size()));

    const auto yolo = read_optional<processor::YoloResult>(output_dir.get_output_path(uuid, "yolo.json"), "YOLO", out);
    if (yolo) line(out, fmt::format("Loaded YOLO: {} frames", yolo->frames.size()));
    const auto ocr = read_optional<processor::OcrResult>(output_dir.get_output_path(uuid, "ocr.json"), "OCR", out);
    if (ocr) line(out, fmt::format("Loaded OCR: {} frames", ocr->frames.size()));
    const auto face = read_optional<processor::FaceResult>(output_dir.get_output_path(uuid, "face.json"), "Face", out);
    if (face) line(out, fmt::format("Loaded Face: {} frames", face->frames.size()));
    const auto pose = read_optional<processor::PoseResult>(output_dir.get_output_path(uuid, "pose.json"), "Pose", out);
    if (pose) line(out, fmt::format("Loaded Pose: {} frames", pose->frames.size()));
    const auto asrx = read_optional<processor::AsrxResult>(output_dir.get_output_path(uuid, "asrx.json"), "ASRX", out);
    if (asrx) line(out, fmt::format("Loaded ASRX: {} segments", asrx->segments.size()));
    const std::vector<processor::AsrxSegment> no_speakers;
    const auto& speakers = asrx ? asrx->segments : no_speakers;

    // The stored rate goes into the rows' fps columns; frame numbers and times use it, or 30
    // when it is not a positive finite number, as FrameTime and the pre-chunk store do.
    const double stored_fps = video->fps;
    const double fps = core::FrameTime::from_frames(0, stored_fps).fps();
    const auto file_id = static_cast<std::int32_t>(video->id);

    // ---- pre-chunks ----
    out << '\n';
    line(out, "Storing pre_chunks...");
    out.flush();
    auto pre_chunk = [&](std::string source_type, std::optional<std::string> source_file,
                         std::string chunk_type, std::int64_t start_frame, std::int64_t end_frame,
                         json raw, std::optional<std::string> text) {
        core::db::PreChunk p;
        p.file_id = video->id;
        p.file_uuid = uuid;
        p.source_type = std::move(source_type);
        p.source_file = std::move(source_file);
        p.chunk_type = std::move(chunk_type);
        p.start_frame = start_frame;
        p.end_frame = end_frame;
        p.fps = stored_fps;
        p.raw_json = std::move(raw);
        p.text_content = std::move(text);
        return store->store_pre_chunk(p);
    };
    std::vector<std::int32_t> asr_ids;
    for (const auto& segment : asr.segments) {
        asr_ids.push_back(pre_chunk("asr", asr_path.string(), "sentence",
                                    core::FrameTime::from_seconds(segment.start, fps).frames(),
                                    core::FrameTime::from_seconds(segment.end, fps).frames(),
                                    json{{"text", segment.text}}, segment.text));
    }
    std::vector<std::int32_t> cut_ids;
    for (const auto& scene : cut.scenes) {
        cut_ids.push_back(pre_chunk("cut", cut_path.string(), "cut", to_frame_number(scene.start_frame),
                                    to_frame_number(scene.end_frame),
                                    json{{"scene_number", scene.scene_number}}, std::nullopt));
    }
    const auto windows = time_windows(video->duration);
    std::vector<std::int32_t> time_ids;
    for (const auto& window : windows) {
        time_ids.push_back(pre_chunk("time", std::nullopt, "time",
                                     core::FrameTime::from_seconds(window.start, fps).frames(),
                                     core::FrameTime::from_seconds(window.end, fps).frames(),
                                     json{{"interval", kWindowSeconds}}, std::nullopt));
    }
    line(out, fmt::format("Stored pre_chunks: {} asr + {} cut + {} time", asr_ids.size(),
                          cut_ids.size(), time_ids.size()));

    // ---- frame rows ----
    out << '\n';
    line(out, "Storing frames...");
    out.flush();
    using YoloFrames = std::vector<processor::YoloFrame>;
    using OcrFrames = std::vector<processor::OcrFrame>;
    using FaceFrames = std::vector<processor::FaceFrame>;
    using PoseFrames = std::vector<processor::PoseFrame>;
    const auto yolo_index = index_frames(yolo ? yolo->frames : YoloFrames{}, &processor::YoloFrame::objects);
    const auto ocr_index = index_frames(ocr ? ocr->frames : OcrFrames{}, &processor::OcrFrame::texts);
    const auto face_index = index_frames(face ? face->frames : FaceFrames{}, &processor::FaceFrame::faces);
    const auto pose_index = index_frames(pose ? pose->frames : PoseFrames{}, &processor::PoseFrame::persons);
    std::set<std::int64_t> frame_numbers;
    for (const auto* index : {&yolo_index, &ocr_index, &face_index, &pose_index}) {
        for (const auto& [number, items] : *index) frame_numbers.insert(number);
    }
    for (const std::int64_t number : frame_numbers) {
        core::db::Frame f;
        f.file_id = video->id;
        f.frame_number = number;
        f.timestamp = static_cast<double>(number) / fps;
        f.fps = stored_fps;
        f.yolo_objects = at(yolo_index, number);
        f.ocr_results = at(ocr_index, number);
        f.face_results = at(face_index, number);
        f.pose_results = at(pose_index, number);
        store->store_frame(f);
    }
    line(out, fmt::format("Stored {} frames", frame_numbers.size()));

    // ---- chunks ----
    out << '\n';
    line(out, "Creating chunks...");
    auto chunk_at = [&](std::string chunk_id, ChunkType type, json content, double start, double end,
                        std::int32_t pre_chunk_id) {
        auto c = Chunk::from_seconds(file_id, uuid, std::move(chunk_id), type, ChunkRule::rule1,
                                     std::move(content), start, end, fps);
        c.fps = stored_fps;
        return std::move(c).with_pre_chunk_ids({pre_chunk_id});
    };
    auto id_at = [](const std::vector<std::int32_t>& ids, std::size_t i) {
        return i < ids.size() ? ids[i] : 0;
    };

    std::vector<Chunk> sentences;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < asr.segments.size(); ++i) {
        const auto& segment = asr.segments[i];
        json content = {{"text", segment.text}};
        const auto speaker = first_overlapping_speaker(segment, speakers);
        if (speaker) content["speaker_id"] = *speaker;
        auto c = chunk_at(std::to_string(i), ChunkType::sentence, std::move(content), segment.start,
                          segment.end, id_at(asr_ids, i))
                     .with_text_content(segment.text);
        if (speaker) {
            ++matched;
            c = std::move(c).with_metadata(json{
                {"language", asr.language ? json(*asr.language) : json(nullptr)},
                {"language_probability",
                 asr.language_probability ? json(*asr.language_probability) : json(nullptr)},
                {"speaker_matched", true}});
        }
        sentences.push_back(std::move(c));
    }
    if (!speakers.empty()) {
        line(out, fmt::format("  ASRX merge: {}/{} sentence chunks matched to speakers", matched,
                              sentences.size()));
    }

    std::vector<Chunk> cuts;
    for (std::size_t i = 0; i < cut.scenes.size(); ++i) {
        const auto& scene = cut.scenes[i];
        cuts.push_back(chunk_at(fmt::format("cut_{}", i), ChunkType::cut,
                                json{{"scene_number", scene.scene_number}}, scene.start_time,
                                scene.end_time, id_at(cut_ids, i)));
    }

    // The splitter decides the number and order of the windows; their spans in seconds are
    // those of the time pre-chunks (the splitter's own frames are at 24 fps).
    const auto split = core::chunk::splitter::ChunkSplitter::create(kWindowSeconds)
                           .split_time_based(uuid, video->duration);
    std::vector<Chunk> times;
    for (std::size_t i = 0; i < split.size() && i < windows.size(); ++i) {
        times.push_back(chunk_at(fmt::format("time_{}", i), ChunkType::time_based,
                                 json{{"interval", kWindowSeconds}}, windows[i].start, windows[i].end,
                                 id_at(time_ids, i)));
    }

    line(out, fmt::format("Storing {} sentence chunks (rule_1)...", sentences.size()));
    out.flush();
    for (const auto& c : sentences) store->store_chunk(c);
    line(out, fmt::format("Storing {} cut chunks (rule_1)...", cuts.size()));
    out.flush();
    for (const auto& c : cuts) store->store_chunk(c);
    line(out, fmt::format("Storing {} time-based chunks (rule_1)...", times.size()));
    out.flush();
    for (const auto& c : times) store->store_chunk(c);

    store->update_storage_status(uuid, "psql_chunk", true);

    out << '\n';
    line(out, "✓ Chunk stage completed!");
    line(out, fmt::format("  - pre_chunks: {} (asr + cut + time)", asr_ids.size() + cut_ids.size() + time_ids.size()));
    line(out, fmt::format("  - frames: {}", frame_numbers.size()));
    line(out, fmt::format("  - chunks: {} (sentence + cut + time_based)",
                          sentences.size() + cuts.size() + times.size()));
    out.flush();
}

void chunk_command(const std::string& uuid, std::ostream& out) {
    chunk_command(uuid, out, core::storage::OutputDir::create());
}

}  // namespace quorvane::workbench
