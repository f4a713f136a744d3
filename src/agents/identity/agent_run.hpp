#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/identity/analysis.hpp"

namespace quorvane::core::db {
class ConnectionPool;  // core/db/pool.hpp
class PostgresDb;      // core/db/postgres_db.hpp
}  // namespace quorvane::core::db

// The identity agent's run on one video: the overlap analysis of its result files, the
// automatic identities, face matching and speaker binding. It reads the video's result files
// under QUORVANE_OUTPUT_DIR, read again at every call, and writes identities and bindings
// statement by statement, with no transaction or lock: runs for one video may interleave, and
// the last write of a row wins.
namespace quorvane::agents::identity {

// ---- the video's result files ----

// True when `file_uuid` can stand as one path component: not empty, not "." or "..", and
// without '/', '\\' or a NUL byte (which would cut the path short). Every reader of the
// output directory refuses the others before it builds a path.
bool is_safe_file_uuid(std::string_view file_uuid) noexcept;

// The face-clustering document of `file_uuid` under `out`: <out>/<u>/<u>.face_clustered.json
// when any entry exists there (a directory counts), else <out>/<u>.face_clustered.json; nullopt
// when nothing exists at that one either.
std::optional<std::filesystem::path> face_clustered_path(const std::filesystem::path& out,
                                                         const std::string& file_uuid);

// The ASRX document of `file_uuid` under `out`, the same for every reader: <out>/<u>/<u>.asrx.json
// when any entry exists there, else <out>/<u>.asrx.json when one exists there, else nullopt.
std::optional<std::filesystem::path> asrx_path(const std::filesystem::path& out,
                                               const std::string& file_uuid);

// The whole file as UTF-8 text. Throws quorvane::Error with the system's message for a file
// that cannot be read, or a message of its own for text that is not valid UTF-8; the analyze
// route passes either on to the client.
std::string read_text_file(const std::filesystem::path& path);

// ---- the agent run ----

// Which document failed, and how.
enum class DocumentStage { ReadFace, ParseFace, ReadAsrx, ParseAsrx };

// A document that could not be read or parsed: the reader's or the parser's own message.
struct DocumentError {
    DocumentStage stage;
    std::string message;
};

// What one run on a video did.
struct PipelineOutcome {
    std::size_t persons = 0;
    std::vector<IdentityResult> results;
    std::uint64_t face_matches = 0;      // 0 when face matching failed
    std::uint64_t speaker_bindings = 0;  // 0 when speaker binding failed
};

// Why a run had nothing to analyse.
enum class NothingToAnalyze { UnsafeFileUuid, NoFaceDocument };

using VideoAnalysis = std::variant<PipelineOutcome, NothingToAnalyze, DocumentError>;

// The run's pipeline on one video, its documents found under QUORVANE_OUTPUT_DIR (read at this
// call): the overlap analysis, one automatic "person_<id>" identity upserted per analysed
// person, keyed on the video and the person id (a repeated run refreshes the row's analysis
// metadata and adds no row; a failed upsert is logged at warn level), then
// match_faces_iterative, the video's trace bindings brought in step with the identities its
// faces carry (core::db::sync_video_trace_bindings) and bind_speakers (a failure of any of the
// three is logged at warn level and leaves its count 0). An unsafe file UUID is refused before
// any path is built; a missing face document gives NoFaceDocument; a document that cannot be
// read or parsed gives its DocumentError, with nothing inserted. Logs no outcome line.
VideoAnalysis analyze_video(core::db::ConnectionPool& pool, const std::string& file_uuid);

// The background run of a finished job: analyze_video on the store's pool, then its outcome
// (the counts of identities, face matches and speaker bindings) logged at info level. An unsafe
// file UUID or a missing face document logs a warn line and returns. Throws quorvane::Error
// with the bare reader or parser message when a document cannot be read or parsed (nothing is
// then inserted).
void run_identity_agent(const core::db::PostgresDb& store, const std::string& file_uuid);

}  // namespace quorvane::agents::identity
