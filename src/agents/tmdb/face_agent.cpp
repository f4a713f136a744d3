/*
 * Gives face traces the TMDb identities their embeddings match, then corrects the result in the
 * database. Seeds and traces are loaded and matched in memory, first against the seeds and then in
 * further rounds that start from those matches; traces with too few stored detections are dropped
 * before anything is written. The check for one identity on two traces in one frame works on the
 * stored rows, so it has to follow the binding updates.
 */
#include "agents/tmdb/face_agent.hpp"

#include <map>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/identity/face_matching.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/trace_bindings.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::agents::tmdb {

namespace {

namespace matching = agents::identity;

// Has no condition on an embedding, so detections without one count towards kMinFaces too.
constexpr const char* kCountTraceFaces = "SELECT COUNT(*) FROM {} WHERE file_uuid=$1 AND trace_id=$2";
// The condition a.trace_id < b.trace_id gives each pair of traces once instead of twice and drops
// rows without a trace id, as a comparison with NULL is not true.
constexpr const char* kSelectCollisions =
    "SELECT a.identity_id, a.trace_id AS trace_a, b.trace_id AS trace_b, a.frame_number "
    "FROM {0} a JOIN {0} b ON a.file_uuid = b.file_uuid AND a.frame_number = b.frame_number "
    "AND a.trace_id < b.trace_id "
    "WHERE a.file_uuid = $1 AND a.identity_id IS NOT NULL AND a.identity_id = b.identity_id "
    "ORDER BY a.identity_id, a.frame_number";
constexpr const char* kCountTraceIdentityFaces =
    "SELECT COUNT(*) FROM {} WHERE file_uuid=$1 AND trace_id=$2 AND identity_id=$3";
// Only the colliding identity goes: a binding of the trace to another identity stays.
constexpr const char* kUnbindTrace =
    "UPDATE {} SET identity_id=NULL WHERE file_uuid=$1 AND trace_id=$2 AND identity_id=$3";

// COUNT(*) of `sql`; 0, with a warn line, when the count fails.
std::int64_t count_or_zero(core::db::ConnectionPool& pool, const std::string& sql, const core::db::Params& params,
                           std::int32_t trace_id) {
    try {
        return core::db::exec(pool, sql, params).at(0)[0].as<std::int64_t>();
    } catch (const std::exception& e) {
        spdlog::warn("[TKG-QC] Counting the faces of trace {} failed, taken as 0: {}", trace_id,
                     core::text::trim_end(e.what()));
        return 0;
    }
}

}  // namespace

std::uint64_t quality_check_temporal_collisions(core::db::ConnectionPool& pool, const std::string& file_uuid) {
    namespace row = core::db::row;
    const std::string detections = pool.table("face_detections");
    const pqxx::result rows =
        core::db::exec(pool, fmt::format(kSelectCollisions, detections), core::db::Params().add(file_uuid));
    if (rows.empty()) return 0;

    // (identity, lower trace, higher trace) -> frames in which both carry the identity.
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::int64_t> overlaps;
    // The collision frames of one pair fold into one entry, so a pair that clashes in 30 frames is
    // settled once; the number of frames only serves the log line.
    for (const auto& r : rows) {
        ++overlaps[{row::int32(r, "identity_id"), row::int32(r, "trace_a"), row::int32(r, "trace_b")}];
    }

    const std::string count = fmt::format(kCountTraceIdentityFaces, detections);
    const std::string unbind = fmt::format(kUnbindTrace, detections);
    std::uint64_t resolved = 0;
    // Counts are read again for each pair, after the earlier unbindings. With traces 1, 2 and 3
    // holding 5, 8 and 10 faces of one identity, pair (1,2) strips 1, pair (1,3) finds 0 against
    // 10 and picks 1 again, and pair (2,3) strips 2, so only 3 keeps it.
    for (const auto& [key, frames] : overlaps) {
        const auto [identity, trace_a, trace_b] = key;
        const auto faces = [&](std::int32_t trace) {
            return count_or_zero(pool, count, core::db::Params().add(file_uuid).add(trace).add(identity), trace);
        };
        const std::int64_t faces_a = faces(trace_a);
        const std::int64_t faces_b = faces(trace_b);
        const bool lose_a = faces_a <= faces_b;
        const std::int32_t loser = lose_a ? trace_a : trace_b;
        core::db::exec(pool, unbind, core::db::Params().add(file_uuid).add(loser).add(identity));
        // Counts pairs, not changed rows: a pair whose loser was already stripped by an earlier
        // pair adds one as well.
        ++resolved;
        spdlog::warn("[TKG-QC] Collision identity={}: trace {} vs trace {} ({} overlap frames). Unbound trace {} ({} "
                     "detections)",
                     identity, trace_a, trace_b, frames, loser, lose_a ? faces_a : faces_b);
    }
    return resolved;
}

std::uint64_t match_faces_against_tmdb(const core::db::PostgresDb& store, const std::string& file_uuid) {
    core::db::ConnectionPool& pool = store.pool();
    const std::vector<matching::SeedIdentity> seeds = matching::load_seeds(pool);
    if (seeds.empty()) {
        spdlog::info("[TKG-MATCH] No TMDb identities with face embeddings");
        // Leaves before the collision check and the trace bindings, so what an earlier run stored
        // stays as it is.
        return 0;
    }
    spdlog::info("[TKG-MATCH] {} TMDb seeds loaded", seeds.size());

    matching::LoadedTraces loaded = matching::load_traces(pool, file_uuid);
    if (loaded.rows == 0) {
        spdlog::info("[TKG-MATCH] No face detections for {}", file_uuid);
        return 0;
    }
    matching::prepare_traces(loaded.traces, matching::SortDirection::Ascending);
    const std::size_t trace_count = loaded.traces.size();
    spdlog::info("[TKG-MATCH] {} traces with {} faces", trace_count, loaded.rows);

    matching::MatchMap<std::int32_t> matches =
        matching::match_against_seeds<std::int32_t>(loaded.traces, seeds, &matching::seed_id);
    spdlog::info("[TKG-MATCH] Round 1: {} ({}/{})", matches.size(), matching::percent_of(matches.size(), trace_count),
                 trace_count);
    // Works on the same map in place, so the filter and the bindings below cover the direct
    // matches and the grown ones alike; the log line above has to come first to report round 1
    // alone.
    matching::grow_matches(loaded.traces, matches);

    const std::string detections = pool.table("face_detections");
    const std::string count = fmt::format(kCountTraceFaces, detections);
    matching::MatchMap<std::int32_t> kept;
    std::size_t dropped = 0;
    for (const auto& [trace_id, seed] : matches) {
        const std::int64_t faces = count_or_zero(pool, count, core::db::Params().add(file_uuid).add(trace_id), trace_id);
        // A trace with 4 detections stays, one with 3 goes. The log texts spell out the 4, so they
        // need to change together with kMinFaces.
        if (faces >= kMinFaces) {
            kept.emplace(trace_id, seed);
        } else {
            ++dropped;
            spdlog::info("[TKG-QC] trace {} removed: only {} face(s), need >= 4", trace_id, faces);
        }
    }
    if (dropped > 0) spdlog::info("[TKG-QC] Removed {} low-confidence traces (< 4 faces)", dropped);

    std::uint64_t bound = 0;
    for (const auto& [trace_id, seed] : kept) {
        // An update that changes no row is not counted, so the result may be lower than the number
        // of kept traces in the closing log line.
        if (matching::bind_trace(pool, file_uuid, trace_id, seed) > 0) ++bound;
    }

    // After the bindings, so two traces this run bound to one seed in one frame are caught too.
    const std::uint64_t resolved = quality_check_temporal_collisions(pool, file_uuid);
    if (resolved > 0) spdlog::info("[TKG-QC] Resolved {} temporal collisions", resolved);
    // The faces are bound either way; the name search and the scene summaries read the traces.
    try {
        // Comes after the check has settled identity_id, so that it does not work from bindings
        // about to be removed.
        core::db::sync_video_trace_bindings(pool, file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[TKG-MATCH] Trace bindings of {} not written: {}", file_uuid, core::text::trim_end(e.what()));
    }

    spdlog::info("[TKG-MATCH] Done: {}/{} traces matched ({}%)", kept.size(), trace_count,
                 matching::percent_of(kept.size(), trace_count));
    return bound;
}

}  // namespace quorvane::agents::tmdb
