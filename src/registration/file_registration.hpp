#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// Registration of files that already lie on the server's disk, one file or the files of a
// directory, as the server's registration route runs it.
//
// Registering a file gives it its birth UUID, probes it with ffprobe, upserts its `videos` row
// with status "pending" and, for a video with a frame rate and frames, runs the scene-cut and
// scene-classification scripts inside the call (each skipped when its result file is already
// there), then records the cut summary and the audio tracks on the row and writes
// `{uuid}.probe.json`. It starts no job. Only media files are taken: a file in which ffprobe
// finds neither a video nor an audio stream, or only its text-art reading of a text file
// (format "tty", codec "ansi"), is refused before anything is stored or run, so a key holder
// cannot expose an arbitrary file of the server through the public media routes.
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
namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::registration {

// ---- pieces the directory forms of registration and unregistration share ----

// The path as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

// True when `p` names a directory, links followed; false when it cannot be read.
bool is_directory_following_links(const std::string& p);

// The file-name pattern compiled (no log lines), or nullptr with the compiler's error in `error`.
std::unique_ptr<re2::RE2> compile_pattern(const std::string& pattern, std::string& error);

// Where registration finds its interpreter and scripts and puts its result files.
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

    // Read from the environment at each call (a variable that is unset or not valid UTF-8
    // gives the default).
    static RegistrationSettings from_env();
    // The interpreter and scripts of `project_root`, results into `output_dir`.
    static RegistrationSettings for_project(const std::filesystem::path& project_root,
                                            const std::filesystem::path& output_dir);
};

// The default output directory: "$HOME/quorvane/output_dev", the home directory taken from the
// user database when HOME is unset or not UTF-8.
std::filesystem::path default_registration_output_dir();

// What a registration uses besides its settings.
struct RegistrationServices {
    // Opens a store of the call's own (a new pool, dropped when the call ends). Throws the
    // store's opening error.
    std::function<std::shared_ptr<core::db::PostgresDb>()> open_store;
    // Called with the UUID once the video's row was written or its write failed, so that
    // whoever keeps the path of a video forgets it. May be empty.
    std::function<void(const std::string& uuid)> row_written;
};

// The outcome of one file's registration, as the registration route answers it.
struct FileRegistration {
    bool success = false;
    std::string file_uuid;
    std::string file_name;
    std::string file_path;
    std::optional<std::string> file_type;  // "video" or "audio"
    double duration = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::uint64_t total_frames = 0;
    bool already_exists = false;
    std::string message;
};

// Registers one file named by `file_path` (as the client sent it); never throws. Opens a store
// of its own for the call (services.open_store). `user_id` is accepted and not used.
//
// Outcomes (numbers are 0 and `file_type` null unless the file was registered):
//   failure: nothing exists at the path (links followed);
//   failure: the path cannot be made canonical (with the reason);
//   failure: the store or the path's lock could not be had;
//   failure: the look for a stored video failed;
//   success with already_exists: the path's first row (or a row with the derived UUID) is
//     whole: its UUID, no probe, no script, nothing written;
//   failure: ffprobe failed; nothing stored;
//   failure: no video or audio stream, or only ffprobe's text-art reading; nothing stored or
//     run;
//   failure: the row could not be stored; no script run;
//   failure: the last step could not be stored (or the row was removed meanwhile); the row
//     stays unfinished;
//   success: with file type, duration, size, fps and frame count from the probe; also when an
//     unfinished row was completed (its UUID).
// Every failure's message names what failed and the error's text. The failures after the path
// test carry the file name and the canonical path, those after the UUID also the UUID.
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
// Logs, as registration lines: the start, a wait for another registration of the path,
// a store that could not be opened, a failed lookup, a file already registered, the completion
// of an unfinished row, a failed insert, the scripts' outcomes (a cut file already there with
// its scene count, each script's completion, the cut script's failure with its standard error
// or its not starting), a probe file not written and a failed cut-summary update.
//
// The scripts run with the process's environment and working directory, standard input
// /dev/null, no time limit: `python script canonical_path {output}/{uuid}.cut.json` and
// `python script canonical_path {output}/{uuid}.scene.json --sample-interval 2`; a script file
// that is missing is not run.
FileRegistration register_file(const std::string& file_path, std::optional<std::int64_t> user_id,
                               const RegistrationServices& services,
                               const RegistrationSettings& settings);

// The outcome of a directory's registration.
struct DirectoryRegistration {
    // The pattern does not compile (RE2): nothing was registered and `record` is empty.
    bool invalid_pattern = false;
    // The batch record (success true): file_uuid "batch_{registered}_registered_{failed}_failed",
    // file_name and message with the three counts; or the failure when `directory` is no
    // directory.
    FileRegistration record;
};

// Registers, one after another in listing order, every regular file (links followed) directly
// in `directory` whose name `pattern` finds a match in (unanchored), as register_file does;
// an already registered file counts as skipped. `directory` must name a directory (links
// followed; tested before the pattern is compiled). A pattern that does not compile is logged
// at error. A directory that cannot be listed counts nothing. Never throws.
DirectoryRegistration register_directory(const std::string& directory, const std::string& pattern,
                                         std::optional<std::int64_t> user_id,
                                         const RegistrationServices& services,
                                         const RegistrationSettings& settings);

}  // namespace quorvane::registration
