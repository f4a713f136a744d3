#include "agents/identity/agent_run.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agents/identity/face_matching.hpp"
#include "agents/identity/speaker_binding.hpp"
#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/trace_bindings.hpp"
#include "core/error.hpp"
#include "core/file_text.hpp"
#include "core/json/io.hpp"
#include "core/json/record.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::agents::identity {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;


}  // namespace

// ---- the video's result files ----

bool is_safe_file_uuid(std::string_view file_uuid) noexcept {
    if (file_uuid.empty() || file_uuid == "." || file_uuid == "..") return false;
    return file_uuid.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

namespace fs = std::filesystem;

// Any entry at `path`, a directory or another file included (a link counts when its target
// exists); an error asking counts as none.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The per-video file first, then the flat one; only names that exist.
std::optional<fs::path> first_present(const fs::path& out, const std::string& file_uuid,
                                      const char* suffix) {
    if (!is_safe_file_uuid(file_uuid)) return std::nullopt;
    const std::string name = file_uuid + suffix;
    fs::path nested = out / file_uuid / name;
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
    if (!core::text::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
    return std::move(*text);
}

namespace {

struct Documents {
    json face;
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
            throw DocumentError{stage, e.what()};
        }
    };
    const auto parse = [](const std::string& text, DocumentStage stage) {
        try {
            return json::parse(text);
        } catch (const json::exception& e) {
            throw DocumentError{stage, e.what()};
        }
    };
    Documents docs;
    docs.face = parse(read(*face_path, DocumentStage::ReadFace), DocumentStage::ParseFace);
    if (auto path = asrx_path(out, file_uuid)) {
        docs.asrx = parse(read(*path, DocumentStage::ReadAsrx), DocumentStage::ParseAsrx);
    }
    return docs;
}

// One row per video and person: a later run (a second analyze, a suggestion, the next job of
// the video) refreshes the analysis in the metadata and keeps what others changed since: the
// name, the status and any other metadata key (a merge's "merged_into").
constexpr const char* kUpsertAutoIdentity =
    "INSERT INTO {} AS i (name, identity_type, source, metadata, status, source_file_uuid, source_person_id) "
    "VALUES ($1, 'people', 'auto', $2::jsonb, 'pending', $3, $4) "
    "ON CONFLICT (source_file_uuid, source_person_id) "
    "DO UPDATE SET metadata = COALESCE(i.metadata, '{{}}'::jsonb) || EXCLUDED.metadata";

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
    return core::json::compact_text(metadata);
}

// One automatic identity per result and video, each upsert on its own; a failure is logged and
// the next one tried.
void insert_identities(core::db::ConnectionPool& pool, const std::string& file_uuid,
                       const std::vector<IdentityResult>& results) {
    const std::string upsert = fmt::format(kUpsertAutoIdentity, pool.table("identities"));
    for (const IdentityResult& result : results) {
        const std::string person = result.person_ids.empty() ? std::string("unknown") : result.person_ids.front();
        const std::string name = "person_" + person;
        try {
            core::db::exec(pool, upsert,
                           core::db::Params().add(name).add(identity_metadata(result)).add(file_uuid).add(person));
        } catch (const std::exception& e) {
            spdlog::warn("[IdentityAgent] Failed to insert identity {}: {}", core::json::valid_utf8(name),
                         core::text::trim_end(e.what()));
        }
    }
}

// The steps after the documents: analysis, inserts, face matching, speaker binding.
PipelineOutcome run_pipeline(core::db::ConnectionPool& pool, const std::string& file_uuid,
                             const Documents& docs) {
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
        spdlog::warn("[IdentityAgent] Face matching failed for {}: {}", file_uuid, core::text::trim_end(e.what()));
    }
    // Also after a failed or empty matching: whatever the video's faces carry now is what its
    // trace bindings say, the name search and the scene summaries read them.
    try {
        core::db::sync_video_trace_bindings(pool, file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[IdentityAgent] Trace bindings of {} not written: {}", file_uuid, core::text::trim_end(e.what()));
    }
    try {
        outcome.speaker_bindings = bind_speakers(pool, file_uuid);
    } catch (const std::exception& e) {
        spdlog::warn("[IdentityAgent] Speaker binding failed for {}: {}", file_uuid, core::text::trim_end(e.what()));
    }
    return outcome;
}

}  // namespace

VideoAnalysis analyze_video(core::db::ConnectionPool& pool, const std::string& file_uuid) {
    if (!is_safe_file_uuid(file_uuid)) return NothingToAnalyze::UnsafeFileUuid;
    std::optional<Documents> docs;
    try {
        docs = load_documents(core::config::current_output_dir(), file_uuid);
    } catch (const DocumentError& e) {
        return e;
    }
    if (!docs) return NothingToAnalyze::NoFaceDocument;
    return run_pipeline(pool, file_uuid, *docs);
}

void run_identity_agent(const core::db::PostgresDb& store, const std::string& file_uuid) {
    const VideoAnalysis analysis = analyze_video(store.pool(), file_uuid);
    if (const auto* nothing = std::get_if<NothingToAnalyze>(&analysis)) {
        if (*nothing == NothingToAnalyze::UnsafeFileUuid) {
            // Quoted and escaped: the value may hold line breaks or other control characters.
            spdlog::warn("[IdentityAgent] Refusing file UUID {}: not a single path component",
                         core::json::compact_text(ordered_json(core::json::valid_utf8(file_uuid))));
        } else {
            spdlog::warn("[IdentityAgent] face_clustered.json not found for {}", file_uuid);
        }
        return;
    }
    if (const auto* failure = std::get_if<DocumentError>(&analysis)) throw Error(failure->message);
    const PipelineOutcome& outcome = std::get<PipelineOutcome>(analysis);
    spdlog::info("[IdentityAgent] Done for {}: {} identities, {} face matches, {} speaker bindings",
                 file_uuid, outcome.results.size(), outcome.face_matches, outcome.speaker_bindings);
}

}  // namespace quorvane::agents::identity
