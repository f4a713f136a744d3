/*
 * Joins four sets of stored rows in memory to build the sentence chunks of one video.
 * execute_rule1 drives the run: the fetch functions turn rows into plain structs, the find
 * functions match those structs against one speech segment at a time, and the matches become the
 * chunk's metadata. Speakers are matched by seconds but objects and faces by frame numbers, so a
 * speech row needs both pairs of columns. The reads are separate statements that finish before the
 * write transaction opens, and no state is kept between calls.
 */
#include "core/chunk/rule1_ingest.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/chunk/types.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/text/case.hpp"

namespace quorvane::core::chunk::rule1_ingest {

namespace {

namespace row = db::row;
using db::Params;

// {} the pre_chunks table.
constexpr const char* kSelectAsrSegments =
    "SELECT start_frame, end_frame, start_time, end_time, data FROM {} "
    "WHERE file_uuid = $1 AND processor_type = 'asr' ORDER BY start_frame";
// The order matters beyond tidiness: find_best_speaker keeps the first of equally long overlaps,
// so the sort by start_frame decides such ties.
constexpr const char* kSelectAsrxSegments =
    "SELECT start_frame, end_frame, start_time, end_time, data FROM {} "
    "WHERE file_uuid = $1 AND processor_type = 'asrx' ORDER BY start_frame";
// The alias must stay "frame", the name fetch_yolo_frames reads. The sort fixes the order in which
// class names are first seen, and so their order in the chunk metadata.
constexpr const char* kSelectYoloFrames =
    "SELECT coordinate_index AS frame, data FROM {} "
    "WHERE file_uuid = $1 AND processor_type = 'yolo' ORDER BY coordinate_index";
// {} the face_detections table.
constexpr const char* kSelectFaceRows =
    "SELECT frame_number AS frame, face_id, confidence, identity_id FROM {} "
    "WHERE file_uuid = $1 ORDER BY frame_number";

// Column readers that never fail: a NULL, or a value that does not read as the kind, gives the
// default, so one odd row cannot stop the run.
std::int64_t int64_or_zero(const pqxx::row& r, const char* column) {
    try {
        // The column name has to match the SELECT list or its alias: whatever std::exception the
        // reader throws ends as 0, so a mismatch would not surface as an error.
        return row::opt_int64(r, column).value_or(0);
    } catch (const std::exception&) {
        return 0;
    }
}

double float64_or_zero(const pqxx::row& r, const char* column) {
    try {
        return row::opt_float64(r, column).value_or(0.0);
    } catch (const std::exception&) {
        return 0.0;
    }
}

nlohmann::json json_or_null(const pqxx::row& r, const char* column) {
    try {
        // A default-constructed json is null, so an SQL NULL and an unreadable value look the same
        // to the callers. string_member and append_detections both turn a null away.
        return row::opt_json(r, column).value_or(nlohmann::json());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Absence stays distinct from 0 here, unlike in the readers above, so a face without an identity
// is not taken for identity 0.
std::optional<std::int32_t> int32_or_none(const pqxx::row& r, const char* column) {
    try {
        return row::opt_int32(r, column);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// data[key] when data is an object holding a string there.
std::optional<std::string> string_member(const nlohmann::json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    // An empty string counts as found. A row with "speaker_id" set to "" therefore keeps "" as its
    // speaker, and the "speaker" key is not tried.
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Appends the elements of data[key] that have a string "class_name" and a numeric
// "confidence", in array order.
void append_detections(const nlohmann::json& data, const char* key,
                       std::vector<YoloDetection>& out) {
    if (!data.is_object()) return;
    auto list = data.find(key);
    if (list == data.end() || !list->is_array()) return;
    for (const auto& element : *list) {
        // A malformed element is skipped on its own and the rest of the array is still read. An
        // integer confidence such as 1 passes the number check below, while the string "0.9" does
        // not.
        if (!element.is_object()) continue;
        auto name = element.find("class_name");
        auto confidence = element.find("confidence");
        if (name == element.end() || !name->is_string()) continue;
        if (confidence == element.end() || !confidence->is_number()) continue;
        out.push_back({name->get<std::string>(), confidence->get<double>()});
    }
}

// Appends `id` unless `out` holds it already.
void append_unique(std::vector<std::string>& out, const std::string& id) {
    // The linear search keeps first-seen order, which a sorted set would lose; its cost grows with
    // the number of distinct ids already collected.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

// Shared by objects and faces and compared with a strict "greater than", so exactly 0.5 is left
// out. A face whose confidence was NULL reads as 0.0 and is left out too.
constexpr double kMinConfidence = 0.5;

}  // namespace

std::vector<AsrSegment> fetch_asr_segments(db::ConnectionPool& pool, const std::string& file_uuid,
                                           const std::string& pre_chunks) {
    // A table name cannot be a bound parameter, so it is formatted into the statement and must
    // come from the store, not from input. The file id is bound.
    auto rows = db::exec(pool, fmt::format(kSelectAsrSegments, pre_chunks), Params().add(file_uuid));
    std::vector<AsrSegment> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        const auto data = json_or_null(r, "data");
        AsrSegment s;
        s.text = string_member(data, "text").value_or("");
        s.language = string_member(data, "language").value_or("unknown");
        s.start_frame = int64_or_zero(r, "start_frame");
        s.end_frame = int64_or_zero(r, "end_frame");
        s.start_time = float64_or_zero(r, "start_time");
        s.end_time = float64_or_zero(r, "end_time");
        // Every row gives a segment, even one without text, because execute_rule1 numbers the
        // chunks by position in this list.
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<AsrxSegment> fetch_asrx_segments(db::ConnectionPool& pool,
                                             const std::string& file_uuid,
                                             const std::string& pre_chunks) {
    auto rows = db::exec(pool, fmt::format(kSelectAsrxSegments, pre_chunks), Params().add(file_uuid));
    std::vector<AsrxSegment> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        const auto data = json_or_null(r, "data");
        AsrxSegment s;
        // The pool stores the diarisation's "speaker_id"; rows of other writers carry "speaker".
        auto speaker = string_member(data, "speaker_id");
        if (!speaker) speaker = string_member(data, "speaker");
        s.speaker = speaker.value_or("UNKNOWN");
        s.start_frame = int64_or_zero(r, "start_frame");
        s.end_frame = int64_or_zero(r, "end_frame");
        s.start_time = float64_or_zero(r, "start_time");
        s.end_time = float64_or_zero(r, "end_time");
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<YoloFrame> fetch_yolo_frames(db::ConnectionPool& pool, const std::string& file_uuid,
                                         const std::string& pre_chunks) {
    auto rows = db::exec(pool, fmt::format(kSelectYoloFrames, pre_chunks), Params().add(file_uuid));
    std::vector<YoloFrame> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        const auto data = json_or_null(r, "data");
        YoloFrame f;
        f.frame = int64_or_zero(r, "frame");
        // The pool stores a frame's objects under "objects"; other writers use "detections".
        append_detections(data, "objects", f.detections);
        // A row holding both keys contributes both lists. A class named in each still appears once
        // in the result, since append_unique drops the repeat.
        append_detections(data, "detections", f.detections);
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<FaceFrame> fetch_face_frames(db::ConnectionPool& pool, const std::string& file_uuid) {
    auto rows = db::exec(pool, fmt::format(kSelectFaceRows, pool.table("face_detections")),
                         Params().add(file_uuid));
    // The map is needed although the query sorts: PostgreSQL puts NULL frames last, they read as
    // 0, and the map moves them to the front, merged with any real frame 0.
    std::map<std::int64_t, std::vector<FaceDetection>> by_frame;
    for (const auto& r : rows) {
        std::optional<std::string> face_id;
        try {
            face_id = row::opt_text(r, "face_id");
        } catch (const std::exception&) {
        }
        // Reached with no value both for a NULL face_id and for one whose read threw, as the empty
        // catch leaves the optional unset.
        if (!face_id) continue;
        by_frame[int64_or_zero(r, "frame")].push_back(
            {std::move(*face_id), float64_or_zero(r, "confidence"), int32_or_none(r, "identity_id")});
    }
    std::vector<FaceFrame> out;
    out.reserve(by_frame.size());
    for (auto& [frame, faces] : by_frame) out.push_back({frame, std::move(faces)});
    return out;
}

std::string find_best_speaker(const AsrSegment& segment, const std::vector<AsrxSegment>& speakers) {
    std::string best = "UNKNOWN";
    double best_overlap = 0.0;
    for (const auto& s : speakers) {
        // A segment from 2.0 to 5.0 and a speaker from 4.0 to 9.0 give min(5, 9) - max(2, 4) =
        // 1.0. Disjoint ranges give a negative difference, which is raised to 0.
        const double overlap = std::max(
            0.0, std::min(segment.end_time, s.end_time) - std::max(segment.start_time, s.start_time));
        // Overlaps are compared per diarisation segment and not summed per speaker. In speech from
        // 0 to 10, a speaker with 0-3 and 7-10 loses to one with 3-7, because 4 beats 3.
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = s.speaker;
        }
    }
    return best;
}

namespace {

// Texts of the items of frames in [start_frame, end_frame] (both inclusive) whose confidence is
// above the threshold, in first-seen order without repeats.
template <typename Frame, typename Items, typename Text>
std::vector<std::string> collect_in_range(std::int64_t start_frame, std::int64_t end_frame,
                                          const std::vector<Frame>& frames, Items items, Text text) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
        // Skips instead of stopping at the first frame past the end, so the result is complete
        // even for unsorted frames. A start above the end matches nothing.
        if (f.frame < start_frame || f.frame > end_frame) continue;
        for (const auto& item : f.*items) {
            if (item.confidence > kMinConfidence) append_unique(out, item.*text);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> find_yolo_objects(std::int64_t start_frame, std::int64_t end_frame,
                                           const std::vector<YoloFrame>& frames) {
    return collect_in_range(start_frame, end_frame, frames, &YoloFrame::detections, &YoloDetection::class_name);
}

std::vector<std::string> find_face_ids(std::int64_t start_frame, std::int64_t end_frame,
                                       const std::vector<FaceFrame>& frames) {
    return collect_in_range(start_frame, end_frame, frames, &FaceFrame::faces, &FaceDetection::face_id);
}

std::uint64_t execute_rule1(const std::shared_ptr<db::PostgresDb>& store, const std::string& file_uuid,
                            double fps) {
    auto& pool = store->pool();
    const std::string pre_chunks = store->table("pre_chunks");

    // The four lists are read once and reused for every segment, so matching costs no further
    // queries.
    const auto segments = fetch_asr_segments(pool, file_uuid, pre_chunks);
    const auto speakers = fetch_asrx_segments(pool, file_uuid, pre_chunks);
    const auto yolo_frames = fetch_yolo_frames(pool, file_uuid, pre_chunks);
    const auto face_frames = fetch_face_frames(pool, file_uuid);

    // Runs even when there are no segments, so an unregistered video throws instead of returning
    // 0.
    const auto video = store->get_video_by_uuid(file_uuid);
    if (!video) throw Error("Video not found");
    const auto file_id = static_cast<std::int32_t>(video->id);

    std::vector<Chunk> chunks;
    chunks.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        // Objects and faces are looked up by the pre-chunk's own frames, not by the chunk's
        // frames computed from its times.
        nlohmann::json metadata = {
            {"speaker_id", find_best_speaker(segment, speakers)},
            {"yolo_objects", find_yolo_objects(segment.start_frame, segment.end_frame, yolo_frames)},
            {"face_ids", find_face_ids(segment.start_frame, segment.end_frame, face_frames)},
            {"language", segment.language}};
        nlohmann::json content = {{"text", segment.text},
                                  {"text_normalized", core::text::unicode_lower(segment.text)}};
        // The id is the zero-based position, so the third segment becomes "2". A rerun over
        // unchanged rows with distinct start frames produces the same ids.
        chunks.push_back(Chunk::from_seconds(file_id, file_uuid, std::to_string(i), ChunkType::sentence,
                                             ChunkRule::rule1, std::move(content), segment.start_time,
                                             segment.end_time, fps)
                             .with_metadata(std::move(metadata))
                             .with_text_content(segment.text));
    }
    // One transaction, the chunks written together.
    db::Transaction tx(pool);
    // Without segments the store is not called; the empty transaction still commits and the run
    // returns 0.
    if (!chunks.empty()) store->store_chunks_in_tx(file_uuid, chunks, tx);
    tx.commit();
    const std::uint64_t count = chunks.size();
    // Logged after the commit, so these lines report stored chunks, not work in progress. With 250
    // chunks it logs 100 and 200; with 99 it logs none.
    for (std::uint64_t n = 100; n <= count; n += 100) {
        spdlog::info("Rule 1: Processed {} segments for video {}", n, file_uuid);
    }
    spdlog::info("Rule 1 completed: {} sentence chunks created for video {}", count, file_uuid);
    return count;
}

}  // namespace quorvane::core::chunk::rule1_ingest
