#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "api/http/router.hpp"
#include "api/server/app_state.hpp"
#include "api/server/records.hpp"

// Registration and unregistration of files that already lie on the server's disk:
// POST /api/v1/files/register (register_file) and POST /api/v1/unregister (unregister), both
// protected routes of the server.
//
// Registering a file gives it its birth UUID, probes it with ffprobe, upserts its `videos` row
// with status "pending" and, for a video with a frame rate and frames, runs the scene-cut and
// scene-classification scripts inside the request (each skipped when its result file is
// already there), then records the cut summary and the audio tracks on the row and writes
// `{uuid}.probe.json`. It starts no job. Only media files are taken: a file in which ffprobe
// finds neither a video nor an audio stream, or only its text-art reading of a text file
// (format "tty", codec "ansi"), is refused before anything is stored or run, so a key holder
// cannot expose an arbitrary file of the server through the public media routes.
//
// Unregistering removes videos through core::db::unregister_video: in one transaction the
// video's open jobs are cancelled (the job worker then stops their scripts) and every row of
// the video goes; then its Redis status hashes and its Qdrant points go too, and the cached
// video lists are dropped. Result files stay.
//
// A registration is whole or unfinished, never taken for whole when it is not: its last step
// stores the cut summary and the audio tracks (an array, empty for a silent file), and a row
// whose audio_tracks is still NULL (a registration stopped part way, a server killed during
// the scripts, a row of the workbench's register command) is completed by the next
// registration of its path. Registrations of one canonical path are serialised across every
// process on the database by a session advisory lock on a connection of their own (released
// when the process dies): a second caller waits for the first to end and then finds its row,
// so there is one row and one UUID per canonical path.
//
// Every function here is safe to call from any number of threads at once.
namespace quorvane::api::routes::files {

// Where registration finds its interpreter and scripts and puts its result files. Read from
// the environment at each request (a variable that is unset or not valid UTF-8 gives the
// default).
struct RegistrationSettings {
    // QUORVANE_PYTHON_PATH; default the project interpreter, venv/bin/python of the project
    // root fixed at build time.
    std::filesystem::path python;
    // QUORVANE_SCRIPTS_DIR; default scripts/ of that project root. Holds cut_processor.py and
    // scene_classifier.py.
    std::filesystem::path scripts_dir;
    // QUORVANE_OUTPUT_DIR; default quorvane/output_dev in the running user's home directory.
    // Registration never creates it.
    std::filesystem::path output_dir;

    static RegistrationSettings from_env();
    // The interpreter and scripts of `project_root`, results into `output_dir`.
    static RegistrationSettings for_project(const std::filesystem::path& project_root,
                                            const std::filesystem::path& output_dir);
};

// The default output directory: "$HOME/quorvane/output_dev", the home directory taken from the
// user database when HOME is unset or not UTF-8.
std::filesystem::path default_registration_output_dir();

// Registers one file named by `file_path` (as the client sent it); never throws. Opens a store
// of its own for the call (request_store). `user_id` is accepted and not used.
//
// Outcomes (`registration_time` is null in all of them; numbers are 0 and `file_type` null
// unless the file was registered):
//   success false "File not found: {given path}"   nothing exists at the path (links followed);
//   success false "Cannot resolve path: {given path}: {reason}"
//                                                   the path cannot be made canonical;
//   success false "DB init failed: {error}"         the store or the path's lock could not be had;
//   success false "DB lookup failed: {error}"       the look for a stored video failed;
//   success true, already_exists true, "File already registered"
//                                                   the path's first row (or a row with the
//                                                   derived UUID) is whole: its UUID, no probe,
//                                                   no script, nothing written;
//   success false "Probe failed: {error}"           ffprobe failed; nothing stored;
//   success false "Not a media file: {given path}"  no video or audio stream, or only ffprobe's
//                                                   text-art reading; nothing stored or run;
//   success false "DB insert failed: {error}"       the row could not be stored; no script run;
//   success false "DB update failed: {error}"       the last step could not be stored (or the
//                                                   row was removed meanwhile); the row stays
//                                                   unfinished;
//   success true "File registered successfully"     with file type, duration, size, fps and
//                                                   frame count from the probe; also when an
//                                                   unfinished row was completed (its UUID).
// The failures after the path test carry the file name and the canonical path, those after
// the UUID also the UUID.
//
// The stored path is always the canonical one (absolute, every link resolved). A video already
// stored at it keeps its UUID. Otherwise the UUID is compute_birth_uuid(MAC address,
// registration time text, canonical path, file name). The registration instant is the one
// stored with the earliest row (lowest id) of a file of that name, else the current instant at
// microsecond precision; it is stored with the row and read back in UTC.
//
// Steps: the row (status "pending"), the scripts, `{uuid}.probe.json` (written whole through a
// temporary file and a rename, or not at all; the output directory is not created), and last
// the cut summary with the audio tracks. An unfinished row is completed by the same steps
// without writing the row again.
//
// Logs "[REGISTER] " lines: the start, a wait for another registration of the path, a store
// that could not be opened, a failed lookup, a file already registered, the completion of an
// unfinished row, a failed insert, the scripts' outcomes ("CUT already exists: {} scenes for
// {}", "CUT completed for {}", "CUT failed for {}: {stderr}", "CUT execution error for {}",
// "Scene classification completed for {}"), a probe file not written and a failed cut-summary
// update.
//
// The scripts run with the server's environment and working directory, standard input
// /dev/null, no time limit: `python script canonical_path {output}/{uuid}.cut.json` and
// `python script canonical_path {output}/{uuid}.scene.json --sample-interval 2`; a script file
// that is missing is not run.
server::RegisterFileResponse register_single_file(const server::AppState& state, const std::string& file_path,
                                          std::optional<std::int64_t> user_id,
                                          const RegistrationSettings& settings);

// The registration request: without a pattern, register_single_file's answer as it is (200).
// With a pattern (an empty one included), `file_path` must name a directory (links followed),
// else 200 with success false and "Pattern requires a directory, but path is not a dir: {}";
// a pattern that does not compile (RE2) answers 400 with an empty body after the error line
// "[REGISTER] Invalid regex pattern: {}". Then every regular file (links followed) directly in
// the directory whose name the pattern finds a match in (unanchored) is registered, one after
// another in listing order, and the answer is the batch record (200, success true):
// file_uuid "batch_{registered}_registered_{failed}_failed", file_name
// "{registered} files registered, {skipped} skipped, {failed} failed", message
// "Batch register: {registered} registered, {skipped} skipped, {failed} failed", where an
// already registered file counts as skipped. A directory that cannot be listed counts nothing.
http::Response register_files(const server::AppState& state, const server::RegisterFileRequest& request,
                              const RegistrationSettings& settings);

// The unregistration request.
//   Directory mode (file_path and pattern both given; uuid is then ignored): file_path that is
//   no directory answers success false "Not a directory: {}"; a pattern that does not compile
//   answers 400 with an empty body. Every entry directly in the directory (of any kind) whose
//   name the pattern finds a match in removes the videos of that file name whose stored
//   file_path is the entry's path (as joined, or its canonical form), never same-named files
//   elsewhere. The answer counts the removals that succeeded: uuid "batch_{n}", message
//   "Unregistered {n} files matching pattern", success false when a lookup or a removal failed
//   (each failure is logged).
//   UUID mode: an absent or empty uuid answers success false "Either uuid or
//   file_path+pattern is required"; else the video is removed ("[unregister] Unregistering
//   file: {}"), an unknown UUID included, and the answer is success true "File unregistered
//   successfully"; a failed removal answers 500 with an empty body after "[unregister] Failed:
//   {}" (when only the Redis or Qdrant part failed, the rows are gone and a repeated request
//   finishes the removal).
// Each removal uses a Redis client of the request (request_redis) and a Qdrant client made from
// the environment (QDRANT_URL, QDRANT_API_KEY, QDRANT_COLLECTION).
// After removals the cached video lists of the MongoDB cache are dropped (its outcome ignored).
http::Response unregister_files(const server::AppState& state, const server::UnregisterRequest& request);

// The route handlers: the JSON body read as the request record (415, 400 or 422 when it does
// not fit), settings from the environment.
http::Response register_file(http::RequestContext& ctx);
http::Response unregister(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::files
