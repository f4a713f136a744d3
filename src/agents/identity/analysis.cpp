/*
 * Turns a parsed face document and a parsed diarisation document into one candidate identity per
 * person. The two extractors group raw entries by id, skipping malformed ones instead of failing,
 * and keep first-appearance order. The analysis then converts each person's frames to seconds,
 * measures what share of them falls inside each speaker's segments, and derives the selected
 * speakers, confidence and reasoning from those shares. Result numbering and speaker lists follow
 * input order, so the grouping order shows in the output. The to_json overloads write results with
 * a fixed key order.
 */
#include "agents/identity/analysis.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::agents::identity {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Frame numbers are turned into seconds at this fixed rate, whatever the video's own.
constexpr double kFramesPerSecond = 25.0;
// A speaker is selected above this share of the person's frames (not at it).
constexpr double kOverlapThreshold = 0.5;

// The frame of a face entry: a JSON integer that fits in signed 64 bits, else nothing.
std::optional<std::int64_t> frame_of(const json& entry) {
    auto it = entry.find("frame");
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so an ordinary 12 takes this branch.
    // Without the range check, a value above the signed maximum would turn negative in the cast.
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
    // Only the upper bits are dropped: 4294967321 (2^32 + 25) becomes 25, and 2147483648 becomes
    // -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The value of `key` when it is a JSON string.
const std::string* string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // Points into the JSON document, so it is valid only while that document lives unchanged.
    return it->get_ptr<const std::string*>();
}

// A segment time: `primary` when that key is present (whatever it holds), else `fallback`;
// the chosen value's number, or 0.0 when it is not a number or neither key is present.
double time_of(const json& segment, const char* primary, const char* fallback) {
    auto it = segment.find(primary);
    if (it == segment.end()) it = segment.find(fallback);
    if (it == segment.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}
// 0.7 + 0.2 × ratio with the product rounded before the sum: a fused multiply-add would round
// once and could give a different last digit than the one readers of stored results expect.
double confidence_for(double highest_ratio) {
    // Selected ratios lie above 0.5 and reach at most 1.0, so confidence runs from just over 0.8
    // to 0.9; a ratio of 0.75 gives 0.85.
    volatile double scaled = 0.2 * highest_ratio;
    return 0.7 + scaled;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::vector<SpeakerData> speakers_of(const json& asrx, const char* start_key, const char* start_fallback,
                                     const char* end_key, const char* end_fallback) {
    std::vector<SpeakerData> speakers;
    if (!asrx.is_object()) return speakers;
    auto segments = asrx.find("segments");
    if (segments == asrx.end() || !segments->is_array()) return speakers;

    // Maps each id to its index in the result vector. An index stays valid when push_back
    // reallocates the vector, where a pointer to an element would not.
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& segment : *segments) {
        if (!segment.is_object()) continue;
        const std::string* speaker_id = string_member(segment, "speaker_id");
        if (!speaker_id) speaker_id = string_member(segment, "speaker");
        if (!speaker_id) continue;
        const double start = time_of(segment, start_key, start_fallback);
        const double end = time_of(segment, end_key, end_fallback);
        // The size is taken before the push, so it is the index the new speaker will get. The push
        // must follow each insertion: for ids A, B, A the third segment finds index 0 and joins A.
        auto [it, inserted] = position.try_emplace(*speaker_id, speakers.size());
        if (inserted) speakers.push_back({*speaker_id, {}});
        // Times are stored unchecked. A segment whose end precedes its start contains no frame,
        // and one with no usable times becomes (0.0, 0.0), which matches only frame 0.
        speakers[it->second].segments.emplace_back(start, end);
    }
    return speakers;
}

// The JSON library finds to_json by argument-dependent lookup, so both overloads must stay in the
// namespace of their types.
void to_json(ordered_json& out, const IdentityEvidence& evidence) {
    out = ordered_json::object();
    out["face_similarity"] =
        evidence.face_similarity ? ordered_json(*evidence.face_similarity) : ordered_json(nullptr);
    out["speaker_overlap"] = evidence.speaker_overlap;
    out["time_overlap"] = evidence.time_overlap;
    out["frame_ratio"] = evidence.frame_ratio;
}

void to_json(ordered_json& out, const IdentityResult& result) {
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

std::vector<PersonData> extract_persons_from_face_data(const json& face_data) {
    std::vector<PersonData> persons;
    if (!face_data.is_object()) return persons;
    auto frames = face_data.find("frames");
    if (frames == face_data.end() || !frames->is_array()) return persons;

    std::unordered_map<std::string, std::size_t> position;
    for (const auto& entry : *frames) {
        if (!entry.is_object()) continue;
        const auto frame = frame_of(entry);
        if (!frame) continue;
        const std::string* person_id = string_member(entry, "person_id");
        if (!person_id) continue;
        auto [it, inserted] = position.try_emplace(*person_id, persons.size());
        if (inserted) persons.push_back({*person_id, {}});
        // A person is created only together with a first frame, so no person returned here has an
        // empty frame list; the overlap ratio divides by that list's size.
        persons[it->second].frames.push_back(low_32_bits(*frame));
    }
    return persons;
}

std::vector<SpeakerData> extract_speakers_from_asrx_data(const json* asrx_data) {
    if (!asrx_data) return {};
    return speakers_of(*asrx_data, "start", "start_time", "end", "end_time");
}

std::size_t frames_inside(const std::vector<std::int32_t>& frames, const SpeakerData& speaker) {
    std::size_t count = 0;
    for (const std::int32_t frame : frames) {
        const double t = frame / kFramesPerSecond;
        // Stops at the first matching segment, so overlapping segments do not count a frame twice.
        // Frame 50 is at 2.0 s and counts for a segment (1.0, 2.0).
        const bool inside =
            std::any_of(speaker.segments.begin(), speaker.segments.end(),
                        [t](const auto& s) { return s.first <= t && t <= s.second; });
        if (inside) ++count;
    }
    return count;
}

std::int32_t calculate_overlap(const PersonData& person, const SpeakerData& speaker) {
    return static_cast<std::int32_t>(frames_inside(person.frames, speaker));
}

std::vector<IdentityResult> analyze_person_speaker_overlap(
    const std::vector<PersonData>& persons, const std::vector<SpeakerData>& speakers) {
    std::vector<IdentityResult> results;
    results.reserve(persons.size());
    for (std::size_t i = 0; i < persons.size(); ++i) {
        const PersonData& person = persons[i];
        // Held as a double so that the ratio below is not an integer division.
        const double frame_count = static_cast<double>(person.frames.size());

        IdentityResult result;
        result.identity_id = fmt::format("identity_{}", i + 1);
        double highest = 0.0;
        for (const SpeakerData& speaker : speakers) {
            const double ratio = calculate_overlap(person, speaker) / frame_count;
            // With 4 frames, 2 inside give 0.5 and do not select the speaker, while 3 give 0.75
            // and do. Several speakers can pass for one person, since their segments may overlap
            // in time.
            if (ratio > kOverlapThreshold) {
                result.speaker_ids.push_back(speaker.speaker_id);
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
        // Only selected speakers raise this value: a best ratio of 0.4 is recorded as 0.0.
        result.evidence.speaker_overlap = highest;
        result.evidence.time_overlap = highest;
        // A scaled count, not a share: 250 entries give 0.25, and more than 1000 give a value
        // above 1.0.
        result.evidence.frame_ratio = frame_count / 1000.0;
        result.person_ids = {person.person_id};
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace quorvane::agents::identity
