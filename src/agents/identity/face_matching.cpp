/*
 * Binds the face traces of one video to known identities by comparing embedding vectors.
 * match_faces_iterative drives it: load the seeds, load the file's detections grouped by trace,
 * sort and thin them, match traces directly to seeds, then let matched traces pull in others over
 * further rounds before the names are written back. Preparation must come before matching, because
 * the later rounds speak for a trace through its first embedding alone. Matches stay in memory
 * until the write phase, so a query that fails while loading leaves the bindings as they were.
 */
#include "agents/identity/face_matching.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::agents::identity {

namespace {

// Adjacent embeddings of a trace more similar than this are the same face twice.
constexpr float kDuplicateThreshold = 0.99f;

}  // namespace

// Divides the dot product by both lengths, so scale does not matter: (3, 4) and (4, 3) give 24 /
// (5 × 5) = 0.96, and doubling either vector leaves that unchanged.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    // The length check also keeps b[i] in range, since the loop counts by a alone.
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float dot = 0.0f;
    float sum_a = 0.0f;
    float sum_b = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Each product is its own statement so that it is rounded before it is summed.
        const float ab = a[i] * b[i];
        dot += ab;
        const float aa = a[i] * a[i];
        sum_a += aa;
        const float bb = b[i] * b[i];
        sum_b += bb;
    }
    const float norm_a = std::sqrt(sum_a);
    const float norm_b = std::sqrt(sum_b);
    if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
    return dot / (norm_a * norm_b);
}

void sort_embeddings(std::vector<Embedding>& embeddings, SortDirection direction) {
    // Embeddings without a first component go last, in row order.
    const auto with_first = std::stable_partition(
        embeddings.begin(), embeddings.end(), [](const Embedding& e) { return !e.empty(); });
    // The scan ends at with_first because calling front() on an empty vector is undefined
    // behaviour.
    const bool any_nan = std::any_of(embeddings.begin(), with_first,
                                     [](const Embedding& e) { return std::isnan(e.front()); });
    if (any_nan) return;
    // Both comparators must stay strict: with >= two equal components would each claim to come
    // first, which std::stable_sort does not allow.
    const auto larger_first = [](const Embedding& a, const Embedding& b) {
        return a.front() > b.front();
    };
    const auto smaller_first = [](const Embedding& a, const Embedding& b) {
        return a.front() < b.front();
    };
    if (direction == SortDirection::Descending) {
        std::stable_sort(embeddings.begin(), with_first, larger_first);
    } else {
        std::stable_sort(embeddings.begin(), with_first, smaller_first);
    }
}

void thin_embeddings(std::vector<Embedding>& embeddings) {
    if (embeddings.empty()) return;
    std::vector<Embedding> kept;
    kept.push_back(std::move(embeddings.front()));
    for (std::size_t i = 1; i < embeddings.size(); ++i) {
        // The comparison is with the last one kept, not the direct neighbour, so slow drift is not
        // lost. For vectors at 0, 5 and 10 degrees, the second is dropped (cosine about 0.996),
        // but the third is kept, because against the first it scores about 0.985.
        if (cosine_similarity(kept.back(), embeddings[i]) > kDuplicateThreshold) continue;
        kept.push_back(std::move(embeddings[i]));
    }
    embeddings = std::move(kept);
}

void prepare_traces(TraceMap& traces, SortDirection direction) {
    for (auto& [trace_id, embeddings] : traces) {
        if (embeddings.size() >= 2) sort_embeddings(embeddings, direction);
        thin_embeddings(embeddings);
    }
}

template <typename Key>
MatchMap<Key> match_against_seeds(const TraceMap& traces, const std::vector<SeedIdentity>& seeds,
                                  SeedKey<Key> key_of) {
    MatchMap<Key> matches;
    for (const auto& [trace_id, embeddings] : traces) {
        float best = 0.0f;
        const SeedIdentity* best_seed = nullptr;
        for (const SeedIdentity& seed : seeds) {
            for (const Embedding& embedding : embeddings) {
                const float similarity = cosine_similarity(embedding, seed.embedding);
                // Starting at 0 with a strict test passes over zero, negative and NaN
                // similarities, so best_seed stays null for a trace that resembles no seed.
                if (similarity > best) {
                    best = similarity;
                    best_seed = &seed;
                }
            }
        }
        if (best_seed && best >= kMatchThreshold) matches.emplace(trace_id, key_of(*best_seed));
    }
    return matches;
}

template <typename Key>
MatchPool<Key> build_pool(const TraceMap& traces, const MatchMap<Key>& matches) {
    MatchPool<Key> pool;
    for (const auto& [trace_id, key] : matches) {
        auto trace = traces.find(trace_id);
        if (trace == traces.end()) continue;
        // Two traces matched to the same key add to one entry, so a person's pool widens with each
        // trace bound to them.
        auto& entry = pool[key];
        // Addresses of the vectors inside traces are stored, not copies, so the trace map must not
        // be sorted, thinned or otherwise changed while the pool is in use.
        for (const Embedding& embedding : trace->second) entry.push_back(&embedding);
    }
    return pool;
}

template <typename Key>
MatchMap<Key> match_against_pool(const TraceMap& traces, const MatchMap<Key>& matches,
                                 const MatchPool<Key>& pool) {
    MatchMap<Key> found;
    for (const auto& [trace_id, embeddings] : traces) {
        // The empty check protects the front() call below; a trace that already has a key is not
        // compared again and cannot change it.
        if (matches.count(trace_id) > 0 || embeddings.empty()) continue;
        const Embedding& representative = embeddings.front();
        float best = 0.0f;
        const Key* best_key = nullptr;
        for (const auto& [key, members] : pool) {
            for (const Embedding* member : members) {
                const float similarity = cosine_similarity(representative, *member);
                // The pool is walked in key order, so when two keys tie the smaller one keeps the
                // trace.
                if (similarity > best) {
                    best = similarity;
                    best_key = &key;
                }
            }
        }
        // The key is copied into the result because best_key points into the pool, which
        // grow_matches discards at the end of its inner block.
        if (best_key && best >= kMatchThreshold) found.emplace(trace_id, *best_key);
    }
    return found;
}

template <typename Key>
std::vector<RoundOutcome> grow_matches(const TraceMap& traces, MatchMap<Key>& matches) {
    std::vector<RoundOutcome> outcomes;
    for (int round = 2; round <= kLastRound; ++round) {
        const std::size_t before = matches.size();
        MatchMap<Key> found;
        {
            const MatchPool<Key> pool = build_pool(traces, matches);
            found = match_against_pool(traces, matches, pool);
        }
        // Applied only now: what a round finds joins the pool from the next round on.
        matches.merge(found);
        // match_against_pool skips traces that are already matched, so the merge meets no
        // duplicate ids and this difference equals the number of traces found.
        const std::size_t added = matches.size() - before;
        outcomes.push_back({round, added, matches.size()});
        // The outcome is recorded before this test, so the round that ends the growth is reported
        // too: one adding 4 is the last, one adding 5 lets the next run.
        if (added < kMinAddedToContinue) break;
    }
    return outcomes;
}

// The template bodies live in this source file, so other files can link only against the key types
// instantiated here. A new key type needs its own four lines.
template MatchMap<std::string> match_against_seeds(const TraceMap&,
                                                   const std::vector<SeedIdentity>&,
                                                   SeedKey<std::string>);
template MatchMap<std::int32_t> match_against_seeds(const TraceMap&,
                                                    const std::vector<SeedIdentity>&,
                                                    SeedKey<std::int32_t>);
template MatchPool<std::string> build_pool(const TraceMap&, const MatchMap<std::string>&);
template MatchPool<std::int32_t> build_pool(const TraceMap&, const MatchMap<std::int32_t>&);
template MatchMap<std::string> match_against_pool(const TraceMap&, const MatchMap<std::string>&,
                                                  const MatchPool<std::string>&);
template MatchMap<std::int32_t> match_against_pool(const TraceMap&, const MatchMap<std::int32_t>&,
                                                   const MatchPool<std::int32_t>&);
template std::vector<RoundOutcome> grow_matches(const TraceMap&, MatchMap<std::string>&);
template std::vector<RoundOutcome> grow_matches(const TraceMap&, MatchMap<std::int32_t>&);

// Multiplies before dividing to keep the digits integer division would lose: 2 of 3 gives 200 / 3
// = 66.
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0 : part * 100 / whole;
}

namespace {

// The placeholder is the schema-qualified table name.
constexpr const char* kSelectSeeds =
    "SELECT id, name, face_embedding::real[] FROM {} "
    "WHERE source='tmdb' AND face_embedding IS NOT NULL";
// Rows are ordered by trace only. Within a trace the database chooses the order, which the stable
// sort then keeps for equal first components.
constexpr const char* kSelectDetections =
    "SELECT trace_id, embedding FROM {} "
    "WHERE file_uuid=$1 AND trace_id IS NOT NULL AND embedding IS NOT NULL ORDER BY trace_id";
constexpr const char* kSelectSeedByName = "SELECT id FROM {} WHERE name=$1 AND source='tmdb'";
constexpr const char* kBindTrace =
    "UPDATE {} SET identity_id=$1 WHERE file_uuid=$2 AND trace_id=$3";

}  // namespace

std::vector<SeedIdentity> load_seeds(core::db::ConnectionPool& pool) {
    namespace row = core::db::row;
    const pqxx::result rows =
        core::db::exec(pool, fmt::format(kSelectSeeds, pool.table("identities")));
    std::vector<SeedIdentity> seeds;
    seeds.reserve(rows.size());
    for (const auto& r : rows) {
        seeds.push_back({row::int32(r, "id"), row::text(r, "name"),
                         row::float32_array(r, "face_embedding")});
    }
    return seeds;
}

LoadedTraces load_traces(core::db::ConnectionPool& pool, const std::string& file_uuid) {
    namespace row = core::db::row;
    const pqxx::result rows =
        core::db::exec(pool, fmt::format(kSelectDetections, pool.table("face_detections")),
                       core::db::Params().add(file_uuid));
    LoadedTraces loaded;
    // Counted before thinning, so the log line in match_faces_iterative reports detections read,
    // not embeddings kept.
    loaded.rows = rows.size();
    for (const auto& r : rows) {
        // The first row of a trace creates its entry and adds an embedding in the same step, so
        // the map holds no trace without embeddings.
        loaded.traces[row::int32(r, "trace_id")].push_back(row::float32_array(r, "embedding"));
    }
    return loaded;
}

std::uint64_t bind_trace(core::db::ConnectionPool& pool, const std::string& file_uuid, std::int32_t trace_id,
                         std::int32_t identity_id) {
    // The parameters follow the placeholders, not the function's argument order: $1 is the
    // identity, $2 the file, $3 the trace.
    const pqxx::result r = core::db::exec(pool, fmt::format(kBindTrace, pool.table("face_detections")),
                                          core::db::Params().add(identity_id).add(file_uuid).add(trace_id));
    return static_cast<std::uint64_t>(r.affected_rows());
}

std::uint64_t write_name_bindings(core::db::ConnectionPool& pool, const std::string& file_uuid,
                                  const MatchMap<std::string>& matches) {
    namespace row = core::db::row;
    const std::string lookup = fmt::format(kSelectSeedByName, pool.table("identities"));
    std::uint64_t bound = 0;
    for (const auto& [trace_id, name] : matches) {
        // The lookup stands outside the try block on purpose of scope: its failure ends the whole
        // run, while a failed update costs one trace.
        const pqxx::result rows = core::db::exec(pool, lookup, core::db::Params().add(name));
        if (rows.empty()) continue;  // renamed or deleted since the seeds were read
        const std::int32_t identity_id = row::int32(rows[0], "id");
        try {
            bind_trace(pool, file_uuid, trace_id, identity_id);
            // Counts updates that did not throw, whatever number of rows they touched.
            ++bound;
        } catch (const core::db::DatabaseError& e) {
            spdlog::warn("[FaceMatch] Failed to bind trace {}: {}", trace_id, core::text::trim_end(e.what()));
        }
    }
    return bound;
}

std::uint64_t match_faces_iterative(core::db::ConnectionPool& pool, const std::string& file_uuid) {
    const std::vector<SeedIdentity> seeds = load_seeds(pool);
    if (seeds.empty()) {
        spdlog::warn("[FaceMatch] No TMDb identities with face embeddings");
        return 0;
    }
    spdlog::info("[FaceMatch] Loaded {} TMDb seed identities", seeds.size());

    LoadedTraces loaded = load_traces(pool, file_uuid);
    if (loaded.rows == 0) {
        spdlog::warn("[FaceMatch] No face detections with embeddings");
        return 0;
    }
    // Descending order makes the embedding with the largest first component the representative
    // used from round 2 on.
    prepare_traces(loaded.traces, SortDirection::Descending);
    const std::size_t trace_count = loaded.traces.size();
    spdlog::info("[FaceMatch] Loaded {} traces with {} faces", trace_count, loaded.rows);

    MatchMap<std::string> matches =
        match_against_seeds<std::string>(loaded.traces, seeds, &seed_name);
    spdlog::info("[FaceMatch] Round 1: {} matched ({}%)", matches.size(),
                 percent_of(matches.size(), trace_count));
    // grow_matches returns after its last round, so these lines appear together once all rounds
    // are done, not as each one ends.
    for (const RoundOutcome& r : grow_matches(loaded.traces, matches)) {
        spdlog::info("[FaceMatch] Round {}: +{} matched (total {}, {}%)", r.round, r.added,
                     r.matched, percent_of(r.matched, trace_count));
    }

    const std::uint64_t bound = write_name_bindings(pool, file_uuid, matches);
    spdlog::info("[FaceMatch] Done: {}/{} traces matched ({}%)", matches.size(), trace_count,
                 percent_of(matches.size(), trace_count));
    return bound;
}

}  // namespace quorvane::agents::identity
