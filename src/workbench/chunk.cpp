/*
 * Turns the result files of one registered video into database rows: pre-chunks, per-frame rows
 * and rule-1 chunks. Control runs from chunk_command at the end of the file, which reads and
 * parses the files before the first write, then stores pre-chunks, stores frames, builds the
 * chunks in memory, stores them and finally sets the video's status flag. The order matters
 * because each chunk carries the id that the store returned for its pre-chunk, matched by position
 * in the list of segments, scenes or windows. ChunkRun passes the shared store, video, report
 * stream and frame rates through the steps.
 */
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

// Shared by the window spans, the splitter and the "interval" value written into the rows' JSON,
// so the three cannot drift apart.
constexpr double kWindowSeconds = 10.0;

// A span in seconds. Neighbouring windows share a boundary: one ends at 10.0 and the next starts
// at 10.0.
struct Window {
    double start = 0.0;
    double end = 0.0;
};

// Does not flush; callers flush themselves where a slow step follows, so that the heading shows
// before the work starts.
void line(std::ostream& out, std::string_view text) { out << text << '\n'; }

// A required result: a file that cannot be read ends the command with `missing` over the read
// error; a file that does not parse ends it with the parse error itself.
template <typename Result>
Result read_required(const std::filesystem::path& path, const std::string& missing) {
    const std::string text = with_context(missing, [&] { return core::json::read_file_text(path); });
    // Parsed outside with_context, so a damaged file is not reported with the message for a file
    // that is absent.
    return core::json::from_string<Result>(text);
}

// An optional result: nullopt after a warning line when the file cannot be read or parsed.
template <typename Result>
std::optional<Result> read_optional(const std::filesystem::path& path, std::string_view label,
                                    std::ostream& out) {
    std::string text;
    // Reading and parsing have separate try blocks because each gives its own warning. Either way
    // the caller gets nullopt and the run goes on without this module.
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
    // Zero and negative durations need no test of their own: the loop condition fails at once and
    // the list stays empty.
    if (!std::isfinite(duration)) return windows;
    double t = 0.0;
    while (t < duration) {
        // The last window is cut short at the duration: 25 seconds gives [0, 10], [10, 20] and
        // [20, 25], while exactly 20 gives two windows and no empty third one.
        const double end = std::min(t + kWindowSeconds, duration);
        windows.push_back({t, end});
        t = end;
    }
    return windows;
}

// Clamps to the largest signed value before the cast, so a huge unsigned frame number cannot turn
// negative. Numbers beyond that limit all become the same frame number.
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
        // The member pointer picks the item list (objects, texts, faces or persons), which lets
        // one template serve four frame types. Assigning through operator[] is what makes the
        // later duplicate win; emplace would keep the first.
        index[to_frame_number(frame.frame)] = json(core::json::to_value(frame.*items));
    }
    return index;
}

// Nullopt means the module has no entry for this frame. That differs from an entry whose item list
// is empty, which comes back as an empty JSON array.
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
        // Both comparisons include equality. For a sentence from 5.0 to 8.0, a speaker segment
        // from 2.0 to 5.0 already matches because 5.0 >= 5.0, and it wins over a later segment
        // covering 5.0 to 8.0 in full. The result therefore depends on the order of the segments
        // in the file.
        if (s.start_time <= segment.end && s.end_time >= segment.start) return s.speaker_id;
    }
    return std::nullopt;
}

// The result files of one video; asr and cut are required.
struct ResultFiles {
    // The two paths are kept beside the parsed results because the asr and cut pre-chunks record
    // them as their source file.
    std::filesystem::path asr_path;
    processor::AsrResult asr;
    std::filesystem::path cut_path;
    processor::CutResult cut;
    std::optional<processor::YoloResult> yolo;
    std::optional<processor::OcrResult> ocr;
    std::optional<processor::FaceResult> face;
    std::optional<processor::PoseResult> pose;
    std::optional<processor::AsrxResult> asrx;
};

// What every step of one run works on.
struct ChunkRun {
    // The references own nothing: the identifier, stream, store and video record must outlive the
    // run. In chunk_command they do, since the store and the video are locals declared before it.
    const std::string& uuid;
    std::ostream& out;
    core::db::PostgresDb& store;
    const core::db::VideoRecord& video;
    // The stored rate goes into the rows' fps columns; frame numbers and times use `fps`.
    double stored_fps;
    // Positive and finite, as chunk_command takes it from FrameTime, so dividing a frame number by
    // it gives a finite time.
    double fps;
};

// The ids of the stored pre-chunks, in the order of their segments, scenes and windows.
struct PreChunkIds {
    // Position is the link to the chunks: element i belongs to segment, scene or window i.
    // Skipping or reordering an entry while storing would tie later chunks to the wrong pre-chunk.
    std::vector<std::int32_t> asr;
    std::vector<std::int32_t> cut;
    std::vector<std::int32_t> time;
};

// The rule-1 chunks of the three kinds.
struct Rule1Chunks {
    std::vector<Chunk> sentences;
    std::vector<Chunk> cuts;
    std::vector<Chunk> times;
};

// Loads the required files first, so a missing transcript or scene list ends the command before
// the optional files are tried. A "Loaded" line for an optional file appears after a successful
// parse; otherwise read_optional has already printed a warning.
ResultFiles read_result_files(const std::string& uuid, const core::storage::OutputDir& output_dir,
                              std::ostream& out) {
    ResultFiles files;
    files.asr_path = output_dir.get_output_path(uuid, "asr.json");
    files.asr = read_required<processor::AsrResult>(files.asr_path, "ASR file not found. Run 'process' first.");
    line(out, fmt::format("Loaded ASR: {} segments", files.asr.segments.size()));
    files.cut_path = output_dir.get_output_path(uuid, "cut.json");
    files.cut = read_required<processor::CutResult>(files.cut_path, "CUT file not found. Run 'process' first.");
    line(out, fmt::format("Loaded CUT: {} scenes", files.cut.scenes.size()));

    files.yolo = read_optional<processor::YoloResult>(output_dir.get_output_path(uuid, "yolo.json"), "YOLO", out);
    if (files.yolo) line(out, fmt::format("Loaded YOLO: {} frames", files.yolo->frames.size()));
    files.ocr = read_optional<processor::OcrResult>(output_dir.get_output_path(uuid, "ocr.json"), "OCR", out);
    if (files.ocr) line(out, fmt::format("Loaded OCR: {} frames", files.ocr->frames.size()));
    files.face = read_optional<processor::FaceResult>(output_dir.get_output_path(uuid, "face.json"), "Face", out);
    if (files.face) line(out, fmt::format("Loaded Face: {} frames", files.face->frames.size()));
    files.pose = read_optional<processor::PoseResult>(output_dir.get_output_path(uuid, "pose.json"), "Pose", out);
    if (files.pose) line(out, fmt::format("Loaded Pose: {} frames", files.pose->frames.size()));
    files.asrx = read_optional<processor::AsrxResult>(output_dir.get_output_path(uuid, "asrx.json"), "ASRX", out);
    if (files.asrx) line(out, fmt::format("Loaded ASRX: {} segments", files.asrx->segments.size()));
    return files;
}

// Writes one row per segment, scene and window, in that order, and collects the ids the store
// returns. Sentences and windows have their seconds converted to frame numbers at the usable rate,
// while scenes bring their own frame numbers.
PreChunkIds store_pre_chunks(const ChunkRun& run, const ResultFiles& files,
                             const std::vector<Window>& windows) {
    auto& out = run.out;
    out << '\n';
    line(out, "Storing pre_chunks...");
    out.flush();
    // Fills the fields common to the three kinds in one place. The caller passes what differs: a
    // window has no source file, and scenes and windows have no text.
    auto pre_chunk = [&](std::string source_type, std::optional<std::string> source_file,
                         std::string chunk_type, std::int64_t start_frame, std::int64_t end_frame,
                         json raw, std::optional<std::string> text) {
        core::db::PreChunk p;
        p.file_id = run.video.id;
        p.file_uuid = run.uuid;
        p.source_type = std::move(source_type);
        p.source_file = std::move(source_file);
        p.chunk_type = std::move(chunk_type);
        p.start_frame = start_frame;
        p.end_frame = end_frame;
        p.fps = run.stored_fps;
        p.raw_json = std::move(raw);
        p.text_content = std::move(text);
        return run.store.store_pre_chunk(p);
    };
    const double fps = run.fps;
    PreChunkIds ids;
    for (const auto& segment : files.asr.segments) {
        ids.asr.push_back(pre_chunk("asr", files.asr_path.string(), "sentence",
                                    core::FrameTime::from_seconds(segment.start, fps).frames(),
                                    core::FrameTime::from_seconds(segment.end, fps).frames(),
                                    json{{"text", segment.text}}, segment.text));
    }
    for (const auto& scene : files.cut.scenes) {
        // Uses the scene's own frame numbers rather than converting its times. The matching chunk
        // in cut_chunks is built from the scene's start and end times instead, so a change to one
        // does not carry over to the other.
        ids.cut.push_back(pre_chunk("cut", files.cut_path.string(), "cut", to_frame_number(scene.start_frame),
                                    to_frame_number(scene.end_frame),
                                    json{{"scene_number", scene.scene_number}}, std::nullopt));
    }
    for (const auto& window : windows) {
        ids.time.push_back(pre_chunk("time", std::nullopt, "time",
                                     core::FrameTime::from_seconds(window.start, fps).frames(),
                                     core::FrameTime::from_seconds(window.end, fps).frames(),
                                     json{{"interval", kWindowSeconds}}, std::nullopt));
    }
    line(out, fmt::format("Stored pre_chunks: {} asr + {} cut + {} time", ids.asr.size(),
                          ids.cut.size(), ids.time.size()));
    return ids;
}

// One frame row per frame number that a visual module reported on; returns how many.
std::size_t store_frames(const ChunkRun& run, const ResultFiles& files) {
    auto& out = run.out;
    out << '\n';
    line(out, "Storing frames...");
    out.flush();
    const auto& yolo = files.yolo;
    const auto& ocr = files.ocr;
    const auto& face = files.face;
    const auto& pose = files.pose;
    using YoloFrames = std::vector<processor::YoloFrame>;
    using OcrFrames = std::vector<processor::OcrFrame>;
    using FaceFrames = std::vector<processor::FaceFrame>;
    using PoseFrames = std::vector<processor::PoseFrame>;
    // An absent module stands in as an empty list, which gives an empty index. The code below then
    // needs no special case: that module adds no frame numbers, and its lookups return nullopt.
    const auto yolo_index = index_frames(yolo ? yolo->frames : YoloFrames{}, &processor::YoloFrame::objects);
    const auto ocr_index = index_frames(ocr ? ocr->frames : OcrFrames{}, &processor::OcrFrame::texts);
    const auto face_index = index_frames(face ? face->frames : FaceFrames{}, &processor::FaceFrame::faces);
    const auto pose_index = index_frames(pose ? pose->frames : PoseFrames{}, &processor::PoseFrame::persons);
    // The union of the four indexes, sorted and without duplicates. If YOLO reported frames 0 and
    // 30 and OCR frames 30 and 60, three rows result: 0, 30 and 60, with both modules' items on
    // row 30.
    std::set<std::int64_t> frame_numbers;
    for (const auto* index : {&yolo_index, &ocr_index, &face_index, &pose_index}) {
        for (const auto& [number, items] : *index) frame_numbers.insert(number);
    }
    for (const std::int64_t number : frame_numbers) {
        core::db::Frame f;
        f.file_id = run.video.id;
        f.frame_number = number;
        // Derived from the frame number, not read from the module's file: frame 75 at 25 fps is
        // 3.0 seconds. The division uses the usable rate because the stored one may be zero or not
        // finite.
        f.timestamp = static_cast<double>(number) / run.fps;
        f.fps = run.stored_fps;
        f.yolo_objects = at(yolo_index, number);
        f.ocr_results = at(ocr_index, number);
        f.face_results = at(face_index, number);
        f.pose_results = at(pose_index, number);
        run.store.store_frame(f);
    }
    line(out, fmt::format("Stored {} frames", frame_numbers.size()));
    return frame_numbers.size();
}

// A rule-1 chunk over [start, end] seconds, tied to its pre-chunk.
Chunk chunk_at(const ChunkRun& run, std::string chunk_id, ChunkType type, json content,
               double start, double end, std::int32_t pre_chunk_id) {
    // The span is converted with the usable rate here, and the stored rate is put into the fps
    // field afterwards. Passing the stored rate to from_seconds instead would base the frame span
    // on a value that may not be a usable rate.
    auto c = Chunk::from_seconds(static_cast<std::int32_t>(run.video.id), run.uuid, std::move(chunk_id),
                                 type, ChunkRule::rule1, std::move(content), start, end, run.fps);
    c.fps = run.stored_fps;
    return std::move(c).with_pre_chunk_ids({pre_chunk_id});
}

// The pre-chunk id at `i`, or 0 past the end.
std::int32_t id_at(const std::vector<std::int32_t>& ids, std::size_t i) {
    return i < ids.size() ? ids[i] : 0;
}

// Builds one chunk per transcribed segment, with its text both in the content and as text content.
// A speaker match adds the speaker to the content and attaches metadata; without a match the chunk
// has neither.
std::vector<Chunk> sentence_chunks(const ChunkRun& run, const ResultFiles& files,
                                   const std::vector<std::int32_t>& asr_ids) {
    const auto& asr = files.asr;
    const std::vector<processor::AsrxSegment> no_speakers;
    // Both branches are const lvalues of the same type, so this binds to the existing list without
    // copying it. That is why the empty list is a named variable; it must live as long as the
    // reference.
    const auto& speakers = files.asrx ? files.asrx->segments : no_speakers;
    std::vector<Chunk> sentences;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < asr.segments.size(); ++i) {
        const auto& segment = asr.segments[i];
        json content = {{"text", segment.text}};
        const auto speaker = first_overlapping_speaker(segment, speakers);
        if (speaker) content["speaker_id"] = *speaker;
        // The chunk id is the bare zero-based position. Together with the file UUID it is the key
        // for the upsert, so a changed format would add new rows on a second run instead of
        // replacing the old ones.
        auto c = chunk_at(run, std::to_string(i), ChunkType::sentence, std::move(content), segment.start,
                          segment.end, id_at(asr_ids, i))
                     .with_text_content(segment.text);
        if (speaker) {
            ++matched;
            // The language fields are present even when the transcript gives none; they are then
            // JSON null, so readers of matched chunks find the same keys each time.
            c = std::move(c).with_metadata(json{
                {"language", asr.language ? json(*asr.language) : json(nullptr)},
                {"language_probability",
                 asr.language_probability ? json(*asr.language_probability) : json(nullptr)},
                {"speaker_matched", true}});
        }
        sentences.push_back(std::move(c));
    }
    // Without diarisation segments no match was possible, so the line is left out rather than
    // reporting zero matches.
    if (!speakers.empty()) {
        line(run.out, fmt::format("  ASRX merge: {}/{} sentence chunks matched to speakers", matched,
                                  sentences.size()));
    }
    return sentences;
}

std::vector<Chunk> cut_chunks(const ChunkRun& run, const ResultFiles& files,
                              const std::vector<std::int32_t>& cut_ids) {
    std::vector<Chunk> cuts;
    for (std::size_t i = 0; i < files.cut.scenes.size(); ++i) {
        const auto& scene = files.cut.scenes[i];
        // The "cut_" prefix keeps these ids apart from the sentence ids, which are plain numbers.
        // Without it the first cut chunk would have the id "0" and overwrite the first sentence of
        // the same video.
        cuts.push_back(chunk_at(run, fmt::format("cut_{}", i), ChunkType::cut,
                                json{{"scene_number", scene.scene_number}}, scene.start_time,
                                scene.end_time, id_at(cut_ids, i)));
    }
    return cuts;
}

// The splitter decides the number and order of the windows; their spans in seconds are
// those of the time pre-chunks (the splitter's own frames are at 24 fps).
std::vector<Chunk> time_chunks(const ChunkRun& run, const std::vector<Window>& windows,
                               const std::vector<std::int32_t>& time_ids) {
    const auto split = core::chunk::splitter::ChunkSplitter::create(kWindowSeconds)
                           .split_time_based(run.uuid, run.video.duration);
    std::vector<Chunk> times;
    // Stops at the shorter of the two lists, which keeps windows[i] in range should the splitter
    // and time_windows ever disagree on the number of windows.
    for (std::size_t i = 0; i < split.size() && i < windows.size(); ++i) {
        times.push_back(chunk_at(run, fmt::format("time_{}", i), ChunkType::time_based,
                                 json{{"interval", kWindowSeconds}}, windows[i].start, windows[i].end,
                                 id_at(time_ids, i)));
    }
    return times;
}

// Builds the three lists in memory and stores nothing, so an error while building comes before the
// first chunk row is written. The pre-chunks must already be stored, because their ids go into the
// chunks.
Rule1Chunks create_chunks(const ChunkRun& run, const ResultFiles& files, const PreChunkIds& ids,
                          const std::vector<Window>& windows) {
    run.out << '\n';
    line(run.out, "Creating chunks...");
    Rule1Chunks chunks;
    chunks.sentences = sentence_chunks(run, files, ids.asr);
    chunks.cuts = cut_chunks(run, files, ids.cut);
    chunks.times = time_chunks(run, windows, ids.time);
    return chunks;
}

// Upserts the chunks one by one, kind by kind. Each heading is flushed before its loop, so the
// last line shown tells which kind was being stored if a store fails.
void store_chunks(const ChunkRun& run, const Rule1Chunks& chunks) {
    auto& out = run.out;
    line(out, fmt::format("Storing {} sentence chunks (rule_1)...", chunks.sentences.size()));
    out.flush();
    for (const auto& c : chunks.sentences) run.store.store_chunk(c);
    line(out, fmt::format("Storing {} cut chunks (rule_1)...", chunks.cuts.size()));
    out.flush();
    for (const auto& c : chunks.cuts) run.store.store_chunk(c);
    line(out, fmt::format("Storing {} time-based chunks (rule_1)...", chunks.times.size()));
    out.flush();
    for (const auto& c : chunks.times) run.store.store_chunk(c);
}

// The chunk total equals the pre-chunk total when the splitter yields at least as many windows as
// time_windows: 12 segments, 4 scenes and 3 windows give 19 of each.
void print_summary(std::ostream& out, const PreChunkIds& ids, std::size_t frames,
                   const Rule1Chunks& chunks) {
    out << '\n';
    line(out, "✓ Chunk stage completed!");
    line(out, fmt::format("  - pre_chunks: {} (asr + cut + time)", ids.asr.size() + ids.cut.size() + ids.time.size()));
    line(out, fmt::format("  - frames: {}", frames));
    line(out, fmt::format("  - chunks: {} (sentence + cut + time_based)",
                          chunks.sentences.size() + chunks.cuts.size() + chunks.times.size()));
    out.flush();
}

}  // namespace

void chunk_command(const std::string& uuid, std::ostream& out,
                   const core::storage::OutputDir& output_dir, const StoreOpener& open_store) {
    line(out, fmt::format("Chunking: {}", uuid));
    out.flush();
    auto store = open_store();
    const auto video = store->get_video_by_uuid(uuid);
    if (!video) throw Error(fmt::format("Video not found: {}", uuid));

    // Comes before any store call, so a missing or unparsable required file leaves the database as
    // it was.
    const auto files = read_result_files(uuid, output_dir, out);
    // Frame numbers and times use the stored rate, or 30 when it is not a positive finite
    // number, as FrameTime and the pre-chunk store do.
    const ChunkRun run{uuid, out, *store, *video, video->fps,
                       core::FrameTime::from_frames(0, video->fps).fps()};
    const auto windows = time_windows(video->duration);
    // Must run before create_chunks, which needs the returned ids. The same window list goes to
    // both calls, so window i and its id stay paired.
    const auto ids = store_pre_chunks(run, files, windows);
    const std::size_t frames = store_frames(run, files);
    const auto chunks = create_chunks(run, files, ids, windows);
    store_chunks(run, chunks);
    // Set last, after the final chunk is stored. An exception in an earlier step skips it, so a
    // partial run does not mark the stage as done.
    store->update_storage_status(uuid, "psql_chunk", true);
    print_summary(out, ids, frames, chunks);
}

// The output directory is resolved before the longer overload starts, so an error from that comes
// before the first report line. The store opener is that overload's default.
void chunk_command(const std::string& uuid, std::ostream& out) {
    chunk_command(uuid, out, core::storage::OutputDir::create());
}

}  // namespace quorvane::workbench
