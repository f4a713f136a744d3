/*
 * Builds the trace chunks of one video and stores them. ingest_traces drives the run: the database
 * aggregates the face detections per trace, the ASR segments are read once, and compute_overlaps
 * and collect_overlapping_text then work purely in memory on those two lists. Each trace becomes a
 * chunk whose JSON carries its box averages and co-appearances. The chunks go to the store as one
 * batch, with a chunk-by-chunk second pass when the batch fails. Lists of traces, chunks and write
 * results run in parallel, so one index means the same trace in all of them.
 */
#include "core/chunk/trace_ingest.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/chunk/types.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::chunk::trace_ingest {

namespace {

namespace row = db::row;
using db::Params;

// {} the face_detections table. Every aggregate is read as non-null.
constexpr const char* kSelectTraces =
    "SELECT trace_id, MIN(frame_number) AS first_frame, MAX(frame_number) AS last_frame, "
    "MIN(timestamp_secs) AS first_time, MAX(timestamp_secs) AS last_time, "
    "COUNT(*) AS face_count, AVG(x)::float8 AS avg_x, AVG(y)::float8 AS avg_y, "
    "AVG(width)::float8 AS avg_w, AVG(height)::float8 AS avg_h "
    "FROM {} WHERE file_uuid = $1 AND trace_id IS NOT NULL GROUP BY trace_id ORDER BY trace_id";
// {} the pre_chunks table.
constexpr const char* kSelectAsrSegments =
    "SELECT start_frame, end_frame, start_time, end_time, data FROM {} "
    "WHERE file_uuid = $1 AND processor_type = 'asr' ORDER BY start_frame";

// The grouping happens in SQL, so one row arrives per trace. The ORDER BY trace_id fixes the order
// of the overlap pairs, and with it the order of the co_appearances entries in the stored JSON.
std::vector<TraceAgg> fetch_traces(db::ConnectionPool& pool, const std::string& file_uuid) {
    std::vector<TraceAgg> out;
    for (const auto& r : db::exec(pool, fmt::format(kSelectTraces, pool.table("face_detections")),
                                  Params().add(file_uuid))) {
        TraceAgg t;
        t.trace_id = row::int32(r, "trace_id");
        t.first_frame = row::int64(r, "first_frame");
        t.last_frame = row::int64(r, "last_frame");
        t.first_time = row::float64(r, "first_time");
        t.last_time = row::float64(r, "last_time");
        t.face_count = row::int64(r, "face_count");
        t.avg_x = row::float64(r, "avg_x");
        t.avg_y = row::float64(r, "avg_y");
        t.avg_w = row::float64(r, "avg_w");
        t.avg_h = row::float64(r, "avg_h");
        out.push_back(t);
    }
    return out;
}

// Rows arrive by start_frame, and collect_overlapping_text keeps that order, so the joined speech
// depends on this ORDER BY rather than on a sort in memory.
std::vector<AsrSegment> fetch_asr_segments(db::ConnectionPool& pool, const std::string& file_uuid) {
    std::vector<AsrSegment> out;
    for (const auto& r : db::exec(pool, fmt::format(kSelectAsrSegments, pool.table("pre_chunks")),
                                  Params().add(file_uuid))) {
        AsrSegment s;
        s.start_frame = row::int64(r, "start_frame");
        s.end_frame = row::int64(r, "end_frame");
        s.start_time = row::float64(r, "start_time");
        s.end_time = row::float64(r, "end_time");
        s.data = row::json(r, "data");
        out.push_back(std::move(s));
    }
    return out;
}

// The overlap in seconds to two decimals (halves away from zero); null when the frame rate
// makes it no finite number.
nlohmann::json overlap_seconds(std::int64_t frames, double fps) {
    // Scaling by 100 before rounding keeps two decimals: 50 frames at 24 fps are 2.0833 s, which
    // becomes 208.33, then 208, then 2.08.
    const double secs = std::round(static_cast<double>(frames) / fps * 100.0) / 100.0;
    // A frame rate of 0 turns a positive frame count into infinity, which JSON numbers cannot
    // express.
    if (!std::isfinite(secs)) return nullptr;
    return secs;
}

// The first `n` characters of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t n) {
    // Steps through whole sequences, so the cut never splits a multi-byte character. An ill-formed
    // sequence counts as one character and is kept as it stands.
    const char* p = text.data();
    const char* end = p + text.size();
    for (std::size_t i = 0; i < n && p < end; ++i) {
        std::size_t len = text::well_formed_length(p, end);
        p += len ? len : text::ill_formed_length(p, end);
    }
    return std::string(text.data(), p);
}

}  // namespace

// A "text" that is present but no string does not end the search: {"text": null, "data": {"text":
// "hi"}} gives "hi". An empty string does count as text and is returned.
std::optional<std::string> AsrSegment::text() const {
    if (!data.is_object()) return std::nullopt;
    auto own = data.find("text");
    if (own != data.end() && own->is_string()) return own->get<std::string>();
    auto inner = data.find("data");
    if (inner != data.end() && inner->is_object()) {
        auto text = inner->find("text");
        if (text != inner->end() && text->is_string()) return text->get<std::string>();
    }
    return std::nullopt;
}

// Starting j after i visits each pair once. Both directions are emitted so that a caller can
// collect the partners of a trace by comparing trace_id alone. The work grows with the square of
// the number of traces.
std::vector<TraceOverlap> compute_overlaps(const std::vector<TraceAgg>& traces) {
    std::vector<TraceOverlap> out;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        for (std::size_t j = i + 1; j < traces.size(); ++j) {
            const auto& a = traces[i];
            const auto& b = traces[j];
            // Frames 0-100 and 60-150 give min(100, 150) - max(0, 60) = 40. For traces that do not
            // meet, the result is zero or negative: 0-10 and 30-40 give -20.
            const std::int64_t frames =
                std::min(a.last_frame, b.last_frame) - std::max(a.first_frame, b.first_frame);
            if (frames > 0) {
                out.push_back({frames, a.trace_id, b.trace_id});
                out.push_back({frames, b.trace_id, a.trace_id});
            }
        }
    }
    return out;
}

std::string collect_overlapping_text(const std::vector<AsrSegment>& segments, double start,
                                     double end) {
    std::string out;
    // A flag rather than a test for an empty result, because a segment's text may itself be empty:
    // "" followed by "b" gives " b".
    bool first = true;
    for (const auto& s : segments) {
        // For a span of 2.0 to 5.0 s, a segment of 5.0-7.0 is taken and one of 0.5-1.9 is not.
        if (s.end_time < start || s.start_time > end) continue;
        auto text = s.text();
        if (!text) continue;
        if (!first) out += ' ';
        out += *text;
        first = false;
    }
    return out;
}

std::uint64_t ingest_traces(const std::shared_ptr<db::PostgresDb>& store,
                            const std::string& file_uuid) {
    auto& pool = store->pool();
    // The lookup comes first because the chunks need the video's id and frame rate; an unknown
    // video ends the run before any detection is read.
    const auto video = store->get_video_by_uuid(file_uuid);
    if (!video) throw Error("Video not found");
    const auto file_id = static_cast<std::int32_t>(video->id);
    const double fps = video->fps;

    const auto traces = fetch_traces(pool, file_uuid);
    if (traces.empty()) {
        spdlog::info("No traces found for {}", file_uuid);
        return 0;
    }
    const auto segments = fetch_asr_segments(pool, file_uuid);
    const auto overlaps = compute_overlaps(traces);

    // Keeps the values for the log line beside the chunk, so that they need not be dug out of its
    // JSON after storing.
    struct TraceChunk {
        Chunk chunk;
        std::size_t co_appear = 0;
        std::string text;
    };
    // Gets exactly one entry per trace, in the same order. The loops below rely on made[i]
    // belonging to traces[i], so an entry must not be skipped here.
    std::vector<TraceChunk> made;
    made.reserve(traces.size());
    for (const auto& t : traces) {
        std::string text = collect_overlapping_text(segments, t.first_time, t.last_time);
        nlohmann::json co_appearances = nlohmann::json::array();
        for (const auto& o : overlaps) {
            if (o.trace_id != t.trace_id) continue;
            co_appearances.push_back({{"trace_id", o.other_trace_id},
                                      {"overlap_frames", o.frames},
                                      {"overlap_secs", overlap_seconds(o.frames, fps)}});
        }
        // Must be read before the array is moved into metadata on the next statement.
        const std::size_t co_appear = co_appearances.size();
        nlohmann::json metadata = {
            {"trace_id", t.trace_id},
            {"face_count", t.face_count},
            {"bbox", {{"x", t.avg_x}, {"y", t.avg_y}, {"width", t.avg_w}, {"height", t.avg_h}}},
            {"co_appearances", std::move(co_appearances)}};
        // Named after the trace, so a trace keeps its chunk over re-runs and failed stores.
        const std::string chunk_id = fmt::format("trace_{}", t.trace_id);
        // The same JSON serves as content and as metadata. The frame_count that create derives
        // from the span is replaced by the number of detections: frames 100-160 with 45 faces give
        // 45, not 60. A trace without speech gets an empty text, not an absent one.
        auto chunk = Chunk::create(file_id, file_uuid, chunk_id, ChunkType::trace, ChunkRule::rule1,
                                   t.first_frame, t.last_frame, metadata, fps)
                         .with_text_content(text)
                         .with_metadata(metadata)
                         .with_frame_count(static_cast<std::int32_t>(t.face_count));
        made.push_back({std::move(chunk), co_appear, std::move(text)});
    }

    // Written together; when that fails for another reason than the video being gone, one by
    // one, so that one bad trace costs only its own chunk and is logged.
    std::vector<bool> written(made.size(), false);
    // The batch works on copies, so made stays intact for the second pass and for the log lines.
    try {
        std::vector<Chunk> chunks;
        chunks.reserve(made.size());
        for (const auto& m : made) chunks.push_back(m.chunk);
        store->store_chunks(file_uuid, chunks);
        // Reached only when store_chunks returns normally; after an exception all flags are still
        // false, and the second pass tries every chunk.
        written.assign(made.size(), true);
    } catch (const std::exception& e) {
        // The video is gone: no trace of it can be stored.
        if (db::is_video_not_registered(e)) throw;
        for (std::size_t i = 0; i < made.size(); ++i) {
            try {
                store->store_chunk(made[i].chunk);
                written[i] = true;
            } catch (const std::exception& one) {
                // The video can also disappear during this pass. Going on would then only repeat
                // the same error for each remaining trace.
                if (db::is_video_not_registered(one)) throw;
                spdlog::error("Failed to store trace chunk {}: {}", traces[i].trace_id, one.what());
            }
        }
    }
    // Counts and logs only what was written: with three traces and one failed store, the result is
    // 2.
    std::uint64_t stored = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (!written[i]) continue;
        const auto& t = traces[i];
        spdlog::info("Trace chunk {}: trace_id={} frames={}-{} faces={} co_appear={} text={}",
                     made[i].chunk.chunk_id, t.trace_id, t.first_frame, t.last_frame, t.face_count,
                     made[i].co_appear, first_characters(made[i].text, 60));
        ++stored;
    }
    spdlog::info("Ingested {} trace chunks for {}", stored, file_uuid);
    return stored;
}

}  // namespace quorvane::core::chunk::trace_ingest
