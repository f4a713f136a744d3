#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The identity agent's overlap analysis: candidate identities from a video's face-clustering and
// speaker-diarisation documents. Pure functions with no shared state: any number may run at once
// on different threads.
namespace quorvane::agents::identity {

// One clustered person: its id exactly as found in `person_id`, and its frame numbers in
// document order (a frame given twice is listed twice).
struct PersonData {
    std::string person_id;
    std::vector<std::int32_t> frames;
};

// One speaker: its id and its (start, end) segments in seconds, in document order.
struct SpeakerData {
    std::string speaker_id;
    std::vector<std::pair<double, double>> segments;
};

struct IdentityEvidence {
    std::optional<double> face_similarity;  // never filled; written as null
    double speaker_overlap = 0.0;           // highest ratio among the selected speakers
    double time_overlap = 0.0;              // the same value
    double frame_ratio = 0.0;               // frame entries / 1000.0
};

// One analysed person.
struct IdentityResult {
    std::string identity_id;               // "identity_<1-based position>"
    std::vector<std::string> person_ids;   // exactly the person's id
    std::vector<std::string> speaker_ids;  // selected speakers, in speaker-list order
    double confidence = 0.5;
    IdentityEvidence evidence;
    std::string reasoning;
};

// JSON forms with the keys in field order, every key written (`face_similarity` as null).
void to_json(nlohmann::ordered_json& out, const IdentityEvidence& evidence);
void to_json(nlohmann::ordered_json& out, const IdentityResult& result);

// The persons of a face-clustering document ({"frames": [{"frame": 12, "person_id": "p1"}, ...]}),
// in order of first appearance. An element counts only when `frame` is a JSON integer within
// signed 64 bits (12.0, "12", null, a missing key or an unsigned value above that range skip it)
// and `person_id` is a JSON string; the frame keeps its low 32 bits. A document that is not an
// object, or whose `frames` is missing or not an array, gives no persons. Never throws.
std::vector<PersonData> extract_persons_from_face_data(const nlohmann::json& face_data);

// The speakers of an ASRX document ({"segments": [...]}), or none when `asrx_data` is null (no
// document), in order of first appearance. The speaker is `speaker_id` when that is a string,
// else `speaker` when that is a string, else the segment is skipped. The start is `start` when
// that key is present, else `start_time`; the chosen value gives its number when it is a JSON
// number and 0.0 otherwise (so a present `start` holding null is 0.0, it does not fall back).
// The end likewise from `end` and `end_time`. Never throws.
std::vector<SpeakerData> extract_speakers_from_asrx_data(const nlohmann::json* asrx_data);

// How many of `frames` (each entry counted by itself) fall inside at least one of the speaker's
// segments, taking frame f at f / 25.0 seconds and both segment ends as inside.
std::size_t frames_inside(const std::vector<std::int32_t>& frames, const SpeakerData& speaker);

// frames_inside for the person's frame entries (duplicates included).
std::int32_t calculate_overlap(const PersonData& person, const SpeakerData& speaker);

// One result per person, in the order given. A speaker is selected when its overlap divided by
// the person's frame entries is strictly above 0.5; confidence is 0.7 + 0.2 × the highest
// selected ratio (two separately rounded operations), else exactly 0.5.
std::vector<IdentityResult> analyze_person_speaker_overlap(
    const std::vector<PersonData>& persons, const std::vector<SpeakerData>& speakers);

// The speakers of a diarisation document (an object with a `segments` array; anything else
// gives none) in order of first appearance, each with its segments. The speaker is
// `speaker_id` when that is a string, else `speaker` when that is a string, else the segment
// is skipped. A segment's start is `start_key` when present, else `start_fallback`; its end
// likewise; the chosen value gives its number when it is a JSON number and 0.0 otherwise.
// Never throws.
std::vector<SpeakerData> speakers_of(const nlohmann::json& asrx, const char* start_key, const char* start_fallback,
                                     const char* end_key, const char* end_fallback);

}  // namespace quorvane::agents::identity
