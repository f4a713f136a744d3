/*
 * Works out who appears and speaks in a video and serves the result over HTTP. A run reads the
 * face document and, when present, the ASRX document, measures how far each person's frames fall
 * inside each speaker's segments, and stores one automatic identity per person. Face matching then
 * writes identities onto detections, and speaker binding reads those rows back, so that order
 * matters. The analysis and matching steps work on values passed to them; the database and the
 * output directory are the state that runs share. The suggestion handlers at the end either reuse
 * the analysis or query the database directly.
 */
#include "agents/identity/identity_agent.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/trace_bindings.hpp"
#include "core/error.hpp"
#include "core/file_text.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::agents::identity {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Frame numbers are turned into seconds at this fixed rate, whatever the video's own.
constexpr double kFramesPerSecond = 25.0;
// A speaker is selected above this share of the person's frames (not at it).
constexpr double kOverlapThreshold = 0.5;
// Adjacent embeddings of a trace more similar than this are the same face twice.
constexpr float kDuplicateThreshold = 0.99f;

// The frame of a face entry: a JSON integer that fits in signed 64 bits, else nothing.
std::optional<std::int64_t> frame_of(const json& entry) {
    auto it = entry.find("frame");
    // is_number_integer is true for signed and unsigned values but false for floats, so a frame
    // written as 12.0 is refused rather than rounded.
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    // nlohmann::json stores non-negative integers from parsed text as unsigned, so this branch is
    // the usual one. The range check comes before the cast, since a value above
    // 9223372036854775807 would otherwise turn negative.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

// The low 32 bits of a frame number, as a signed value (modular in C++20).
std::int32_t low_32_bits(std::int64_t value) {
    // Large frame numbers wrap instead of failing: 4294967301 (2^32 + 5) becomes 5, and 2147483648
    // becomes -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The value of `key` when it is a JSON string.
const std::string* string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The pointer leads into the JSON document itself, so it may be used only while that document
    // is alive and unchanged.
    return it->get_ptr<const std::string*>();
}

// A segment time: `primary` when that key is present (whatever it holds), else `fallback`;
// the chosen value's number, or 0.0 when it is not a number or neither key is present.
double time_of(const json& segment, const char* primary, const char* fallback) {
    // Presence decides, not type: with start as the primary key, {"start": null, "start_time": 3}
    // yields 0.0, because the fallback is consulted only when the primary key is missing.
    auto it = segment.find(primary);
    if (it == segment.end()) it = segment.find(fallback);
    if (it == segment.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

// The speakers of a diarisation document in order of first appearance, each with its
// segments; a segment's times are read from the first key of each pair that is present.
std::vector<SpeakerData> speakers_of(const json& asrx, const char* start_key, const char* start_fallback,
                                     const char* end_key, const char* end_fallback) {
    std::vector<SpeakerData> speakers;
    // This also catches the discarded value a non-throwing parse returns for malformed text, which
    // is not an object, so bind_speakers needs no check of its own.
    if (!asrx.is_object()) return speakers;
    auto segments = asrx.find("segments");
    if (segments == asrx.end() || !segments->is_array()) return speakers;

    // Maps a speaker id to an index in speakers. An index stays valid when the vector grows, where
    // a pointer or reference to an element would not.
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& segment : *segments) {
        if (!segment.is_object()) continue;
        const std::string* speaker_id = string_member(segment, "speaker_id");
        // Unlike the times, the id falls back whenever speaker_id is not a string, so a numeric
        // speaker_id next to a textual speaker still gives a speaker.
        if (!speaker_id) speaker_id = string_member(segment, "speaker");
        if (!speaker_id) continue;
        const double start = time_of(segment, start_key, start_fallback);
        const double end = time_of(segment, end_key, end_fallback);
        // The size is taken before the push below, so a new id maps to the slot it is about to
        // fill; for a known id the map is left alone.
        auto [it, inserted] = position.try_emplace(*speaker_id, speakers.size());
        if (inserted) speakers.push_back({*speaker_id, {}});
        speakers[it->second].segments.emplace_back(start, end);
    }
    return speakers;
}

// 0.7 + 0.2 × ratio with the product rounded before the sum: a fused multiply-add would round
// once and could give a different last digit than the one readers of stored results expect.
double confidence_for(double highest_ratio) {
    // volatile forces the product to be stored as a double before the addition, which keeps the
    // compiler from fusing the two steps. A ratio of 0.8 gives about 0.16 here and 0.86 in the
    // end.
    volatile double scaled = 0.2 * highest_ratio;
    return 0.7 + scaled;
}

// The separator goes before each part except the first, so one part comes back unchanged and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---- person and speaker overlap ----

void to_json(ordered_json& out, const IdentityEvidence& evidence) {
    out = ordered_json::object();
    // An absent similarity is written as null, so the key is present either way. Both arms are
    // wrapped in ordered_json because the conditional operator needs one common type.
    out["face_similarity"] =
        evidence.face_similarity ? ordered_json(*evidence.face_similarity) : ordered_json(nullptr);
    out["speaker_overlap"] = evidence.speaker_overlap;
    out["time_overlap"] = evidence.time_overlap;
    out["frame_ratio"] = evidence.frame_ratio;
}

void to_json(ordered_json& out, const IdentityResult& result) {
    // ordered_json keeps insertion order, so the sequence of assignments below is the key order
    // clients see.
    out = ordered_json::object();
    out["identity_id"] = result.identity_id;
    out["person_ids"] = result.person_ids;
    out["speaker_ids"] = result.speaker_ids;
    out["confidence"] = result.confidence;
    ordered_json evidence;
    to_json(evidence, result.evidence);
    out["evidence"] = std::move(evidence);
    out["reasoning"] = result.reasoning;
}

// Groups the entries of the frames array by person, in order of first appearance. A person is
// created together with a first frame, so those returned here have at least one, which
// analyze_person_speaker_overlap relies on when it divides by the frame count.
std::vector<PersonData> extract_persons_from_face_data(const json& face_data) {
    std::vector<PersonData> persons;
    if (!face_data.is_object()) return persons;
    auto frames = face_data.find("frames");
    if (frames == face_data.end() || !frames->is_array()) return persons;

    std::unordered_map<std::string, std::size_t> position;
    for (const auto& entry : *frames) {
        if (!entry.is_object()) continue;
        const auto frame = frame_of(entry);
        // The frame is checked before the person id, so a person whose entries all lack a usable
        // frame does not appear in the result.
        if (!frame) continue;
        const std::string* person_id = string_member(entry, "person_id");
        if (!person_id) continue;
        auto [it, inserted] = position.try_emplace(*person_id, persons.size());
        if (inserted) persons.push_back({*person_id, {}});
        // Repeated frames are kept and count separately, both in the overlap and in the total it
        // is divided by.
        persons[it->second].frames.push_back(low_32_bits(*frame));
    }
    return persons;
}

std::vector<SpeakerData> extract_speakers_from_asrx_data(const json* asrx_data) {
    // A null pointer stands for a video without an ASRX document, which is a normal case: the
    // analysis then runs with no speakers.
    if (!asrx_data) return {};
    return speakers_of(*asrx_data, "start", "start_time", "end", "end_time");
}

// Counts the person's frames whose time falls in some segment of the speaker. With a segment from
// 1.0 to 2.0 seconds, frames 25 to 50 are inside, both ends included, and frame 51 at 2.04 seconds
// is not.
std::int32_t calculate_overlap(const PersonData& person, const SpeakerData& speaker) {
    std::int32_t count = 0;
    for (const std::int32_t frame : person.frames) {
        // The constant is a double, so the division keeps fractions: frame 30 is 1.2 seconds, not
        // 1.
        const double t = frame / kFramesPerSecond;
        // any_of stops at the first segment that holds the time, so a frame covered by two
        // overlapping segments still counts once and the ratio cannot exceed 1.
        const bool inside =
            std::any_of(speaker.segments.begin(), speaker.segments.end(),
                        [t](const auto& s) { return s.first <= t && t <= s.second; });
        if (inside) ++count;
    }
    return count;
}

// Gives one result per person, in input order. For a person with 10 frames, 6 inside speaker A and
// 8 inside speaker B, the ratios 0.6 and 0.8 select both speakers, and the higher one sets the
// confidence: 0.7 + 0.2 × 0.8 = 0.86.
std::vector<IdentityResult> analyze_person_speaker_overlap(
    const std::vector<PersonData>& persons, const std::vector<SpeakerData>& speakers) {
    std::vector<IdentityResult> results;
    results.reserve(persons.size());
    for (std::size_t i = 0; i < persons.size(); ++i) {
        const PersonData& person = persons[i];
        const double frame_count = static_cast<double>(person.frames.size());

        IdentityResult result;
        // The id is just the person's position counted from 1. It identifies a result within one
        // response and is not a database key.
        result.identity_id = fmt::format("identity_{}", i + 1);
        double highest = 0.0;
        for (const SpeakerData& speaker : speakers) {
            // With no frames this would be 0 / 0, a NaN, which fails the comparison below and
            // selects no speaker.
            const double ratio = calculate_overlap(person, speaker) / frame_count;
            if (ratio > kOverlapThreshold) {
                result.speaker_ids.push_back(speaker.speaker_id);
                // Updated only for selected speakers, so a person whose best ratio is 0.4 reports
                // an overlap of 0, not 0.4.
                if (ratio > highest) highest = ratio;
            }
        }
        if (result.speaker_ids.empty()) {
            result.confidence = 0.5;
            result.reasoning = "Person has no speaker overlap";
        } else {
            result.confidence = confidence_for(highest);
            result.reasoning =
                "Person has high overlap with speakers: " + join(result.speaker_ids, ", ");
        }
        result.evidence.speaker_overlap = highest;
        result.evidence.time_overlap = highest;
        // A plain scale with no upper limit: 250 frames give 0.25 and 2500 give 2.5.
        result.evidence.frame_ratio = frame_count / 1000.0;
        result.person_ids = {person.person_id};
        results.push_back(std::move(result));
    }
    return results;
}

// ---- face matching ----

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    // A face and a seed with embeddings of different lengths score 0, which lies below the match
    // threshold, so they are treated as different people rather than as an error.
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
    // Without this test an all-zero vector would divide zero by zero, and the resulting NaN would
    // spread to the caller's comparisons.
    if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
    return dot / (norm_a * norm_b);
}

void sort_embeddings(std::vector<Embedding>& embeddings, SortDirection direction) {
    // Embeddings without a first component go last, in row order.
    const auto with_first = std::stable_partition(
        embeddings.begin(), embeddings.end(), [](const Embedding& e) { return !e.empty(); });
    const bool any_nan = std::any_of(embeddings.begin(), with_first,
                                     [](const Embedding& e) { return std::isnan(e.front()); });
    // By now the empty embeddings have already been moved to the back, so that part of the
    // ordering holds even when sorting is given up.
    if (any_nan) return;
    const auto larger_first = [](const Embedding& a, const Embedding& b) {
        return a.front() > b.front();
    };
    const auto smaller_first = [](const Embedding& a, const Embedding& b) {
        return a.front() < b.front();
    };
    // The sort covers the range up to with_first only, because the comparators call front() and
    // must not meet an empty embedding.
    if (direction == SortDirection::Descending) {
        std::stable_sort(embeddings.begin(), with_first, larger_first);
    } else {
        std::stable_sort(embeddings.begin(), with_first, smaller_first);
    }
}

void thin_embeddings(std::vector<Embedding>& embeddings) {
    if (embeddings.empty()) return;
    std::vector<Embedding> kept;
    // Moved in before the loop so that kept.back() has an element from the first comparison on.
    // After sorting, this is also the embedding the growing rounds use for the trace.
    kept.push_back(std::move(embeddings.front()));
    for (std::size_t i = 1; i < embeddings.size(); ++i) {
        if (cosine_similarity(kept.back(), embeddings[i]) > kDuplicateThreshold) continue;
        kept.push_back(std::move(embeddings[i]));
    }
    // The moves above leave hollow vectors behind in embeddings; this assignment replaces them
    // along with the dropped duplicates.
    embeddings = std::move(kept);
}

void prepare_traces(TraceMap& traces, SortDirection direction) {
    for (auto& [trace_id, embeddings] : traces) {
        // Sorting comes before thinning because thinning compares along the order it is given and
        // keeps whatever stands first. A trace with one embedding has nothing to sort.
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
                // The best is kept across all seeds and all embeddings of the trace. If one view
                // scores 0.62 against seed A and another 0.71 against seed B, the trace goes to B.
                if (similarity > best) {
                    best = similarity;
                    best_seed = &seed;
                }
            }
        }
        // The threshold is inclusive: a best of 0.5 matches and 0.49 does not. The null test
        // guards the dereference in case the threshold is ever lowered to 0.
        if (best_seed && best >= kMatchThreshold) matches.emplace(trace_id, key_of(*best_seed));
    }
    return matches;
}

template <typename Key>
MatchPool<Key> build_pool(const TraceMap& traces, const MatchMap<Key>& matches) {
    MatchPool<Key> pool;
    for (const auto& [trace_id, key] : matches) {
        auto trace = traces.find(trace_id);
        // A matched id that has no trace is skipped before pool[key] runs, so it does not leave an
        // empty entry behind.
        if (trace == traces.end()) continue;
        auto& entry = pool[key];
        // The loop variable must stay a reference: with a copy, the stored address would point at
        // a temporary that is gone after the iteration.
        for (const Embedding& embedding : trace->second) entry.push_back(&embedding);
    }
    return pool;
}

template <typename Key>
MatchMap<Key> match_against_pool(const TraceMap& traces, const MatchMap<Key>& matches,
                                 const MatchPool<Key>& pool) {
    MatchMap<Key> found;
    for (const auto& [trace_id, embeddings] : traces) {
        if (matches.count(trace_id) > 0 || embeddings.empty()) continue;
        // Round 1 tries all views of a trace, but here one view speaks for it, against all pooled
        // views. That limits the work, since the pool grows with each match.
        const Embedding& representative = embeddings.front();
        float best = 0.0f;
        const Key* best_key = nullptr;
        for (const auto& [key, members] : pool) {
            for (const Embedding* member : members) {
                const float similarity = cosine_similarity(representative, *member);
                // Equal scores keep the key met first, which is the smaller one in map order, so
                // the outcome does not depend on the order in which traces joined.
                if (similarity > best) {
                    best = similarity;
                    best_key = &key;
                }
            }
        }
        if (best_key && best >= kMatchThreshold) found.emplace(trace_id, *best_key);
    }
    return found;
}

// Lets matches spread through resemblance: a trace too unlike the seed itself can still match a
// trace that was bound to it. If rounds 2, 3 and 4 add 7, 5 and 4 traces, all three outcomes are
// returned and round 5 does not run.
template <typename Key>
std::vector<RoundOutcome> grow_matches(const TraceMap& traces, MatchMap<Key>& matches) {
    std::vector<RoundOutcome> outcomes;
    for (int round = 2; round <= kLastRound; ++round) {
        const std::size_t before = matches.size();
        MatchMap<Key> found;
        {
            // The pool is rebuilt each round from all matches so far and dropped before they
            // change, so match_against_pool sees a fixed picture and the order of traces within a
            // round has no influence.
            const MatchPool<Key> pool = build_pool(traces, matches);
            found = match_against_pool(traces, matches, pool);
        }
        // Applied only now: what a round finds joins the pool from the next round on.
        matches.merge(found);
        const std::size_t added = matches.size() - before;
        outcomes.push_back({round, added, matches.size()});
        if (added < kMinAddedToContinue) break;
    }
    return outcomes;
}

// Only the signatures are visible to other source files, so the bodies above must be instantiated
// here for both key types, or callers fail to link.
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

std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
    // Truncates rather than rounds, so 100 appears only when the part reaches the whole: 199 of
    // 200 gives 99.
    return whole == 0 ? 0 : part * 100 / whole;
}

namespace {

// The placeholder is the schema-qualified table name.
constexpr const char* kSelectSeeds =
    "SELECT id, name, face_embedding::real[] FROM {} "
    "WHERE source='tmdb' AND face_embedding IS NOT NULL";
constexpr const char* kSelectDetections =
    "SELECT trace_id, embedding FROM {} "
    "WHERE file_uuid=$1 AND trace_id IS NOT NULL AND embedding IS NOT NULL ORDER BY trace_id";
// The name is not required to be unique here, so the lookup may return several rows, and
// write_name_bindings takes the first the database hands back.
constexpr const char* kSelectSeedByName = "SELECT id FROM {} WHERE name=$1 AND source='tmdb'";
constexpr const char* kBindTrace =
    "UPDATE {} SET identity_id=$1 WHERE file_uuid=$2 AND trace_id=$3";

// The client's message without the line break it ends with.
std::string_view trimmed(const char* message) { return core::text::trim_end(message); }

}  // namespace

std::vector<SeedIdentity> load_seeds(core::db::ConnectionPool& pool) {
    namespace row = core::db::row;
    const pqxx::result rows =
        core::db::exec(pool, fmt::format(kSelectSeeds, pool.table("identities")));
    std::vector<SeedIdentity> seeds;
    seeds.reserve(rows.size());
    for (const auto& r : rows) {
        // The braces fill SeedIdentity by position, so these values must keep the order of its
        // fields: id, name, embedding.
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
    // match_faces_iterative uses this count to tell a file without usable detections from one with
    // traces, and stops before matching when it is 0.
    loaded.rows = rows.size();
    for (const auto& r : rows) {
        // Embeddings are appended as the rows arrive; sorting and thinning are left to
        // prepare_traces.
        loaded.traces[row::int32(r, "trace_id")].push_back(row::float32_array(r, "embedding"));
    }
    return loaded;
}

std::uint64_t write_name_bindings(core::db::ConnectionPool& pool, const std::string& file_uuid,
                                  const MatchMap<std::string>& matches) {
    namespace row = core::db::row;
    // A table name cannot be a bound parameter, so it is formatted into the text once here, while
    // names and ids travel as parameters in the loop.
    const std::string lookup = fmt::format(kSelectSeedByName, pool.table("identities"));
    const std::string bind = fmt::format(kBindTrace, pool.table("face_detections"));
    std::uint64_t bound = 0;
    for (const auto& [trace_id, name] : matches) {
        const pqxx::result rows = core::db::exec(pool, lookup, core::db::Params().add(name));
        if (rows.empty()) continue;  // renamed or deleted since the seeds were read
        const std::int32_t identity_id = row::int32(rows[0], "id");
        // Only the update is covered. One trace that cannot be written leaves the rest to be
        // tried, whereas an exception from the lookup above leaves the function.
        try {
            core::db::exec(pool, bind,
                           core::db::Params().add(identity_id).add(file_uuid).add(trace_id));
            ++bound;
        } catch (const core::db::DatabaseError& e) {
            spdlog::warn("[FaceMatch] Failed to bind trace {}: {}", trace_id, trimmed(e.what()));
        }
    }
    return bound;
}

std::uint64_t match_faces_iterative(core::db::ConnectionPool& pool, const std::string& file_uuid) {
    // The seeds are read first because without them the larger read of detections would serve no
    // purpose.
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
    prepare_traces(loaded.traces, SortDirection::Descending);
    const std::size_t trace_count = loaded.traces.size();
    spdlog::info("[FaceMatch] Loaded {} traces with {} faces", trace_count, loaded.rows);

    // Passing seed_name makes the seed's name the key, so seeds with the same name pool their
    // traces, and the id is looked up again when writing.
    MatchMap<std::string> matches =
        match_against_seeds<std::string>(loaded.traces, seeds, &seed_name);
    spdlog::info("[FaceMatch] Round 1: {} matched ({}%)", matches.size(),
                 percent_of(matches.size(), trace_count));
    // Each total already includes round 1. With 10 traces, 4 matched in round 1 and 5 in round 2,
    // the line for round 2 reads +5, total 9, 90%.
    for (const RoundOutcome& r : grow_matches(loaded.traces, matches)) {
        spdlog::info("[FaceMatch] Round {}: +{} matched (total {}, {}%)", r.round, r.added,
                     r.matched, percent_of(r.matched, trace_count));
    }

    const std::uint64_t bound = write_name_bindings(pool, file_uuid, matches);
    spdlog::info("[FaceMatch] Done: {}/{} traces matched ({}%)", matches.size(), trace_count,
                 percent_of(matches.size(), trace_count));
    // This can be lower than the matched count logged above, since traces whose name has gone or
    // whose update failed are not in it.
    return bound;
}

// ---- the video's result files ----

bool is_safe_file_uuid(std::string_view file_uuid) noexcept {
    // The value becomes a directory name and a file name prefix, so it must be one plain path
    // component. A single or double dot holds no separator but would name the output directory
    // itself or its parent.
    if (file_uuid.empty() || file_uuid == "." || file_uuid == "..") return false;
    // The length is given because the set contains a NUL character; built from the bare literal,
    // the view would end before it and NUL would go unchecked.
    return file_uuid.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

namespace fs = std::filesystem;

// Any entry at `path`, a directory or another file included (a link counts when its target
// exists); an error asking counts as none.
bool entry_exists(const fs::path& path) {
    // The overload taking an error code reports failures through ec instead of throwing, so a path
    // that cannot be queried simply moves the search on.
    std::error_code ec;
    return fs::exists(path, ec);
}

// The per-video file first, then the flat one; only names that exist.
std::optional<fs::path> first_present(const fs::path& out, const std::string& file_uuid,
                                      const char* suffix) {
    // Both callers pass through here, so no path is built from a name that fails the check; such a
    // name looks the same as a missing file.
    if (!is_safe_file_uuid(file_uuid)) return std::nullopt;
    const std::string name = file_uuid + suffix;
    fs::path nested = out / file_uuid / name;
    // Existence alone decides. If the per-video entry is there but cannot be read, the flat file
    // is not tried, and the error surfaces in read_text_file.
    if (entry_exists(nested)) return nested;
    fs::path flat = out / name;
    if (entry_exists(flat)) return flat;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> face_clustered_path(const fs::path& out, const std::string& file_uuid) {
    return first_present(out, file_uuid, ".face_clustered.json");
}

std::optional<fs::path> asrx_path(const fs::path& out, const std::string& file_uuid) {
    return first_present(out, file_uuid, ".asrx.json");
}

std::string read_text_file(const fs::path& path) {
    core::FileReadFailure failure;
    std::optional<std::string> text = core::read_file(path, &failure);
    if (!text) throw Error(failure.code.message());
    // Checked before any parsing, so bad bytes are reported as a read failure, not as a parse
    // failure.
    if (!core::text::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
    // The move is needed because *text is not a plain local variable name; without it the whole
    // file content would be copied on return.
    return std::move(*text);
}

// ---- speaker binding ----

namespace {

// The speaker table of speaker binding, in order of first appearance. Its time keys are read
// in the other order than the overlap analysis reads them (start_time before start).
std::vector<SpeakerData> binding_speakers(const json& asrx) {
    return speakers_of(asrx, "start_time", "start", "end_time", "end");
}

// The trace's frames that some segment of the speaker holds, each entry counted by itself.
std::size_t frames_inside(const std::vector<std::int32_t>& frames, const SpeakerData& speaker) {
    std::size_t count = 0;
    for (const std::int32_t frame : frames) {
        // The same frame rate as in calculate_overlap, so both analyses place a given frame at the
        // same second.
        const double t = frame / kFramesPerSecond;
        for (const auto& [start, end] : speaker.segments) {
            if (start <= t && t <= end) {
                ++count;
                // Leaves the segment loop at the first hit; without it overlapping segments could
                // push the count above the number of frames.
                break;
            }
        }
    }
    return count;
}

// A binding covers more than this share of the trace's frames (not exactly it).
constexpr double kSpeakerBindThreshold = 0.3;

// Only detections that carry an identity contribute frames, so the shares computed later refer to
// the identified part of a trace. PostgreSQL names the unaliased second column array_agg, the name
// bind_speakers reads.
constexpr const char* kSelectIdentifiedTraces =
    "SELECT trace_id, array_agg(frame_number ORDER BY frame_number) FROM {} "
    "WHERE file_uuid=$1 AND trace_id IS NOT NULL AND identity_id IS NOT NULL GROUP BY trace_id";
// The detections of one trace could in principle carry different identities; LIMIT 1 takes
// whichever row the database returns first.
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

// Compact JSON text that keeps the keys in the order they were set (a bound jsonb parameter).
std::string ordered_text(const ordered_json& value) {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // would throw and cost the caller the whole row.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// Binds to each identified trace the speaker who covers most of its frames, when that share is
// large enough. It reads the identities that face matching wrote, so it must run after it. Missing
// traces, a missing or unreadable ASRX file and a file without speakers all return 0 without an
// error; a failed query throws.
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
    if (auto path = asrx_path(core::config::current_output_dir(), file_uuid)) {
        try {
            // The text is assigned only if the read succeeds, so after a failure the optional
            // stays empty and the check below handles it like a missing file.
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
    // After a failed parse this yields an empty list, so malformed JSON ends at the same message
    // as a document without speakers.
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
        // Protects the ratio below from a division by zero.
        if (frames.empty()) continue;
        const pqxx::result identity =
            core::db::exec(pool, lookup, core::db::Params().add(file_uuid).add(trace_id));
        if (identity.empty()) continue;  // unbound since the traces were read
        const std::int32_t identity_id = row::int32(identity[0], "identity_id");

        const SpeakerData* best = nullptr;
        std::size_t best_count = 0;
        for (const SpeakerData& speaker : speakers) {
            const std::size_t count = frames_inside(frames, speaker);
            // Strictly greater, so a tie stays with the speaker who appears first in the document,
            // and one with no frames inside is not chosen at all.
            if (count > best_count) {
                best_count = count;
                best = &speaker;
            }
        }
        const double ratio = static_cast<double>(best_count) / static_cast<double>(frames.size());
        // The share must exceed the threshold: with 100 frames, 31 inside bind and 30 do not. Only
        // the best speaker is considered, so when that one has an empty id the trace is left
        // unbound and the runner-up is not tried.
        if (!(ratio > kSpeakerBindThreshold) || !best || best->speaker_id.empty()) continue;

        ordered_json metadata = ordered_json::object();
        metadata["trace_id"] = trace_id;
        // The raw counts are stored next to the ratio, so a reader can tell 4 of 10 frames from
        // 400 of 1000.
        metadata["overlap_frames"] = best_count;
        metadata["total_frames"] = frames.size();
        metadata["overlap_ratio"] = ratio;
        try {
            // Two traces with the same identity and speaker reach the same row, which then holds
            // the confidence and metadata of the one handled last. Both add to bound, so it counts
            // writes, not distinct rows.
            core::db::exec(pool, upsert,
                           core::db::Params()
                               .add(identity_id)
                               .add(best->speaker_id)
                               .add(ratio)
                               .add(ordered_text(metadata)));
            ++bound;
        } catch (const core::db::DatabaseError& e) {
            spdlog::warn("[SpeakerBind] Failed to bind speaker {} to identity {} (trace {}): {}",
                         core::json::valid_utf8(best->speaker_id), identity_id, trace_id,
                         trimmed(e.what()));
        }
    }
    // The second number is all identified traces, including those skipped for too little overlap.
    spdlog::info("[SpeakerBind] Created {}/{} speaker bindings", bound, traces.size());
    return bound;
}

// ---- the agent run and the analyze endpoint ----

void to_json(ordered_json& out, const AnalyzeIdentityResponse& response) {
    out = ordered_json::object();
    out["success"] = response.success;
    out["file_uuid"] = response.file_uuid;
    ordered_json identities = ordered_json::array();
    for (const IdentityResult& result : response.identities) {
        // A fresh object for each result, since it is moved into the array at the end of the pass.
        ordered_json one;
        to_json(one, result);
        identities.push_back(std::move(one));
    }
    out["identities"] = std::move(identities);
    ordered_json status = ordered_json::object();
    status["status"] = response.processing_status.status;
    status["persons_analyzed"] = response.processing_status.persons_analyzed;
    status["identities_created"] = response.processing_status.identities_created;
    status["merges_suggested"] = response.processing_status.merges_suggested;
    out["processing_status"] = std::move(status);
}

namespace {

// Which document failed, and how.
enum class DocumentStage { ReadFace, ParseFace, ReadAsrx, ParseAsrx };

// A document that could not be read or parsed: the reader's or the parser's own message.
struct DocumentError {
    // Lets analyze_identity pick the wording of its error; run_identity_agent passes on the
    // message alone.
    DocumentStage stage;
    std::string message;
};

struct Documents {
    json face;
    // Empty when the video has no ASRX file, which is not an error.
    std::optional<json> asrx;
};

// Reads and parses the video's documents; nullopt when there is no face document. Throws
// DocumentError. The ASRX document is looked at only once the face document parsed.
std::optional<Documents> load_documents(const fs::path& out, const std::string& file_uuid) {
    const std::optional<fs::path> face_path = face_clustered_path(out, file_uuid);
    if (!face_path) return std::nullopt;
    const auto read = [](const fs::path& path, DocumentStage stage) {
        try {
            return read_text_file(path);
        } catch (const Error& e) {
            // DocumentError does not derive from std::exception, so handlers for that type do not
            // catch it. Callers of load_documents must catch it by its own name.
            throw DocumentError{stage, e.what()};
        }
    };
    const auto parse = [](const std::string& text, DocumentStage stage) {
        try {
            // Here malformed JSON throws and ends the run, unlike in bind_speakers, where the same
            // document would just count as having no speakers.
            return json::parse(text);
        } catch (const json::exception& e) {
            throw DocumentError{stage, e.what()};
        }
    };
    Documents docs;
    docs.face = parse(read(*face_path, DocumentStage::ReadFace), DocumentStage::ParseFace);
    // A missing ASRX file is accepted, but one that exists and cannot be read or parsed fails the
    // whole load, even though the face document was fine.
    if (auto path = asrx_path(out, file_uuid)) {
        docs.asrx = parse(read(*path, DocumentStage::ReadAsrx), DocumentStage::ParseAsrx);
    }
    return docs;
}

// Carries the counts and results of one run back to both entry points, the logging agent run and
// the HTTP endpoint.
struct PipelineOutcome {
    std::size_t persons = 0;
    std::vector<IdentityResult> results;
    std::uint64_t face_matches = 0;      // 0 when face matching failed
    std::uint64_t speaker_bindings = 0;  // 0 when speaker binding failed
};

// One row per video and person: a later run (a second analyze, a suggestion, the next job of
// the video) refreshes the analysis in the metadata and keeps what others changed since: the
// name, the status and any other metadata key (a merge's "merged_into").
constexpr const char* kUpsertAutoIdentity =
    "INSERT INTO {} AS i (name, identity_type, source, metadata, status, source_file_uuid, source_person_id) "
    "VALUES ($1, 'people', 'auto', $2::jsonb, 'pending', $3, $4) "
    "ON CONFLICT (source_file_uuid, source_person_id) "
    "DO UPDATE SET metadata = COALESCE(i.metadata, '{{}}'::jsonb) || EXCLUDED.metadata";

// Builds the JSON that the upsert merges into the row. The merge replaces top-level keys, so a
// rerun renews all the keys set here, with evidence swapped as a whole, and leaves keys not named
// here in place.
std::string identity_metadata(const IdentityResult& result) {
    ordered_json metadata = ordered_json::object();
    metadata["source"] = "identity_agent";
    metadata["trace_ids"] = result.person_ids;
    metadata["speaker_ids"] = result.speaker_ids;
    metadata["confidence"] = result.confidence;
    ordered_json evidence = ordered_json::object();
    evidence["speaker_overlap"] = result.evidence.speaker_overlap;
    evidence["frame_ratio"] = result.evidence.frame_ratio;
    metadata["evidence"] = std::move(evidence);
    metadata["reasoning"] = result.reasoning;
    return ordered_text(metadata);
}

// One automatic identity per result and video, each upsert on its own; a failure is logged and
// the next one tried.
void insert_identities(core::db::ConnectionPool& pool, const std::string& file_uuid,
                       const std::vector<IdentityResult>& results) {
    // The statement passes through fmt, which is why its empty JSON object is written with doubled
    // braces: they come out as one pair, while the single pair takes the table name.
    const std::string upsert = fmt::format(kUpsertAutoIdentity, pool.table("identities"));
    for (const IdentityResult& result : results) {
        // The person id is half of the conflict key, together with the file, so it must be the
        // same on each run for a rerun to update the row instead of adding one.
        const std::string person = result.person_ids.empty() ? std::string("unknown") : result.person_ids.front();
        const std::string name = "person_" + person;
        try {
            core::db::exec(pool, upsert,
                           core::db::Params().add(name).add(identity_metadata(result)).add(file_uuid).add(person));
        } catch (const std::exception& e) {
            spdlog::warn("[IdentityAgent] Failed to insert identity {}: {}", core::json::valid_utf8(name),
                         trimmed(e.what()));
        }
    }
}

// The steps after the documents: analysis, inserts, face matching, speaker binding.
PipelineOutcome run_pipeline(core::db::ConnectionPool& pool, const std::string& file_uuid,
                             const Documents& docs) {
    // The order carries meaning: identities are stored before matching starts, matching writes
    // identities onto detections, and both the trace bindings and the speaker bindings read those.
    // The last three steps have their own try blocks, so one failing does not stop the next, and
    // its count stays 0.
    PipelineOutcome outcome;
    const std::vector<PersonData> persons = extract_persons_from_face_data(docs.face);
    const std::vector<SpeakerData> speakers =
        extract_speakers_from_asrx_data(docs.asrx ? &*docs.asrx : nullptr);
    outcome.persons = persons.size();
    outcome.results = analyze_person_speaker_overlap(persons, speakers);
    insert_identities(pool, file_uuid, outcome.results);
    try {
        outcome.face_matches = match_faces_iterative(pool, file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[IdentityAgent] Face matching failed for {}: {}", file_uuid, trimmed(e.what()));
    }
    // Also after a failed or empty matching: whatever the video's faces carry now is what its
    // trace bindings say, the name search and the scene summaries read them.
    try {
        core::db::sync_video_trace_bindings(pool, file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[IdentityAgent] Trace bindings of {} not written: {}", file_uuid, trimmed(e.what()));
    }
    // Runs even when matching threw, because detections may still carry identities from an earlier
    // run.
    try {
        outcome.speaker_bindings = bind_speakers(pool, file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[IdentityAgent] Speaker binding failed for {}: {}", file_uuid, trimmed(e.what()));
    }
    return outcome;
}

std::int32_t as_count(std::size_t n) {
    // Limits the count to 2147483647 before narrowing, so a larger value is reported as that
    // maximum and not as a negative number.
    return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Runs the pipeline with no client waiting for an answer. A refused id or a missing face document
// is logged and returns normally, while a document that cannot be read or parsed is thrown to the
// caller.
void run_identity_agent(const core::db::PostgresDb& store, const std::string& file_uuid) {
    if (!is_safe_file_uuid(file_uuid)) {
        // Quoted and escaped: the value may hold line breaks or other control characters.
        spdlog::warn("[IdentityAgent] Refusing file UUID {}: not a single path component",
                     ordered_text(ordered_json(core::json::valid_utf8(file_uuid))));
        return;
    }
    std::optional<Documents> docs;
    try {
        docs = load_documents(core::config::current_output_dir(), file_uuid);
    } catch (const DocumentError& e) {
        // Turns the internal type into Error, the type that callers outside this source file can
        // catch.
        throw Error(e.message);
    }
    if (!docs) {
        spdlog::warn("[IdentityAgent] face_clustered.json not found for {}", file_uuid);
        return;
    }
    // run_pipeline logs and absorbs failures of its database steps, so this point is reached with
    // partial results, and the summary below may show zeros for steps that failed.
    const PipelineOutcome outcome = run_pipeline(store.pool(), file_uuid, *docs);
    spdlog::info("[IdentityAgent] Done for {}: {} identities, {} face matches, {} speaker bindings",
                 file_uuid, outcome.results.size(), outcome.face_matches, outcome.speaker_bindings);
}

AnalyzeOutcome analyze_identity(const api::server::AppState& state, const AnalyzeIdentityRequest& request) {
    const std::string& u = request.file_uuid;
    // Prepared up front because two cases share it: a name that fails the check and a video
    // without a face document give the same 404.
    const HandlerFailure not_found{404, "Face clustered data not found for video: " + u};
    if (!is_safe_file_uuid(u)) return not_found;
    std::optional<Documents> docs;
    try {
        docs = load_documents(core::config::current_output_dir(), u);
    } catch (const DocumentError& e) {
        // Indexed by the numeric value of DocumentStage, so the entries must follow the order of
        // its enumerators: ReadFace is 0 and ParseAsrx is 3. A new stage needs a prefix at the
        // same position.
        static constexpr const char* kPrefixes[] = {"Failed to read face data: ", "Failed to parse face data: ",
                                                    "Failed to read asrx data: ", "Failed to parse asrx data: "};
        return HandlerFailure{500, kPrefixes[static_cast<int>(e.stage)] + e.message};
    }
    if (!docs) return not_found;
    PipelineOutcome outcome = run_pipeline(state.db->pool(), u, *docs);
    AnalyzeIdentityResponse response;
    response.file_uuid = u;
    response.processing_status.persons_analyzed = as_count(outcome.persons);
    // Must come before the move below, after which the size of outcome.results no longer tells how
    // many there were.
    response.processing_status.identities_created = as_count(outcome.results.size());
    response.identities = std::move(outcome.results);
    return response;
}

api::http::Response analyze_identity_route(api::http::RequestContext& ctx) {
    const auto request = api::http::read_body<AnalyzeIdentityRequest>(ctx);
    AnalyzeOutcome outcome = analyze_identity(ctx.state(), request);
    // Failures are sent as plain text with their own status; only the success case is JSON. The
    // std::get further down relies on this branch having returned.
    if (auto* failure = std::get_if<HandlerFailure>(&outcome)) {
        return api::http::text_response(failure->status, std::move(failure->message));
    }
    ordered_json body;
    to_json(body, std::get<AnalyzeIdentityResponse>(outcome));
    return api::http::json_response(body);
}

// ---- suggestions and status ----

std::string fixed(double value, int decimals) {
    // printf rounds the exact binary value, ties to even; the text of the reasons follows it.
    char buffer[512];
    // snprintf returns the length the full text needs even when it did not fit, which is what the
    // two cases below depend on. A tie shows the rounding: 2.5 with 0 decimals gives 2.
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
    // One extra character for the terminating NUL that snprintf writes, removed again by the
    // resize. This path is for texts of 512 characters or more, possible for huge values with many
    // decimals.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

MergeSuggestion merge_suggestion_of(const IdentityResult& result) {
    MergeSuggestion s;
    // Guards front() and begin() + 1, both undefined on an empty vector. The first person becomes
    // the target and the others the sources.
    if (!result.person_ids.empty()) {
        s.target_person_id = result.person_ids.front();
        s.source_person_ids.assign(result.person_ids.begin() + 1, result.person_ids.end());
    }
    s.confidence = result.confidence;
    // A missing face similarity is printed as 0.00, so the text does not tell it apart from a
    // measured zero.
    s.reasons = {
        "Shared speaker overlap: " + fixed(result.evidence.speaker_overlap * 100.0, 0) + "%",
        "Face similarity: " + fixed(result.evidence.face_similarity.value_or(0.0), 2),
        "Confidence: " + fixed(result.confidence, 2),
    };
    // An overlap ratio of 0.6 gives a confidence of 0.82 and so auto_apply; a person without
    // speakers stands at 0.5 and gets review_needed.
    s.action = result.confidence > 0.8 ? "auto_apply" : "review_needed";
    return s;
}

IdentityMergeSuggestion identity_merge_suggestion(std::string source_uuid, std::string target_uuid,
                                                  std::string source_name, std::string target_name,
                                                  std::int64_t shared_files) {
    IdentityMergeSuggestion s;
    s.source_identity_id = std::move(source_uuid);
    s.target_identity_id = std::move(target_uuid);
    s.source_name = std::move(source_name);
    s.target_name = std::move(target_name);
    // Ten shared files count as full similarity: 4 give 0.4, and 10 or 25 both give 1.0.
    s.similarity_score = std::min(static_cast<double>(shared_files) / 10.0, 1.0);
    s.shared_files = static_cast<std::uint64_t>(shared_files);
    // The score is printed as a percentage with one decimal, so 4 shared files read "Share 4
    // file(s) - similarity: 40.0%".
    s.reason = fmt::format("Share {} file(s) - similarity: {}%", shared_files, fixed(s.similarity_score * 100.0, 1));
    return s;
}

namespace {

// Pairs over the distinct (identity, file) pairs: a pair's count is its number of shared files,
// whatever the number of detections in each. $1 NULL: every pair.
constexpr const char* kSelectMergePairs =
    "WITH seen AS (SELECT DISTINCT identity_id, file_uuid FROM face_detections WHERE identity_id IS NOT NULL) "
    "SELECT i1.uuid::text AS source_uuid, i2.uuid::text AS target_uuid, i1.name AS source_name, "
    "i2.name AS target_name, COUNT(*)::int8 AS shared_files "
    "FROM identities i1 JOIN identities i2 ON i1.id < i2.id "
    "JOIN seen s1 ON s1.identity_id = i1.id "
    "JOIN seen s2 ON s2.identity_id = i2.id AND s2.file_uuid = s1.file_uuid "
    "WHERE i1.identity_type = 'people' AND i2.identity_type = 'people' "
    "AND ($1::uuid IS NULL OR i1.uuid = $1::uuid OR i2.uuid = $1::uuid) "
    "GROUP BY i1.id, i2.id, i1.uuid, i2.uuid, i1.name, i2.name "
    "HAVING COUNT(*) > 0 ORDER BY shared_files DESC LIMIT 50";

// Placeholders: face_detections, identities (schema-qualified). A trace one of whose faces
// carries an identity has its name already and is no suggestion.
constexpr const char* kSelectUnnamedTraces =
    "SELECT fd.trace_id, fd.file_uuid, COUNT(*)::int8 AS face_count FROM {0} fd "
    "WHERE fd.trace_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM {1} i WHERE i.metadata->>'trace_id' = fd.trace_id::text) "
    "AND ($1::text IS NULL OR fd.file_uuid = $1::text) "
    "GROUP BY fd.trace_id, fd.file_uuid HAVING COUNT(*) >= $2::int8 AND COUNT(fd.identity_id) = 0 "
    "ORDER BY face_count DESC";
constexpr const char* kCountUnclustered = "SELECT COUNT(*)::int8 AS count FROM face_detections WHERE identity_id IS NULL";

// Applied to the shared file score, so by default a pair needs at least 8 files in common.
constexpr double kDefaultMergeThreshold = 0.8;
constexpr std::uint64_t kDefaultMinClusterSize = 3;

// The database's message as a 500, as a client may see it; the log keeps it whole.
[[noreturn]] void fail_with(const std::exception& e) {
    const std::string text = api::server::logged_client_error_text("[IdentityAgent] suggestion failed", e);
    // trimmed returns a view into text, so the message is copied into its own string before text
    // goes out of scope with the throw.
    throw api::http::InternalError(std::string(trimmed(text.c_str())));
}

}  // namespace

api::http::Response suggest_merges(api::http::RequestContext& ctx) {
    const auto request = api::http::read_body<SuggestMergesRequest>(ctx);
    AnalyzeIdentityRequest analyze;
    analyze.file_uuid = request.file_uuid;
    analyze.auto_merge_threshold = 0.8;
    analyze.llm_threshold = 0.5;
    analyze.use_llm = true;
    analyze.model = "gemma4";
    // This runs the full pipeline, not just a calculation, so asking for suggestions also stores
    // identities and refreshes face and speaker bindings for the video.
    AnalyzeOutcome outcome = analyze_identity(ctx.state(), analyze);
    if (auto* failure = std::get_if<HandlerFailure>(&outcome)) {
        return api::http::text_response(failure->status, std::move(failure->message));
    }
    SuggestMergesResponse response;
    response.file_uuid = request.file_uuid;
    for (const IdentityResult& result : std::get<AnalyzeIdentityResponse>(outcome).identities) {
        if (result.person_ids.size() > 1) response.merge_suggestions.push_back(merge_suggestion_of(result));
    }
    return api::http::json_response(response);
}

api::http::Response get_identity_status(api::http::RequestContext&) {
    // The whole answer is built from literals; neither the request nor the database is consulted.
    ordered_json thresholds = ordered_json::object();
    thresholds["auto_merge_threshold"] = 0.8;
    thresholds["llm_threshold"] = 0.5;
    thresholds["face_similarity_threshold"] = 0.3;
    ordered_json body = ordered_json::object();
    body["success"] = true;
    body["agent_name"] = "Identity Agent";
    body["version"] = "1.0.0";
    body["supported_models"] = ordered_json::array({"gemma4", "qwen3"});
    body["default_thresholds"] = std::move(thresholds);
    return api::http::json_response(body);
}

api::http::Response suggest_clustering(api::http::RequestContext& ctx) {
    namespace row = core::db::row;
    const auto request = api::http::read_body<SuggestClusteringRequest>(ctx);
    const std::uint64_t min_size = request.min_cluster_size.value_or(kDefaultMinClusterSize);
    // Bound as a signed 64-bit value; anything beyond that range asks for more than any trace has.
    const auto bound_min = static_cast<std::int64_t>(
        std::min<std::uint64_t>(min_size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    core::db::ConnectionPool& pool = ctx.state().db->pool();
    SuggestClusteringResponse response;
    try {
        // The arguments fill the numbered placeholders of the statement: {0} is the detections
        // table and {1} the identities table. A NULL file id switches the file condition off and
        // covers all videos.
        const pqxx::result rows = core::db::exec(
            pool, fmt::format(kSelectUnnamedTraces, pool.table("face_detections"), pool.table("identities")),
            core::db::Params().add(request.file_uuid).add(bound_min));
        for (const auto& r : rows) {
            ClusteringSuggestion s;
            // The label holds the trace id alone, so without a file filter two videos that both
            // have a trace 7 each yield trace_7.
            s.cluster_id = fmt::format("trace_{}", row::opt_int32(r, "trace_id").value_or(0));
            s.face_count = static_cast<std::uint64_t>(row::int64(r, "face_count"));
            response.suggestions.push_back(std::move(s));
        }
        // Counts single detections without an identity across the whole table; the file filter and
        // the minimum size do not apply to it.
        response.total_unclustered =
            static_cast<std::uint64_t>(row::int64(core::db::exec(pool, kCountUnclustered).at(0), "count"));
    } catch (const api::http::HttpError&) {
        // Passes HTTP errors on unchanged. The handler must stand before the general one, so that
        // their status is not turned into a 500.
        throw;
    } catch (const std::exception& e) {
        fail_with(e);
    }
    return api::http::json_response(response);
}

api::http::Response suggest_merge(api::http::RequestContext& ctx) {
    namespace row = core::db::row;
    const auto request = api::http::read_body<SuggestMergeRequest>(ctx);
    const double threshold = request.similarity_threshold.value_or(kDefaultMergeThreshold);
    SuggestMergeResponse response;
    try {
        // The query returns a pair once, with the lower id as source, and at most the 50 pairs
        // with the most shared files. A NULL identity asks for all pairs, otherwise the identity
        // may stand on either side.
        const pqxx::result rows =
            core::db::exec(ctx.state().db->pool(), kSelectMergePairs, core::db::Params().add(request.identity_id));
        for (const auto& r : rows) {
            const std::int64_t shared = row::int64(r, "shared_files");
            if (shared <= 0) continue;
            IdentityMergeSuggestion s = identity_merge_suggestion(
                row::text(r, "source_uuid"), row::text(r, "target_uuid"), row::opt_text(r, "source_name").value_or(""),
                row::opt_text(r, "target_name").value_or(""), shared);
            // Compared after the score is capped at 1.0, so a requested threshold above 1 filters
            // out all pairs. A score equal to the threshold stays: 8 shared files pass the
            // default.
            if (s.similarity_score < threshold) continue;
            response.suggestions.push_back(std::move(s));
        }
    } catch (const api::http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        // fail_with does not return, so the response below is sent only when the query and all
        // rows were read without an error.
        fail_with(e);
    }
    return api::http::json_response(response);
}

api::http::RouteSet identity_agent_routes() {
    // Connects the paths to the handlers above. The two POST paths under identity run the full
    // analysis, while those under suggest only read the database.
    return {
        api::http::post("/api/v1/agents/identity/analyze", analyze_identity_route),
        api::http::post("/api/v1/agents/identity/suggest", suggest_merges),
        api::http::get("/api/v1/agents/identity/status", get_identity_status),
        api::http::post("/api/v1/agents/suggest/clustering", suggest_clustering),
        api::http::post("/api/v1/agents/suggest/merge", suggest_merge),
    };
}

}  // namespace quorvane::agents::identity
