// The stores of module results: pre-chunk rows, visual chunks, scene labels, face and voice
// vectors.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/chunk/types.hpp"
#include "core/db/point_ids.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/processor/asr.hpp"
#include "core/processor/asrx.hpp"
#include "core/processor/cut.hpp"
#include "core/processor/face.hpp"
#include "core/processor/ocr.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/scene_classification.hpp"
#include "core/processor/visual_chunk.hpp"
#include "core/processor/yolo.hpp"
#include "core/time.hpp"
#include "worker/processor.hpp"

namespace quorvane::worker {

namespace db = core::db;
namespace pr = core::processor;
using nlohmann::json;

namespace {

// Used twice: as the vector size passed to ensure_collection and as the length an embedding must
// have to become a point. A vector of any other length is skipped without a log line, so a model
// with another output size needs this number changed, or nothing of it is stored. The same holds
// for kVoiceDimensions.
constexpr std::uint64_t kFaceDimensions = 512;
constexpr std::uint64_t kVoiceDimensions = 192;

db::VideoRecord require_video(const db::PostgresDb& store, const std::string& file_uuid) {
    auto video = store.get_video_by_uuid(file_uuid);
    // Thrown before the caller builds or replaces a row, so an unknown video leaves the earlier
    // pre-chunks as they were. The stores that go through store_frame_rows do not make this check
    // themselves.
    if (!video) throw Error("Video not found for uuid: " + file_uuid);
    return *video;
}

// Seconds to a frame at the video's rate (30 when it is not a positive finite number).
std::int64_t frame_at(double seconds, double fps) {
    return core::FrameTime::from_seconds(seconds, fps).frames();
}

std::string lower_case(const std::string& text) {
    std::string out;
    // The root locale keeps the mapping the same on every host: "I" becomes "i" even where the
    // process runs under a Turkish locale. toUTF8String appends to its argument, which is why out
    // starts empty.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// JSON of a module record for a pre-chunk's data (the store keeps it as jsonb).
template <typename T>
json value_of(const T& v) {
    // Goes through text: whatever JSON type to_value returns is dumped and parsed again as the
    // plain json a row takes. That is one dump and one parse per call, so once per frame in
    // store_frame_rows.
    return json::parse(core::json::to_value(v).dump());
}

db::PreChunkRow time_row(std::int64_t index, std::int64_t start_frame, std::int64_t end_frame,
                         double start_time, double end_time, json data) {
    // The values are matched to PreChunkRow by position. Index, start_frame and end_frame are all
    // integers, so swapping two of them would still compile.
    return {"time", index, start_frame, end_frame, start_time, end_time, std::move(data)};
}

// A row for a single instant: the frame number serves as index, start and end, and there is no end
// time. Frame 120 at 4.0 s gives {"frame", 120, 120, 120, 4.0, none, data}. Two entries with the
// same frame number would therefore get the same index.
db::PreChunkRow frame_row(std::uint64_t frame, double timestamp, json data) {
    const auto n = static_cast<std::int64_t>(frame);
    return {"frame", n, n, n, timestamp, std::nullopt, std::move(data)};
}

// Used both as the data of a scene pre-chunk and as the metadata patch of a scene chunk, so a key
// added here appears in both places. A missing scene_type_zh is written as null instead of being
// left out; in the patch that null replaces a label from an earlier run.
json scene_labels(const pr::SceneSegment& s) {
    json labels = json::object();
    labels["scene_type"] = s.scene_type;
    labels["scene_type_zh"] = s.scene_type_zh ? json(*s.scene_type_zh) : json(nullptr);
    labels["confidence"] = value_of(s.confidence);
    labels["top_5"] = value_of(s.top_5);
    return labels;
}

// The C++ literal turns \\_ into \_, which LIKE reads as a plain underscore: "scene_3" matches,
// "scenes3" does not. An unescaped _ would match any single character.
constexpr const char* kSceneChunks =
    "SELECT chunk_id, start_time, end_time FROM {} WHERE file_uuid = $1 AND chunk_type = 'cut' "
    "AND chunk_id LIKE 'scene\\_%' ORDER BY start_time, chunk_id";
// The doubled braces are fmt's escape for a literal '{}'. COALESCE is needed because NULL || patch
// is NULL, which would lose the labels of a chunk without metadata. The merge works on top-level
// keys: {"a": 1, "confidence": 0.4} patched with confidence 0.9 keeps "a" and replaces only the
// confidence.
constexpr const char* kPatchChunkMetadata =
    "UPDATE {} SET metadata = COALESCE(metadata, '{{}}'::jsonb) || $1::jsonb "
    "WHERE file_uuid = $2 AND chunk_id = $3";

// Gives each scene chunk of the video the labels of the segment that overlaps it most.
void label_scene_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                        const pr::SceneClassificationResult& result) {
    if (result.scenes.empty()) return;
    pqxx::result chunks;
    // Labelling is best effort. A failed read is logged and not thrown, so store_scene_chunks,
    // which has already replaced its pre-chunks by now, still finishes, and the chunks keep the
    // metadata they had.
    try {
        chunks = db::exec(store.pool(), fmt::format(kSceneChunks, store.table("chunk")),
                          db::Params().add(file_uuid));
    } catch (const std::exception& e) {
        spdlog::error("Failed to read scene chunks for {}: {}", file_uuid, e.what());
        return;
    }
    const std::string patch = fmt::format(kPatchChunkMetadata, store.table("chunk"));
    for (const auto& chunk : chunks) {
        const auto start = db::row::opt_float64(chunk, "start_time");
        const auto end = db::row::opt_float64(chunk, "end_time");
        if (!start || !end) continue;
        const pr::SceneSegment* best = nullptr;
        // Starting at zero with a strict comparison means a segment that only touches the chunk
        // (overlap 0) or lies apart from it (negative) is never chosen, and a tie goes to the
        // earlier segment. For a chunk of 10 to 20 s, segments 5–12, 12–18 and 18–30 overlap by 2,
        // 6 and 2 s, so the second one wins.
        double best_overlap = 0.0;
        for (const auto& segment : result.scenes) {
            const double overlap = std::min(*end, segment.end_time) - std::max(*start, segment.start_time);
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best = &segment;
            }
        }
        // No segment overlaps this chunk, so its metadata is left untouched, including labels from
        // an earlier run.
        if (!best) continue;
        const std::string chunk_id = db::row::text(chunk, "chunk_id");
        // Each chunk is patched by a statement of its own with its own handler, so one failure
        // costs that chunk's labels and the loop goes on.
        try {
            db::exec(store.pool(), patch, db::Params().add_json(scene_labels(*best)).add(file_uuid).add(chunk_id));
        } catch (const std::exception& e) {
            spdlog::error("Failed to label scene chunk {} of {}: {}", chunk_id, file_uuid, e.what());
        }
    }
}

// Upserts the points (in batches, a refused batch point by point), logs each point refused with
// its `ids` entry, and returns how many were stored.
template <typename Id>
std::size_t upsert_logging_refusals(const db::QdrantDb& qdrant, const std::string& collection,
                                    const std::vector<db::QdrantPoint>& points, std::string_view what,
                                    const std::vector<Id>& ids) {
    std::size_t stored = 0;
    // The result is read as parallel to points: entry i is empty when point i was stored and
    // otherwise holds the reason. ids must be parallel too, since ids[i] names the refused point;
    // a caller that skips an item has to skip it in both lists.
    const auto errors = qdrant.upsert_points_each(collection, points);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (!errors[i]) {
            ++stored;
        } else {
            spdlog::error("Failed to upsert {} vector {}: {}", what, ids[i], *errors[i]);
        }
    }
    return stored;
}

}  // namespace

// Each segment becomes a "time" row whose index is its position in the result. Its seconds are
// turned into frames at the video's rate: at 30 frames a second, 2.0 to 3.5 s becomes frames 60 to
// 105.
void ProcessorPool::store_asr_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                     const pr::AsrResult& result) {
    const db::VideoRecord video = require_video(store, file_uuid);
    std::vector<db::PreChunkRow> rows;
    rows.reserve(result.segments.size());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& s = result.segments[i];
        json data = json::object();
        data["text"] = s.text;
        // The lowered copy stands beside the text, which keeps its original case.
        data["text_normalized"] = lower_case(s.text);
        data["language"] = result.language ? json(*result.language) : json(nullptr);
        data["language_probability"] = result.language_probability ? json(*result.language_probability) : json(nullptr);
        rows.push_back(time_row(static_cast<std::int64_t>(i), frame_at(s.start, video.fps),
                                frame_at(s.end, video.fps), s.start, s.end, std::move(data)));
    }
    // Reached for an empty result as well, with no rows. The log line follows the call, so it
    // appears only when the replacement did not throw.
    store.replace_pre_chunks_batch(file_uuid, "asr", rows);
    spdlog::info("Stored {} ASR pre-chunks for video {}", rows.size(), file_uuid);
}

void ProcessorPool::store_cut_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                     const pr::CutResult& result) {
    // Called only for its exception. The record is not needed, because the cut result brings its
    // own frame numbers and nothing has to be converted from seconds.
    require_video(store, file_uuid);
    std::vector<db::PreChunkRow> rows;
    rows.reserve(result.scenes.size());
    for (std::size_t i = 0; i < result.scenes.size(); ++i) {
        const auto& s = result.scenes[i];
        rows.push_back(time_row(static_cast<std::int64_t>(i), static_cast<std::int64_t>(s.start_frame),
                                static_cast<std::int64_t>(s.end_frame), s.start_time, s.end_time,
                                json{{"scene_number", s.scene_number}}));
    }
    store.replace_pre_chunks_batch(file_uuid, "cut", rows);
    spdlog::info("Stored {} CUT pre-chunks for video {}", rows.size(), file_uuid);
}

void ProcessorPool::store_scene_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                       const pr::SceneClassificationResult& result) {
    const db::VideoRecord video = require_video(store, file_uuid);
    std::vector<db::PreChunkRow> rows;
    rows.reserve(result.scenes.size());
    for (std::size_t i = 0; i < result.scenes.size(); ++i) {
        const auto& s = result.scenes[i];
        rows.push_back(time_row(static_cast<std::int64_t>(i), frame_at(s.start_time, video.fps),
                                frame_at(s.end_time, video.fps), s.start_time, s.end_time, scene_labels(s)));
    }
    store.replace_pre_chunks_batch(file_uuid, "scene", rows);
    // Comes after the pre-chunks are replaced: if that throws, no chunk metadata has been changed.
    // A failure in the labelling itself does not undo the rows.
    label_scene_chunks(store, file_uuid, result);
    spdlog::info("Stored {} Scene pre-chunks for video {}", rows.size(), file_uuid);
}

// The four frame-row stores differ only in their label, kind and the frame member they keep
// under `key`: one row per frame, {key: the list, "timestamp"}, replacing the video's earlier rows.
template <typename Frames, typename Member>
void store_frame_rows(const db::PostgresDb& store, const std::string& file_uuid, const char* label,
                      const char* kind, const Frames& frames, const char* key, Member member) {
    spdlog::info("Storing {} {} pre-chunks for video {}", frames.size(), label, file_uuid);
    std::vector<db::PreChunkRow> rows;
    rows.reserve(frames.size());
    for (const auto& f : frames) {
        // member is a pointer to the list inside the frame type, which lets one body serve four
        // unrelated types. The timestamp is written twice, as the row's start time and inside its
        // data.
        rows.push_back(frame_row(f.frame, f.timestamp, json{{key, value_of(f.*member)}, {"timestamp", f.timestamp}}));
    }
    store.replace_pre_chunks_batch(file_uuid, kind, rows);
}

void ProcessorPool::store_ocr_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                     const pr::OcrResult& result) {
    store_frame_rows(store, file_uuid, "OCR", "ocr", result.frames, "texts", &pr::OcrFrame::texts);
}

// Writes rows to PostgreSQL only; the embeddings of the same result type are handled by
// store_face_embeddings_to_qdrant.
void ProcessorPool::store_face_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                      const pr::FaceResult& result) {
    store_frame_rows(store, file_uuid, "Face", "face", result.frames, "faces", &pr::FaceFrame::faces);
}

void ProcessorPool::store_pose_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                      const pr::PoseResult& result) {
    store_frame_rows(store, file_uuid, "Pose", "pose", result.frames, "persons", &pr::PoseFrame::persons);
}

void ProcessorPool::store_yolo_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                      const pr::YoloResult& result) {
    store_frame_rows(store, file_uuid, "YOLO", "yolo", result.frames, "objects", &pr::YoloFrame::objects);
}

void ProcessorPool::store_asrx_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                      const pr::AsrxResult& result) {
    spdlog::info("Storing {} ASRX pre-chunks for video {}", result.segments.size(), file_uuid);
    const db::VideoRecord video = require_video(store, file_uuid);
    std::vector<db::PreChunkRow> rows;
    rows.reserve(result.segments.size());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& s = result.segments[i];
        json data = json::object();
        data["text"] = s.text;
        data["speaker_id"] = s.speaker_id ? json(*s.speaker_id) : json(nullptr);
        data["timestamp"] = s.start_time;
        // Built by hand because neither helper fits: the row is of type "frame" but its index is
        // the segment's position, and it covers a span with an end time. frame_row would put one
        // frame number in all three places and drop the end.
        rows.push_back({"frame", static_cast<std::int64_t>(i), frame_at(s.start_time, video.fps),
                        frame_at(s.end_time, video.fps), s.start_time, s.end_time, std::move(data)});
    }
    store.replace_pre_chunks_batch(file_uuid, "asrx", rows);
}

void ProcessorPool::store_visual_chunk_chunks(const db::PostgresDb& store, const std::string& file_uuid,
                                              std::int32_t file_id, const pr::VisualChunkResult& result) {
    // The job's video owns the chunks, whatever video the result file names.
    std::vector<core::chunk::Chunk> chunks = result.chunks;
    for (auto& chunk : chunks) {
        // store_chunk in the fallback below receives nothing but the chunk, so the video has to be
        // set in the chunk itself.
        chunk.uuid = file_uuid;
        chunk.file_id = file_id;
    }
    // Together first; when that fails for another reason than the video being gone, one by
    // one, so that the failure names its chunk.
    try {
        // With no chunks the store is not called, nothing is logged and the function returns
        // normally.
        if (!chunks.empty()) store.store_chunks(file_uuid, chunks);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            spdlog::info("Stored VisualChunk chunk {} for video {}", i, file_uuid);
        }
        return;
    } catch (const std::exception& e) {
        // A missing video would fail each chunk in the same way, so it goes straight to the
        // caller. Any other error is dropped here without a log line, and the loop below tries
        // each chunk again; if all of them are stored this time, the function succeeds.
        if (db::is_video_not_registered(e)) throw;
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const core::chunk::Chunk& chunk = chunks[i];
        // A chunk that cannot be stored fails the store; a retry upserts every chunk again.
        try {
            store.store_chunk(chunk);
            spdlog::info("Stored VisualChunk chunk {} for video {}", i, file_uuid);
        } catch (const Error& e) {
            if (db::is_video_not_registered(e)) throw;  // no later chunk can be stored either
            spdlog::error("Failed to store VisualChunk chunk {}: {}", i, e.what());
            // Leaves the loop at the first chunk that fails, so the chunks after it are not tried
            // in this run.
            e.rethrow_with_context(fmt::format("Failed to store VisualChunk chunk {}", i));
        } catch (const std::exception& e) {
            spdlog::error("Failed to store VisualChunk chunk {}: {}", i, e.what());
            // An exception of another type is turned into an Error, so the caller gets the chunk's
            // position here too. Only the text of the cause survives, not its type.
            throw Error(e.what()).with_context(fmt::format("Failed to store VisualChunk chunk {}", i));
        }
    }
}

void ProcessorPool::store_face_embeddings_to_qdrant(const db::QdrantDb& qdrant, const std::string& file_uuid,
                                                    const pr::FaceResult& result) {
    const std::string collection = db::face_collection_name();
    try {
        // Without the collection no point can be written, so the function gives up here with a log
        // line and no exception; the caller cannot tell this from success. An exception from the
        // upsert further down is not caught and does reach the caller.
        qdrant.ensure_collection(collection, kFaceDimensions);
    } catch (const std::exception& e) {
        spdlog::error("Failed to ensure Qdrant face collection: {}", e.what());
        return;
    }
    // Written together, in this order; a bad point costs only itself (QdrantDb::upsert_points_each).
    std::vector<db::QdrantPoint> points;
    // Grows in step with points and gives each refused point its frame number in the log.
    std::vector<std::uint64_t> frames;
    for (const auto& frame : result.frames) {
        for (std::size_t i = 0; i < frame.faces.size(); ++i) {
            const auto& face = frame.faces[i];
            // Faces without an embedding, or with one of the wrong length, are passed over before
            // either list grows, which keeps points and frames aligned.
            if (!face.embedding || face.embedding->size() != kFaceDimensions) continue;
            nlohmann::ordered_json payload = nlohmann::ordered_json::object();
            payload["file_uuid"] = file_uuid;
            payload["face_id"] = face.face_id ? nlohmann::ordered_json(*face.face_id) : nlohmann::ordered_json(nullptr);
            payload["frame"] = frame.frame;
            payload["timestamp"] = frame.timestamp;
            payload["x"] = face.x;
            payload["y"] = face.y;
            payload["width"] = face.width;
            payload["height"] = face.height;
            payload["confidence"] = core::json::to_value(face.confidence);
            // The id is made from the video, the frame and the face's place in that frame. i
            // counts skipped faces too: if the second of three faces has no vector, the others
            // still use places 0 and 2.
            points.push_back({db::face_point_id(file_uuid, static_cast<std::int64_t>(frame.frame), i), *face.embedding,
                              std::move(payload)});
            frames.push_back(frame.frame);
        }
    }
    const std::size_t stored = upsert_logging_refusals(qdrant, collection, points, "face", frames);
    if (stored > 0) spdlog::info("Stored {} face embeddings to Qdrant for {}", stored, file_uuid);
}

void ProcessorPool::store_voice_embeddings_to_qdrant(const db::QdrantDb& qdrant, const std::string& file_uuid,
                                                     const pr::AsrxResult& result) {
    const std::string collection = db::voice_collection_name();
    try {
        // Runs before the check for embeddings, so the collection is ensured even for a result
        // that has none.
        qdrant.ensure_collection(collection, kVoiceDimensions);
    } catch (const std::exception& e) {
        spdlog::error("Failed to ensure Qdrant voice collection: {}", e.what());
        return;
    }
    if (!result.embeddings) return;
    const auto& embeddings = *result.embeddings;
    std::vector<db::QdrantPoint> points;
    std::vector<std::size_t> positions;
    // Segment i belongs to embedding i, and the loop ends with the shorter list: five segments and
    // three embeddings give at most three points.
    for (std::size_t i = 0; i < result.segments.size() && i < embeddings.size(); ++i) {
        if (embeddings[i].size() != kVoiceDimensions) continue;
        const auto& s = result.segments[i];
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["file_uuid"] = file_uuid;
        payload["speaker_id"] = s.speaker_id ? nlohmann::ordered_json(*s.speaker_id) : nlohmann::ordered_json(nullptr);
        // The same position store_asrx_chunks uses as its row index, so a vector can be matched to
        // its pre-chunk. Skipped embeddings do not shift it.
        payload["segment_index"] = i;
        // These are the segment's own frame numbers, whereas store_asrx_chunks works its frames
        // out from the seconds and the video's rate.
        payload["start_frame"] = s.start_frame;
        payload["end_frame"] = s.end_frame;
        payload["start_time"] = s.start_time;
        payload["end_time"] = s.end_time;
        points.push_back({db::voice_point_id(file_uuid, i), embeddings[i], std::move(payload)});
        positions.push_back(i);
    }
    const std::size_t stored = upsert_logging_refusals(qdrant, collection, points, "voice", positions);
    if (stored > 0) spdlog::info("Stored {} voice embeddings to Qdrant for {}", stored, file_uuid);
}

}  // namespace quorvane::worker
