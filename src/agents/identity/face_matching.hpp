#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvane::core::db {
class ConnectionPool;  // core/db/pool.hpp
}  // namespace quorvane::core::db

// The identity agent's face matching: the binding of a video's face traces to seed identities by
// face similarity.
//
// The matching steps (sort, thinning, rounds) are pure functions with no shared state: any
// number may run at once on different threads. match_faces_iterative talks to PostgreSQL through
// the pool it is given and logs its progress; it is safe to run on several threads at once
// (statements stand alone; the last write of a trace wins).
//
// The TMDb face matching reuses the matching steps: they take the sort direction of a trace's
// embeddings and the key a match records (the seed's name here, the seed's id there) as
// parameters, and log nothing, so each caller logs its own lines.
namespace quorvane::agents::identity {

using Embedding = std::vector<float>;

// Cosine similarity accumulated in single precision in index order; 0 when the lengths differ,
// either is empty or either norm is zero. A NaN component gives NaN, which never matches.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// A seed identity: an `identities` row with source 'tmdb' and a face embedding.
struct SeedIdentity {
    std::int32_t id = 0;
    std::string name;
    Embedding embedding;
};

// Trace id to that trace's embeddings in row order; after prepare_traces, sorted and thinned,
// the first being the trace's representative. Ordered by trace id so runs are repeatable.
using TraceMap = std::map<std::int32_t, std::vector<Embedding>>;

// The file's detections as loaded: the traces, and how many rows they came from.
struct LoadedTraces {
    TraceMap traces;
    std::size_t rows = 0;
};

// Order of a trace's embeddings by their first component. The identity agent puts the largest
// first; the TMDb matching the smallest.
enum class SortDirection { Descending, Ascending };

// Sorts one trace's embeddings by first component, stably (equal components keep row order).
// An empty embedding has no first component and goes after all others. When any first
// component is NaN the embeddings that have one keep their row order: NaN is unordered, and a
// comparator that treats it as equal to everything is no ordering at all.
void sort_embeddings(std::vector<Embedding>& embeddings, SortDirection direction);

// Drops, walking in order, each embedding whose similarity with the last one kept is above 0.99
// in single precision (a similarity equal to 0.99f is kept); the first is always kept.
void thin_embeddings(std::vector<Embedding>& embeddings);

// sort_embeddings on every trace of two or more embeddings, then thin_embeddings on every trace.
void prepare_traces(TraceMap& traces, SortDirection direction);

// What a match records for a seed: its name (identity agent) or its id (TMDb matching). The
// templates below are instantiated for these two key types only (std::string, std::int32_t).
template <typename Key>
using SeedKey = Key (*)(const SeedIdentity& seed);
inline std::string seed_name(const SeedIdentity& seed) { return seed.name; }
inline std::int32_t seed_id(const SeedIdentity& seed) { return seed.id; }

// Trace id to the key of the seed it matched.
template <typename Key>
using MatchMap = std::map<std::int32_t, Key>;

// Key to the kept embeddings of every trace matched to it (pointers into the trace map, which
// must outlive the pool). Seeds that share a key share one entry.
template <typename Key>
using MatchPool = std::map<Key, std::vector<const Embedding*>>;

// Similarities at or above this match.
inline constexpr float kMatchThreshold = 0.5f;
// Rounds 2 up to this one grow the matches; a round adding fewer than kMinAddedToContinue ends it.
inline constexpr int kLastRound = 10;
inline constexpr std::size_t kMinAddedToContinue = 5;

// Round 1: every trace against every seed in list order, over all its kept embeddings; a
// strictly greater similarity replaces the best (which starts at 0), so ties go to the earlier
// seed. A best of at least 0.5 matches the trace to that seed's key. Traces must be prepared.
template <typename Key>
MatchMap<Key> match_against_seeds(const TraceMap& traces, const std::vector<SeedIdentity>& seeds,
                                  SeedKey<Key> key_of);

// The pool of the current matches: every kept embedding of each matched trace under its key.
template <typename Key>
MatchPool<Key> build_pool(const TraceMap& traces, const MatchMap<Key>& matches);

// One growing round: each unmatched trace's representative against every embedding of the
// pool; a best of at least 0.5 (strictly greater replaces, best starts at 0) is noted. Returns
// the noted pairs without applying them.
template <typename Key>
MatchMap<Key> match_against_pool(const TraceMap& traces, const MatchMap<Key>& matches,
                                 const MatchPool<Key>& pool);

struct RoundOutcome {
    int round = 0;           // 2 to kLastRound
    std::size_t added = 0;   // traces matched in this round
    std::size_t matched = 0; // traces matched after it
};

// Rounds 2 to kLastRound: each builds the pool from the matches so far, runs
// match_against_pool and only then adds what it found to `matches`; stops after a round that
// added fewer than kMinAddedToContinue. Returns one outcome per round run, in order.
template <typename Key>
std::vector<RoundOutcome> grow_matches(const TraceMap& traces, MatchMap<Key>& matches);

// part × 100 / whole, truncated; 0 when whole is 0.
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole);

// Loads the seeds: `identities` rows with source 'tmdb' and a face embedding, in the order the
// database returns them. Throws DatabaseError when the query fails or a row does not decode (a
// NULL name, a NULL element in the embedding).
std::vector<SeedIdentity> load_seeds(core::db::ConnectionPool& pool);

// Loads the file's detections that have a trace id and an embedding, ordered by trace id, into
// a trace map (row order kept within a trace; not yet sorted or thinned). Throws DatabaseError
// as load_seeds.
LoadedTraces load_traces(core::db::ConnectionPool& pool, const std::string& file_uuid);

// Sets identity_id of every detection of the trace in the file to `identity_id`. Returns the
// number of rows changed. Throws DatabaseError when the update fails.
std::uint64_t bind_trace(core::db::ConnectionPool& pool, const std::string& file_uuid, std::int32_t trace_id,
                         std::int32_t identity_id);

// The write phase of the identity agent: for each match, the first 'tmdb' identity row with the
// matched name, then identity_id of every detection of the trace in the file set to it. A
// trace whose name no longer finds a row is skipped. An update that fails is logged at warn
// level with the trace id and the error, not counted, and the run goes on. Returns the number of
// updates that succeeded. Throws DatabaseError when a lookup fails (updates already made stay).
std::uint64_t write_name_bindings(core::db::ConnectionPool& pool, const std::string& file_uuid,
                                  const MatchMap<std::string>& matches);

// Binds the file's face traces to seed identities by name: seeds, detections, rounds 1 to 10,
// then write_name_bindings, logging each step (seeds, traces, every round, the outcome) at info
// level. Returns the number of successful binding updates; 0, with a warn line, when there are no seeds (the
// detections are then not read) or no detections with an embedding. Throws DatabaseError when a
// query or lookup fails; nothing of the failure is logged here.
std::uint64_t match_faces_iterative(core::db::ConnectionPool& pool, const std::string& file_uuid);

}  // namespace quorvane::agents::identity
