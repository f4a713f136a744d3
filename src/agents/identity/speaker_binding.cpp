/*
 * Links speakers to identities by time: the face traces that already carry an identity come from
 * the database, the speaker segments from the video's ASRX document, and the speaker covering
 * enough of a trace's frames is upserted as a binding of that trace's identity. The face matching
 * has to write its identities first, since a trace without one is not selected. The cheap exits
 * come before the loop: no traces, no document or no speakers each end the run with 0 and an info
 * line.
 */
#include "agents/identity/speaker_binding.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agents/identity/agent_run.hpp"
#include "agents/identity/analysis.hpp"
#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "core/json/io.hpp"
#include "core/json/record.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::agents::identity {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The speaker table of speaker binding, in order of first appearance. Its time keys are read
// in the other order than the overlap analysis reads them (start_time before start).
std::vector<SpeakerData> binding_speakers(const json& asrx) {
    return speakers_of(asrx, "start_time", "start", "end_time", "end");
}

// A binding covers more than this share of the trace's frames (not exactly it).
constexpr double kSpeakerBindThreshold = 0.3;

// The array has one entry per detection, not per distinct frame, so a frame number stored twice
// for a trace appears twice and weighs twice in the total.
constexpr const char* kSelectIdentifiedTraces =
    "SELECT trace_id, array_agg(frame_number ORDER BY frame_number) FROM {} "
    "WHERE file_uuid=$1 AND trace_id IS NOT NULL AND identity_id IS NOT NULL GROUP BY trace_id";
constexpr const char* kSelectTraceIdentity =
    "SELECT identity_id FROM {} WHERE file_uuid=$1 AND trace_id=$2 AND identity_id IS NOT NULL "
    "LIMIT 1";
// The key of one row per identity and speaker covers every kind of binding but the trace rows
// (those are per video); the predicate names it, and a table-wide key of an older table too.
constexpr const char* kUpsertSpeakerBinding =
    "INSERT INTO {} (identity_id, identity_type, identity_value, confidence, metadata) "
    "VALUES ($1, 'speaker', $2, $3, $4::jsonb) "
    "ON CONFLICT (identity_id, identity_type, identity_value) WHERE identity_type <> 'trace' "
    "DO UPDATE SET confidence = EXCLUDED.confidence, metadata = EXCLUDED.metadata";


}  // namespace

std::uint64_t bind_speakers(core::db::ConnectionPool& pool, const std::string& file_uuid) {
    namespace row = core::db::row;
    const std::string detections = pool.table("face_detections");
    const pqxx::result traces = core::db::exec(pool, fmt::format(kSelectIdentifiedTraces, detections),
                                               core::db::Params().add(file_uuid));
    if (traces.empty()) {
        spdlog::info("[SpeakerBind] No face traces with identities");
        return 0;
    }

    std::optional<std::string> text;
    // The output directory is looked up at each call, so a changed setting takes effect on the
    // next run.
    if (auto path = asrx_path(core::config::current_output_dir(), file_uuid)) {
        try {
            text = read_text_file(*path);
        } catch (const Error&) {
            // Unreadable counts as absent.
        }
    }
    if (!text) {
        spdlog::info("[SpeakerBind] No ASRX file found");
        return 0;
    }
    const json asrx = json::parse(*text, nullptr, /*allow_exceptions=*/false);  // discarded: null
    const std::vector<SpeakerData> speakers = binding_speakers(asrx);
    if (speakers.empty()) {
        spdlog::info("[SpeakerBind] No speakers found in ASRX data");
        return 0;
    }

    const std::string lookup = fmt::format(kSelectTraceIdentity, detections);
    const std::string upsert = fmt::format(kUpsertSpeakerBinding, pool.table("identity_bindings"));
    std::uint64_t bound = 0;
    for (const auto& r : traces) {
        const std::int32_t trace_id = row::int32(r, "trace_id");
        const std::vector<std::int32_t> frames = row::int32_array(r, "array_agg");
        // Keeps the division below from being 0 / 0.
        if (frames.empty()) continue;
        // Sits outside the try block below, so a failure here ends the whole run, while upserts
        // already made stay. The one row returned stands for the whole trace.
        const pqxx::result identity =
            core::db::exec(pool, lookup, core::db::Params().add(file_uuid).add(trace_id));
        if (identity.empty()) continue;  // unbound since the traces were read
        const std::int32_t identity_id = row::int32(identity[0], "identity_id");

        const SpeakerData* best = nullptr;
        std::size_t best_count = 0;
        for (const SpeakerData& speaker : speakers) {
            const std::size_t count = frames_inside(frames, speaker);
            // Strictly greater, so a tie stays with the speaker that appeared first, and a speaker
            // with no frame inside never becomes the best.
            if (count > best_count) {
                best_count = count;
                best = &speaker;
            }
        }
        const double ratio = static_cast<double>(best_count) / static_cast<double>(frames.size());
        // With 40 frames, 12 inside give 0.3 and are skipped, while 13 give 0.325 and bind. The
        // null test must stay ahead of the dereference.
        if (!(ratio > kSpeakerBindThreshold) || !best || best->speaker_id.empty()) continue;

        ordered_json metadata = ordered_json::object();
        metadata["trace_id"] = trace_id;
        metadata["overlap_frames"] = best_count;
        metadata["total_frames"] = frames.size();
        metadata["overlap_ratio"] = ratio;
        try {
            // The ratio doubles as the confidence. Two traces of one identity with the same best
            // speaker hit the same row, so the later one's ratio and metadata remain.
            core::db::exec(pool, upsert,
                           core::db::Params()
                               .add(identity_id)
                               .add(best->speaker_id)
                               .add(ratio)
                               .add(core::json::compact_text(metadata)));
            // Reached only when the statement succeeded; an upsert that refreshes an existing row
            // counts too.
            ++bound;
        } catch (const core::db::DatabaseError& e) {
            spdlog::warn("[SpeakerBind] Failed to bind speaker {} to identity {} (trace {}): {}",
                         core::json::valid_utf8(best->speaker_id), identity_id, trace_id,
                         core::text::trim_end(e.what()));
        }
    }
    // The second number includes the skipped traces: 5 traces with 2 under the threshold log 3/5.
    spdlog::info("[SpeakerBind] Created {}/{} speaker bindings", bound, traces.size());
    return bound;
}

}  // namespace quorvane::agents::identity
