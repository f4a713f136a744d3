#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// Trace chunks: one chunk of type trace for every face trace of a video, spanning the trace's
// first to last frame, with its detection count, mean box, the traces on screen at the same
// time (co-appearances) and the speech heard meanwhile.
namespace quorvane::core::chunk::trace_ingest {

// One trace, aggregated over the file's face_detections rows of that trace_id.
struct TraceAgg {
    std::int32_t trace_id = 0;
    std::int64_t first_frame = 0;
    std::int64_t last_frame = 0;
    double first_time = 0.0;   // seconds
    double last_time = 0.0;
    std::int64_t face_count = 0;
    double avg_x = 0.0;
    double avg_y = 0.0;
    double avg_w = 0.0;
    double avg_h = 0.0;
};

// One ASR pre-chunk of the file, as the trace ingestion reads it.
struct AsrSegment {
    std::int64_t start_frame = 0;
    std::int64_t end_frame = 0;
    double start_time = 0.0;   // seconds
    double end_time = 0.0;
    nlohmann::json data;

    // data "text" when a string, else data "data" "text" when a string, else none.
    std::optional<std::string> text() const;
};

// `frames` of the trace `trace_id` overlap the other trace `other_trace_id`.
struct TraceOverlap {
    std::int64_t frames = 0;
    std::int32_t trace_id = 0;
    std::int32_t other_trace_id = 0;

    bool operator==(const TraceOverlap&) const = default;
};

// Stores one trace chunk per trace of `file_uuid`, each on its own (no surrounding
// transaction), with the chunk id "trace_{trace_id}": a later run maps each trace to the same
// row again, and a trace whose store fails leaves the ids of the others as they are. Logs INFO
// "Trace chunk {}: trace_id={} frames={}-{} faces={} co_appear={} text={}" (the text cut to 60
// characters) per stored chunk, ERROR "Failed to store trace chunk {}: {}" (trace id, error)
// for a failed one, which is skipped, and INFO "Ingested {} trace chunks for {}" at the end;
// INFO "No traces found for {}" and 0 when no detection of the file has a trace id.
// Returns the number of chunks stored.
// Throws, with nothing stored: the store's error of the video lookup, the trace read or the ASR
// read, unchanged (a trace with a NULL aggregate, such as all its x values NULL, fails the
// trace read); quorvane::Error "Video not found" when the video is not registered.
// Safe to run from several threads at once.
std::uint64_t ingest_traces(const std::shared_ptr<db::PostgresDb>& store,
                            const std::string& file_uuid);

// For every pair of traces A before B in `traces` that share more than 0 frames
// (min(last) - max(first) > 0; one frame in common is 0), an overlap belonging to A, then one
// belonging to B. Pairs in list order.
std::vector<TraceOverlap> compute_overlaps(const std::vector<TraceAgg>& traces);

// The texts of the segments with end_time >= start and start_time <= end (touching counts), in
// list order, joined with single spaces; segments without text are skipped.
std::string collect_overlapping_text(const std::vector<AsrSegment>& segments, double start,
                                     double end);

}  // namespace quorvane::core::chunk::trace_ingest
