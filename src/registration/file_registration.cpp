#include "registration/file_registration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pqxx/nontransaction>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/probe.hpp"
#include "core/process/child.hpp"
#include "core/processor/executor.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/number.hpp"
#include "core/text/utf8.hpp"
#include "registration/register.hpp"

namespace quorvane::registration {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return core::text::to_utf8_lossy(p.native()); }

bool is_directory_following_links(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

std::unique_ptr<RE2> compile_pattern(const std::string& pattern, std::string& error) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
        error = re->error();
        return nullptr;
    }
    return re;
}

namespace {

// ---- paths ----

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// ---- probe values ----

struct MediaFacts {
    bool has_video = false;
    bool has_audio = false;
    std::optional<std::string> file_type;
    double duration = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    std::uint64_t total_frames = 0;
};

double duration_of(const core::ProbeResult& probe) {
    if (!probe.format.duration) return 0.0;
    const double d = core::text::parse_f64(*probe.format.duration).value_or(0.0);
    return std::isnan(d) ? 0.0 : d;
}

double fps_of(const core::StreamInfo& stream) {
    if (!stream.r_frame_rate) return 0.0;
    const std::string_view rate = *stream.r_frame_rate;
    const auto slash = rate.find('/');
    if (slash == std::string_view::npos) return 0.0;
    const auto num = core::text::parse_f64(rate.substr(0, slash));
    const auto den = core::text::parse_f64(rate.substr(slash + 1));
    if (!num || !den || !(*den > 0.0)) return 0.0;
    return *num / *den;
}

MediaFacts media_facts(const core::ProbeResult& probe) {
    MediaFacts f;
    for (const auto& s : probe.streams) {
        f.has_video = f.has_video || s.codec_type == "video";
        f.has_audio = f.has_audio || s.codec_type == "audio";
    }
    if (f.has_video) {
        f.file_type = "video";
    } else if (f.has_audio) {
        f.file_type = "audio";
    }
    f.duration = duration_of(probe);
    const auto first_video = std::find_if(probe.streams.begin(), probe.streams.end(),
                                          [](const core::StreamInfo& s) { return s.codec_type == "video"; });
    if (first_video != probe.streams.end()) {
        f.width = first_video->width.value_or(0);
        f.height = first_video->height.value_or(0);
        f.fps = fps_of(*first_video);
        // The register command's count: nb_frames, else floor(duration × fps). Its report
        // line is not wanted here.
        std::ostream discard(nullptr);
        registration::ProbeValues values;
        values.duration = f.duration;
        values.fps = f.fps;
        f.total_frames = registration::frame_count(probe, values, discard);
    }
    return f;
}

// A stream that makes the file a media file: video or audio, except the video stream that
// ffprobe's text-art demuxer makes of any text file.
bool is_media_stream(const core::StreamInfo& s, const core::ProbeResult& probe) {
    if (s.codec_type != "video" && s.codec_type != "audio") return false;
    return !(probe.format.format_name == "tty" && s.codec_name == "ansi");
}

bool is_media_file(const core::ProbeResult& probe) {
    return std::any_of(probe.streams.begin(), probe.streams.end(),
                       [&](const core::StreamInfo& s) { return is_media_stream(s, probe); });
}

nlohmann::ordered_json audio_tracks(const core::ProbeResult& probe) {
    auto tracks = nlohmann::ordered_json::array();
    for (const auto& s : probe.streams) {
        if (s.codec_type != "audio") continue;
        nlohmann::ordered_json t;
        t["index"] = s.index;
        t["codec"] = s.codec_name ? nlohmann::ordered_json(*s.codec_name) : nlohmann::ordered_json(nullptr);
        t["channels"] = s.channels ? nlohmann::ordered_json(*s.channels) : nlohmann::ordered_json(nullptr);
        t["sample_rate"] = s.sample_rate ? nlohmann::ordered_json(*s.sample_rate) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json language = nullptr;
        if (s.tags && s.tags->is_object()) {
            auto it = s.tags->find("language");
            if (it != s.tags->end()) language = *it;
        }
        t["language"] = std::move(language);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// ---- result files ----

// The file's JSON, or nullopt when it cannot be read or is not JSON.
std::optional<nlohmann::json> read_json_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::size_t scene_count(const nlohmann::json& cut) {
    if (!cut.is_object()) return 0;
    auto it = cut.find("scenes");
    return it != cut.end() && it->is_array() ? it->size() : 0;
}

struct CutSummary {
    std::int32_t count = 0;
    double longest = 0.0;  // seconds
};

double seconds_member(const nlohmann::json& scene, const char* key) {
    if (!scene.is_object()) return 0.0;
    auto it = scene.find(key);
    return it != scene.end() && it->is_number() ? it->get<double>() : 0.0;
}

CutSummary cut_summary(const fs::path& cut_path) {
    CutSummary s;
    auto doc = read_json_file(cut_path);
    if (!doc || !doc->is_object()) return s;
    auto scenes = doc->find("scenes");
    if (scenes == doc->end() || !scenes->is_array()) return s;
    s.count = static_cast<std::int32_t>(
        std::min<std::size_t>(scenes->size(), std::numeric_limits<std::int32_t>::max()));
    for (const auto& scene : *scenes) {
        const double start = seconds_member(scene, "start_time");
        const double end = seconds_member(scene, "end_time");
        if (end > start) s.longest = std::max(s.longest, end - start);
    }
    return s;
}

// ---- the scripts ----

enum class ScriptEnd { Succeeded, Failed, NotStarted };

struct ScriptOutcome {
    ScriptEnd end = ScriptEnd::NotStarted;
    std::string err;  // standard error as text
};

ScriptOutcome run_script(const RegistrationSettings& settings, const fs::path& script,
                         std::vector<std::string> args) {
    core::process::Command cmd;
    cmd.argv = {settings.python.string(), core::process::path_argument(script.string())};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.stdin_mode = core::process::Stdin::Null;
    try {
        auto r = core::process::run(cmd);
        return {r.success() ? ScriptEnd::Succeeded : ScriptEnd::Failed, std::move(r.err)};
    } catch (const std::exception& e) {
        return {ScriptEnd::NotStarted, e.what()};
    }
}

// Both scripts, each skipped when its result file exists. Returns cut_done and scene_done.
std::pair<bool, bool> run_scripts(const RegistrationSettings& settings, const std::string& uuid,
                                  const std::string& canonical) {
    bool cut_done = false;
    bool scene_done = false;
    const fs::path cut_path = settings.output_dir / (uuid + ".cut.json");
    const fs::path scene_path = settings.output_dir / (uuid + ".scene.json");

    if (exists_following_links(cut_path)) {
        cut_done = true;
        if (auto doc = read_json_file(cut_path)) {
            spdlog::info("[REGISTER] CUT already exists: {} scenes for {}", scene_count(*doc), uuid);
        }
    } else if (const fs::path script = settings.scripts_dir / "cut_processor.py"; exists_following_links(script)) {
        auto outcome = run_script(settings, script,
                                  {canonical, core::process::path_argument(cut_path.string())});
        switch (outcome.end) {
            case ScriptEnd::NotStarted:
                spdlog::error("[REGISTER] CUT execution error for {}", uuid);
                break;
            case ScriptEnd::Succeeded:
                cut_done = true;
                spdlog::info("[REGISTER] CUT completed for {}", uuid);
                break;
            case ScriptEnd::Failed:
                spdlog::error("[REGISTER] CUT failed for {}: {}", uuid, outcome.err);
                break;
        }
    }

    if (exists_following_links(scene_path)) {
        scene_done = true;
    } else if (const fs::path script = settings.scripts_dir / "scene_classifier.py"; exists_following_links(script)) {
        auto outcome = run_script(settings, script,
                                  {canonical, core::process::path_argument(scene_path.string()),
                                   "--sample-interval", "2"});
        if (outcome.end == ScriptEnd::Succeeded) {
            scene_done = true;
            spdlog::info("[REGISTER] Scene classification completed for {}", uuid);
        }
    }
    return {cut_done, scene_done};
}

// ---- statements ----

// The last step of a registration. It is also what marks the registration whole: audio_tracks
// is NULL until it runs (an array, empty for a silent file, after).
constexpr const char* kUpdateCutSummary =
    "UPDATE {} SET cut_done = $1, scene_done = $2, audio_tracks = $3::jsonb, cut_count = $4, "
    "cut_max_duration = $5 WHERE file_uuid = $6";

// The first video stored at a canonical path, and whether its registration ran to its end.
constexpr const char* kVideoAtPath =
    "SELECT file_uuid, audio_tracks IS NOT NULL AS complete FROM {} WHERE file_path = $1 ORDER BY id LIMIT 1";

// The two-key form of the advisory locks (the workers' leases use the one-key form, so the two
// never meet): this class and a hash of the canonical path.
constexpr std::int32_t kRegistrationLockClass = 0x51524547;  // "QREG"
constexpr const char* kTryLockPath = "SELECT pg_try_advisory_lock($1::int4, $2::int4) AS locked";
constexpr const char* kLockPath = "SELECT pg_advisory_lock($1::int4, $2::int4)";
constexpr const char* kUnlockPath = "SELECT pg_advisory_unlock($1::int4, $2::int4)";

// ---- one registration of a path at a time ----

// 32-bit FNV-1a of the path's bytes. Two paths of one hash only wait for each other.
std::int32_t path_lock_key(std::string_view path) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : path) {
        h ^= c;
        h *= 16777619u;
    }
    return static_cast<std::int32_t>(h);
}

// Holds the registration lock of one canonical path: a PostgreSQL session advisory lock on a
// connection of its own, so registrations of one path are serialised across every server and
// workbench on the database, and a process that dies mid-registration releases it with its
// session. The constructor waits while another registration holds the path. Throws
// DatabaseError. Not copyable.
class PathLock {
public:
    PathLock(const core::db::PostgresDb& store, std::string_view path)
        : key_(path_lock_key(path)), conn_(store.pool().open_dedicated()) {
        pqxx::nontransaction tx(*conn_);
        const auto params = core::db::Params().add(kRegistrationLockClass).add(key_);
        if (core::db::row::boolean(core::db::exec(tx, kTryLockPath, params).at(0), "locked")) return;
        spdlog::info("[REGISTER] Waiting for another registration of {}", path);
        // The other registration may run its scripts for minutes: no time-out of the server's
        // settings ends this wait.
        core::db::exec(tx, "SET statement_timeout = 0");
        core::db::exec(tx, "SET lock_timeout = 0");
        core::db::exec(tx, kLockPath, params);
    }
    ~PathLock() {
        // Released at once for the next caller; closing the session would release it too.
        try {
            pqxx::nontransaction tx(*conn_);
            core::db::exec(tx, kUnlockPath, core::db::Params().add(kRegistrationLockClass).add(key_));
        } catch (const std::exception&) {
        }
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

private:
    std::int32_t key_;
    std::unique_ptr<pqxx::connection> conn_;
};

// A stored video of the path being registered.
struct StoredVideo {
    std::string uuid;
    bool complete = false;
};

std::optional<StoredVideo> video_at_path(const core::db::PostgresDb& store, const std::string& path) {
    auto rows = core::db::exec(store.pool(), fmt::format(kVideoAtPath, store.table("videos")),
                               core::db::Params().add(path));
    if (rows.empty()) return std::nullopt;
    return StoredVideo{core::db::row::text(rows[0], "file_uuid"), core::db::row::boolean(rows[0], "complete")};
}


// ---- answers ----

FileRegistration failure(std::string message, std::string file_path, std::string file_name = {},
                             std::string file_uuid = {}) {
    FileRegistration r;
    r.success = false;
    r.file_uuid = std::move(file_uuid);
    r.file_name = std::move(file_name);
    r.file_path = std::move(file_path);
    r.message = std::move(message);
    return r;
}

FileRegistration batch_record(bool success, const std::string& file_path, std::string file_uuid,
                                  std::string file_name, std::string message) {
    FileRegistration r;
    r.success = success;
    r.file_uuid = std::move(file_uuid);
    r.file_name = std::move(file_name);
    r.file_path = file_path;
    r.message = std::move(message);
    return r;
}



void row_written(const RegistrationServices& services, const std::string& uuid) {
    if (services.row_written) services.row_written(uuid);
}

}  // namespace

// ---- settings ----

fs::path default_registration_output_dir() {
    std::optional<std::string> home = core::config::read_text_env("HOME");
    if (!home) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = std::string(pw->pw_dir);
    }
    return fs::path(home.value_or("/")) / "quorvane" / "output_dev";
}

RegistrationSettings RegistrationSettings::for_project(const fs::path& project_root, const fs::path& output_dir) {
    return {project_root / "venv" / "bin" / "python", project_root / "scripts", output_dir};
}

RegistrationSettings RegistrationSettings::from_env() {
    RegistrationSettings s =
        for_project(core::processor::PythonExecutor::default_project_root(), fs::path());
    if (auto v = core::config::read_text_env("QUORVANE_PYTHON_PATH")) s.python = *v;
    if (auto v = core::config::read_text_env("QUORVANE_SCRIPTS_DIR")) s.scripts_dir = *v;
    if (auto v = core::config::read_text_env("QUORVANE_OUTPUT_DIR")) {
        s.output_dir = *v;
    } else {
        s.output_dir = default_registration_output_dir();
    }
    return s;
}

// ---- one file, step by step ----

namespace {

// One registration under way: what its steps found so far.
struct Registration {
    std::string given_path;                    // as the client sent it
    std::string canonical;                     // once resolved
    std::string file_name;                     // once resolved
    std::shared_ptr<core::db::PostgresDb> store;
    std::optional<PathLock> lock;              // held until the registration has ended
    std::optional<StoredVideo> stored;         // a row of the path or of the derived UUID
    std::string uuid;                          // once known
    std::optional<std::string> registration_time;  // when the UUID was derived
    core::ProbeResult probe;
    MediaFacts facts;
    std::optional<nlohmann::json> probe_json;
    std::optional<std::string> probe_text;
};

// A failure of the registration: the given path until it is resolved, then the canonical
// path with the file name, and the UUID once it is known.
FileRegistration failure_of(const Registration& reg, std::string message) {
    if (reg.canonical.empty()) return failure(std::move(message), reg.given_path);
    return failure(std::move(message), reg.canonical, reg.file_name, reg.uuid);
}

// Something exists at the given path (links followed) and it resolves to a canonical path.
std::optional<FileRegistration> resolve_path(Registration& reg) {
    if (!exists_following_links(reg.given_path)) {
        return failure_of(reg, fmt::format("File not found: {}", reg.given_path));
    }
    // Only the resolved path is stored, so no link the path went through is ever followed
    // again by those who open the stored path.
    std::error_code ec;
    const fs::path resolved = fs::canonical(reg.given_path, ec);
    if (ec) {
        return failure_of(reg, fmt::format("Cannot resolve path: {}: {}", reg.given_path, ec.message()));
    }
    reg.canonical = path_text(resolved);
    reg.file_name = file_name_of(reg.given_path);
    return std::nullopt;
}

// A store of this call's own, and the path's lock until the registration has ended.
std::optional<FileRegistration> open_store_and_lock(Registration& reg, const RegistrationServices& services) {
    try {
        reg.store = services.open_store();
        reg.lock.emplace(*reg.store, reg.canonical);
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] DB init failed: {}", e.what());
        return failure_of(reg, fmt::format("DB init failed: {}", e.what()));
    }
    return std::nullopt;
}

// The video's UUID: a video already stored at the path keeps its UUID, else the birth UUID of
// the earliest registration instant of the name. A lookup that fails ends the call, so a
// second row for the path is never made on a guess.
std::optional<FileRegistration> identify(Registration& reg) {
    try {
        reg.stored = video_at_path(*reg.store, reg.canonical);
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] Lookup of {} failed: {}", reg.canonical, e.what());
        return failure_of(reg, fmt::format("DB lookup failed: {}", e.what()));
    }
    if (reg.stored) {
        reg.uuid = reg.stored->uuid;
        return std::nullopt;
    }
    // The earliest registration of the name, else now; a failed lookup counts as none.
    std::optional<core::db::UtcTimestamp> stored_instant;
    try {
        stored_instant = find_registration_time(*reg.store, reg.file_name);
    } catch (const std::exception& e) {
        spdlog::debug("[REGISTER] Registration time lookup failed: {}", e.what());
    }
    reg.registration_time = registration_time_text(stored_instant.value_or(registration_instant_now()));
    reg.uuid = core::storage::compute_birth_uuid(core::storage::get_mac_address(), *reg.registration_time,
                                                 reg.canonical, reg.file_name);
    try {
        if (auto row = reg.store->get_video_by_uuid(reg.uuid)) {
            reg.stored = StoredVideo{reg.uuid, row->audio_tracks.has_value()};
        }
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] Lookup of {} failed: {}", reg.uuid, e.what());
        return failure_of(reg, fmt::format("DB lookup failed: {}", e.what()));
    }
    return std::nullopt;
}

// A whole registration is not run again. A row of another UUID form never names files; it is
// left as it is.
std::optional<FileRegistration> already_registered(const Registration& reg) {
    if (!reg.stored || !(reg.stored->complete || !core::storage::is_video_uuid(reg.stored->uuid))) {
        return std::nullopt;
    }
    spdlog::info("[REGISTER] File already registered: {}", reg.uuid);
    FileRegistration r;
    r.success = true;
    r.file_uuid = reg.uuid;
    r.file_name = reg.file_name;
    r.file_path = reg.canonical;
    r.already_exists = true;
    r.message = "File already registered";
    return r;
}

// The probe of a media file, its facts and its text.
std::optional<FileRegistration> probe_media(Registration& reg) {
    try {
        reg.probe = core::probe_video(reg.canonical);
    } catch (const std::exception& e) {
        return failure_of(reg, fmt::format("Probe failed: {}", e.what()));
    }
    if (!is_media_file(reg.probe)) {
        return failure_of(reg, fmt::format("Not a media file: {}", reg.given_path));
    }
    reg.facts = media_facts(reg.probe);
    try {
        reg.probe_text = core::json::to_pretty_string(reg.probe);
        reg.probe_json = nlohmann::json::parse(*reg.probe_text);
    } catch (const std::exception&) {
        reg.probe_text.reset();
    }
    return std::nullopt;
}

// The video's row, status "pending". A row whose registration stopped part way is completed
// as it stands, not written again.
std::optional<FileRegistration> store_row(const Registration& reg, const RegistrationServices& services) {
    if (reg.stored) return std::nullopt;
    const MediaFacts& facts = reg.facts;
    core::db::VideoRecord record;
    record.file_uuid = reg.uuid;
    record.file_path = reg.canonical;
    record.file_name = reg.file_name;
    record.file_type = facts.file_type;
    record.duration = facts.duration;
    record.width = stored_size(facts.width);
    record.height = stored_size(facts.height);
    record.fps = facts.fps;
    record.total_frames = stored_frame_count(facts.total_frames);
    record.probe_json = reg.probe_json;
    record.status = core::db::VideoStatus::pending;
    record.registration_time = reg.registration_time;
    try {
        reg.store->register_video(record);
        row_written(services, reg.uuid);
    } catch (const std::exception& e) {
        row_written(services, reg.uuid);
        spdlog::error("[REGISTER] DB insert failed for {}: {}", reg.uuid, e.what());
        return failure_of(reg, fmt::format("DB insert failed: {}", e.what()));
    }
    return std::nullopt;
}

// The scripts of a video with frames and a frame rate; none for any other file.
std::pair<bool, bool> run_scripts_of(const Registration& reg, const RegistrationSettings& settings) {
    if (!(reg.facts.has_video && reg.facts.total_frames > 0 && reg.facts.fps > 0.0)) return {false, false};
    return run_scripts(settings, reg.uuid, reg.canonical);
}

// `{uuid}.probe.json`, before the last step so that a whole registration has its probe file:
// written whole or not at all; the output directory is not created, and a file that cannot be
// written is made again by the probe route.
void write_probe_file(const Registration& reg, const RegistrationSettings& settings) {
    if (!reg.probe_text) return;
    try {
        core::storage::write_file_atomically(settings.output_dir / (reg.uuid + ".probe.json"), *reg.probe_text);
    } catch (const std::exception& e) {
        spdlog::warn("[REGISTER] Probe file not written for {}: {}", reg.uuid, e.what());
    }
}

// The last step: the scripts' outcome, the audio tracks and the cut summary. Until it is
// stored the registration counts as unfinished, and the next registration of the path
// completes it.
std::optional<FileRegistration> store_cut_summary(const Registration& reg, bool cut_done, bool scene_done,
                                                  const RegistrationSettings& settings) {
    const nlohmann::ordered_json tracks = audio_tracks(reg.probe);
    const CutSummary cuts = cut_summary(settings.output_dir / (reg.uuid + ".cut.json"));
    try {
        const auto updated =
            core::db::exec(reg.store->pool(), fmt::format(kUpdateCutSummary, reg.store->table("videos")),
                           core::db::Params()
                               .add(cut_done)
                               .add(scene_done)
                               .add(tracks.dump())
                               .add(cuts.count)
                               .add(cuts.longest)
                               .add(reg.uuid));
        // Unregistered while its scripts ran: nothing is left to call registered.
        if (updated.affected_rows() == 0) throw Error("the video's row is gone");
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] Cut summary update failed for {}: {}", reg.uuid, e.what());
        return failure_of(reg, fmt::format("DB update failed: {}", e.what()));
    }
    return std::nullopt;
}

FileRegistration registered(const Registration& reg) {
    FileRegistration r;
    r.success = true;
    r.file_uuid = reg.uuid;
    r.file_name = reg.file_name;
    r.file_path = reg.canonical;
    r.file_type = reg.facts.file_type;
    r.duration = reg.facts.duration;
    r.width = reg.facts.width;
    r.height = reg.facts.height;
    r.fps = reg.facts.fps;
    r.total_frames = reg.facts.total_frames;
    r.already_exists = false;
    r.message = "File registered successfully";
    return r;
}

}  // namespace

FileRegistration register_file(const std::string& file_path, std::optional<std::int64_t> /*user_id: not stored*/,
                               const RegistrationServices& services, const RegistrationSettings& settings) {
    spdlog::info("[REGISTER] Starting registration for: {}", file_path);
    Registration reg;
    reg.given_path = file_path;
    if (auto failed = resolve_path(reg)) return *failed;
    if (auto failed = open_store_and_lock(reg, services)) return *failed;
    if (auto failed = identify(reg)) return *failed;
    if (auto whole = already_registered(reg)) return *whole;
    if (reg.stored) spdlog::info("[REGISTER] Completing the registration of {}", reg.uuid);
    if (auto failed = probe_media(reg)) return *failed;
    if (auto failed = store_row(reg, services)) return *failed;
    const auto [cut_done, scene_done] = run_scripts_of(reg, settings);
    write_probe_file(reg, settings);
    if (auto failed = store_cut_summary(reg, cut_done, scene_done, settings)) return *failed;
    return registered(reg);
}

// ---- a directory ----

DirectoryRegistration register_directory(const std::string& directory, const std::string& pattern,
                                         std::optional<std::int64_t> user_id,
                                         const RegistrationServices& services,
                                         const RegistrationSettings& settings) {
    DirectoryRegistration outcome;
    // Before the pattern is compiled.
    if (!is_directory_following_links(directory)) {
        outcome.record = failure(
            fmt::format("Pattern requires a directory, but path is not a dir: {}", directory), directory);
        return outcome;
    }
    std::string error;
    auto re = compile_pattern(pattern, error);
    if (!re) {
        spdlog::error("[REGISTER] Invalid regex pattern: {}", error);
        outcome.invalid_pattern = true;
        return outcome;
    }

    // One file after another, in listing order.
    std::uint32_t registered = 0;
    std::uint32_t skipped = 0;
    std::uint32_t failed = 0;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        std::error_code kind_ec;
        if (!fs::is_regular_file(fs::status(path, kind_ec))) continue;
        const std::string raw_name = path.filename().native();
        const std::string name = core::text::is_valid_utf8(raw_name) ? raw_name : std::string();
        if (!RE2::PartialMatch(name, *re)) continue;
        const auto one = register_file(path_text(path), user_id, services, settings);
        if (one.already_exists) {
            ++skipped;
        } else if (one.success) {
            ++registered;
        } else {
            ++failed;
        }
    }

    outcome.record = batch_record(
        true, directory, fmt::format("batch_{}_registered_{}_failed", registered, failed),
        fmt::format("{} files registered, {} skipped, {} failed", registered, skipped, failed),
        fmt::format("Batch register: {} registered, {} skipped, {} failed", registered, skipped, failed));
    return outcome;
}

}  // namespace quorvane::registration
