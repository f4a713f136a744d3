#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::db {
class ConnectionPool;
class PostgresDb;
}  // namespace quorvane::core::db

// Rule 1: the speech pre-chunks of one video become sentence chunks. Every ASR pre-chunk gives
// one chunk of type sentence, annotated with the speaker whose diarisation segment overlaps it
// longest, the object classes and face ids seen inside its frame range, and its language.
//
// What is read (the processor pool writes these rows):
//   - asr pre-chunks: time rows; data {"text", "language", ...}.
//   - asrx pre-chunks: one row per diarisation segment, start_frame/end_frame and
//     start_time/end_time the segment's own; the speaker is data "speaker_id", else data
//     "speaker" (the key of other writers), else "UNKNOWN". Overlaps are
//     measured on the rows' start_time and end_time.
//   - yolo pre-chunks: one row per frame, the frame number in coordinate_index; the frame's
//     detections are the elements of data "objects" followed by those of data "detections".
//   - face_detections rows of the file, grouped by frame.
// A value that is NULL or of another type than expected takes a default (0, 0.0, JSON null,
// "" text, "unknown" language, "UNKNOWN" speaker) and never fails the run.
//
// The types below are Rule 1's own readings of those rows, distinct from the module result
// records of the same names. All functions are safe to call from several threads at once; a run
// keeps nothing once it returns.
namespace quorvane::core::chunk::rule1_ingest {

struct AsrSegment {
    std::string text;                   // data "text" when a string, else ""
    std::string language = "unknown";   // data "language" when a string
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double start_time = 0.0;            // seconds
    double end_time = 0.0;
};

struct AsrxSegment {
    std::string speaker = "UNKNOWN";
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double start_time = 0.0;
    double end_time = 0.0;
};

struct YoloDetection {
    std::string class_name;
    double confidence = 0.0;
};

struct YoloFrame {
    std::int64_t frame = 0;
    std::vector<YoloDetection> detections;
};

struct FaceDetection {
    std::string face_id;
    double confidence = 0.0;
    std::optional<std::int32_t> identity_id;  // read, not used by the chunks
};

struct FaceFrame {
    std::int64_t frame = 0;
    std::vector<FaceDetection> faces;
};

// Writes one sentence chunk per ASR pre-chunk of `file_uuid`, in start-frame order, with the
// chunk ids "0", "1", ... at frame rate `fps`, all in one transaction: afterwards the chunk table
// holds every chunk of the run or none of it. Existing rows with the same ids are updated in
// place; rows of higher ids left by an earlier, longer run stay. Logs "Rule 1: Processed {}
// segments for video {}" every 100 chunks and "Rule 1 completed: {} sentence chunks created for
// video {}" at the end. Returns the number of chunks written.
// Throws: the store's error of any read, the video lookup, a chunk write or the commit,
// unchanged; quorvane::Error "Video not found" when the video is not registered (after the
// reads, before the transaction begins).
std::uint64_t execute_rule1(const std::shared_ptr<db::PostgresDb>& store, const std::string& file_uuid,
                            double fps);

// The reads, each one statement on `pool` outside any transaction, bound to `file_uuid`.
// `pre_chunks` is the qualified pre_chunks table name. Throw the store's DatabaseError.
// ASR and ASRX segments in start-frame order, YOLO frames in frame order, one record per row.
std::vector<AsrSegment> fetch_asr_segments(db::ConnectionPool& pool, const std::string& file_uuid,
                                           const std::string& pre_chunks);
std::vector<AsrxSegment> fetch_asrx_segments(db::ConnectionPool& pool,
                                             const std::string& file_uuid,
                                             const std::string& pre_chunks);
std::vector<YoloFrame> fetch_yolo_frames(db::ConnectionPool& pool, const std::string& file_uuid,
                                         const std::string& pre_chunks);
// The file's face rows grouped by frame number (a NULL frame counts as 0), frames ascending,
// rows in table order within a frame; rows without a text face_id are dropped. Qualifies the
// face_detections table with the pool's schema itself.
std::vector<FaceFrame> fetch_face_frames(db::ConnectionPool& pool, const std::string& file_uuid);

// The speaker of the ASRX segment that overlaps `segment` longest in time (strictly positive
// overlap; on a tie the earlier segment of the list); "UNKNOWN" when none overlaps.
std::string find_best_speaker(const AsrSegment& segment, const std::vector<AsrxSegment>& speakers);

// The class names of the detections with confidence above 0.5 in the frames
// start_frame <= frame <= end_frame, in first-seen order without repeats (case-sensitive).
std::vector<std::string> find_yolo_objects(std::int64_t start_frame, std::int64_t end_frame,
                                           const std::vector<YoloFrame>& frames);

// The same walk over the face frames, giving face ids.
std::vector<std::string> find_face_ids(std::int64_t start_frame, std::int64_t end_frame,
                                       const std::vector<FaceFrame>& frames);

}  // namespace quorvane::core::chunk::rule1_ingest
