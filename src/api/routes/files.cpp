#include "api/routes/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pqxx/nontransaction>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/video_paths.hpp"
#include "core/cache/mongo_cache.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/qdrant_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"
#include "core/db/video_removal.hpp"
#include "core/json/record.hpp"
#include "core/probe.hpp"
#include "core/process/child.hpp"
#include "core/processor/executor.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/number.hpp"
#include "core/text/utf8.hpp"
#include "registration/register.hpp"

namespace quorvane::api::routes::files {

namespace fs = std::filesystem;

namespace {

// ---- settings ----

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> text_env(const char* name) {
    auto value = core::config::read_env(name);
    if (!value || !core::text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// ---- paths ----

std::string path_text(const fs::path& p) { return core::text::to_utf8_lossy(p.native()); }

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

bool is_directory_following_links(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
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

// Videos of one file name stored at one of two paths (the entry as joined, and its canonical
// form).
constexpr const char* kVideosOfEntry =
    "SELECT file_uuid FROM {} WHERE file_name = $1 AND (file_path = $2 OR file_path = $3) ORDER BY id";

// ---- answers ----

server::RegisterFileResponse failure(std::string message, std::string file_path, std::string file_name = {},
                             std::string file_uuid = {}) {
    server::RegisterFileResponse r;
    r.success = false;
    r.file_uuid = std::move(file_uuid);
    r.file_name = std::move(file_name);
    r.file_path = std::move(file_path);
    r.message = std::move(message);
    return r;
}

server::RegisterFileResponse batch_record(bool success, const std::string& file_path, std::string file_uuid,
                                  std::string file_name, std::string message) {
    server::RegisterFileResponse r;
    r.success = success;
    r.file_uuid = std::move(file_uuid);
    r.file_name = std::move(file_name);
    r.file_path = file_path;
    r.message = std::move(message);
    return r;
}

// The pattern compiled, or nullptr with the compiler's error in `error`.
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

void invalidate_video_lists(const server::AppState& state) {
    try {
        state.mongo_cache.invalidate_videos_list();
    } catch (const std::exception& e) {
        spdlog::debug("[unregister] Video list cache not invalidated: {}", e.what());
    }
}

// Forgets the media routes' kept path of the video, so the answer that follows a change of its
// row never streams the old file (the change notice would come a moment later).
void forget_video_path(const server::AppState& state, const std::string& uuid) {
    if (state.video_paths) state.video_paths->cache().drop(uuid);
}

std::int32_t clamp_to_i32(std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- settings ----

fs::path default_registration_output_dir() {
    std::optional<std::string> home = text_env("HOME");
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
    if (auto v = text_env("QUORVANE_PYTHON_PATH")) s.python = *v;
    if (auto v = text_env("QUORVANE_SCRIPTS_DIR")) s.scripts_dir = *v;
    if (auto v = text_env("QUORVANE_OUTPUT_DIR")) {
        s.output_dir = *v;
    } else {
        s.output_dir = default_registration_output_dir();
    }
    return s;
}

// ---- one file ----

server::RegisterFileResponse register_single_file(const server::AppState& state, const std::string& file_path,
                                          std::optional<std::int64_t> /*user_id: not stored*/,
                                          const RegistrationSettings& settings) {
    // 1, 2
    spdlog::info("[REGISTER] Starting registration for: {}", file_path);
    if (!exists_following_links(file_path)) {
        return failure(fmt::format("File not found: {}", file_path), file_path);
    }

    // 3: only the resolved path is stored, so no link the path went through is ever followed
    // again by those who open the stored path.
    std::error_code ec;
    const fs::path resolved = fs::canonical(file_path, ec);
    if (ec) {
        return failure(fmt::format("Cannot resolve path: {}: {}", file_path, ec.message()), file_path);
    }
    const std::string canonical = path_text(resolved);
    const std::string file_name = registration::file_name_of(file_path);

    // 4: a store of this call's own, and the path's lock until the registration has ended.
    std::shared_ptr<core::db::PostgresDb> store;
    std::optional<PathLock> lock;
    try {
        store = server::request_store(state);
        lock.emplace(*store, canonical);
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] DB init failed: {}", e.what());
        return failure(fmt::format("DB init failed: {}", e.what()), canonical, file_name);
    }

    // 5 to 7: a video already stored at the path keeps its UUID. A lookup that fails ends the
    // call, so a second row for the path is never made on a guess.
    std::optional<StoredVideo> stored;
    try {
        stored = video_at_path(*store, canonical);
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] Lookup of {} failed: {}", canonical, e.what());
        return failure(fmt::format("DB lookup failed: {}", e.what()), canonical, file_name);
    }
    std::string uuid;
    std::optional<std::string> registration_time;
    if (stored) {
        uuid = stored->uuid;
    } else {
        // The earliest registration of the name, else now; a failed lookup counts as none.
        std::optional<core::db::UtcTimestamp> stored_instant;
        try {
            stored_instant = registration::find_registration_time(*store, file_name);
        } catch (const std::exception& e) {
            spdlog::debug("[REGISTER] Registration time lookup failed: {}", e.what());
        }
        registration_time = registration::registration_time_text(
            stored_instant.value_or(registration::registration_instant_now()));
        uuid = core::storage::compute_birth_uuid(core::storage::get_mac_address(), *registration_time,
                                                 canonical, file_name);
        try {
            if (auto row = store->get_video_by_uuid(uuid)) stored = StoredVideo{uuid, row->audio_tracks.has_value()};
        } catch (const std::exception& e) {
            spdlog::error("[REGISTER] Lookup of {} failed: {}", uuid, e.what());
            return failure(fmt::format("DB lookup failed: {}", e.what()), canonical, file_name, uuid);
        }
    }
    // A row of another UUID form never names files; it is left as it is.
    if (stored && (stored->complete || !core::storage::is_video_uuid(stored->uuid))) {
        spdlog::info("[REGISTER] File already registered: {}", uuid);
        server::RegisterFileResponse r;
        r.success = true;
        r.file_uuid = uuid;
        r.file_name = file_name;
        r.file_path = canonical;
        r.already_exists = true;
        r.message = "File already registered";
        return r;
    }
    if (stored) spdlog::info("[REGISTER] Completing the registration of {}", uuid);

    // 8
    core::ProbeResult probe;
    try {
        probe = core::probe_video(canonical);
    } catch (const std::exception& e) {
        return failure(fmt::format("Probe failed: {}", e.what()), canonical, file_name, uuid);
    }
    if (!is_media_file(probe)) {
        return failure(fmt::format("Not a media file: {}", file_path), canonical, file_name, uuid);
    }

    // 9
    const MediaFacts facts = media_facts(probe);
    std::optional<nlohmann::json> probe_json;
    std::optional<std::string> probe_text;
    try {
        probe_text = core::json::to_pretty_string(probe);
        probe_json = nlohmann::json::parse(*probe_text);
    } catch (const std::exception&) {
        probe_text.reset();
    }

    // 10: a row whose registration stopped part way is completed as it stands.
    if (!stored) {
        core::db::VideoRecord record;
        record.file_uuid = uuid;
        record.file_path = canonical;
        record.file_name = file_name;
        record.file_type = facts.file_type;
        record.duration = facts.duration;
        record.width = clamp_to_i32(facts.width);
        record.height = clamp_to_i32(facts.height);
        record.fps = facts.fps;
        record.total_frames = static_cast<std::int64_t>(
            std::min<std::uint64_t>(facts.total_frames, std::numeric_limits<std::int64_t>::max()));
        record.probe_json = probe_json;
        record.status = core::db::VideoStatus::pending;
        record.registration_time = registration_time;
        try {
            store->register_video(record);
            forget_video_path(state, uuid);
        } catch (const std::exception& e) {
            forget_video_path(state, uuid);
            spdlog::error("[REGISTER] DB insert failed for {}: {}", uuid, e.what());
            return failure(fmt::format("DB insert failed: {}", e.what()), canonical, file_name, uuid);
        }
    }

    // 11
    bool cut_done = false;
    bool scene_done = false;
    if (facts.has_video && facts.total_frames > 0 && facts.fps > 0.0) {
        std::tie(cut_done, scene_done) = run_scripts(settings, uuid, canonical);
    }

    // 12, 13
    const nlohmann::ordered_json tracks = audio_tracks(probe);
    const CutSummary cuts = cut_summary(settings.output_dir / (uuid + ".cut.json"));

    // 15, before the last step so that a whole registration has its probe file: written whole
    // or not at all; the output directory is not created, and a file that cannot be written is
    // made again by the probe route.
    if (probe_text) {
        try {
            core::storage::write_file_atomically(settings.output_dir / (uuid + ".probe.json"), *probe_text);
        } catch (const std::exception& e) {
            spdlog::warn("[REGISTER] Probe file not written for {}: {}", uuid, e.what());
        }
    }

    // 14: the last step; until it is stored the registration counts as unfinished, and the
    // next registration of the path completes it.
    try {
        const auto updated =
            core::db::exec(store->pool(), fmt::format(kUpdateCutSummary, store->table("videos")),
                           core::db::Params()
                               .add(cut_done)
                               .add(scene_done)
                               .add(tracks.dump())
                               .add(cuts.count)
                               .add(cuts.longest)
                               .add(uuid));
        // Unregistered while its scripts ran: nothing is left to call registered.
        if (updated.affected_rows() == 0) throw Error("the video's row is gone");
    } catch (const std::exception& e) {
        spdlog::error("[REGISTER] Cut summary update failed for {}: {}", uuid, e.what());
        return failure(fmt::format("DB update failed: {}", e.what()), canonical, file_name, uuid);
    }

    // 16
    server::RegisterFileResponse r;
    r.success = true;
    r.file_uuid = uuid;
    r.file_name = file_name;
    r.file_path = canonical;
    r.file_type = facts.file_type;
    r.duration = facts.duration;
    r.width = facts.width;
    r.height = facts.height;
    r.fps = facts.fps;
    r.total_frames = facts.total_frames;
    r.already_exists = false;
    r.message = "File registered successfully";
    return r;
}

// ---- the registration request ----

http::Response register_files(const server::AppState& state, const server::RegisterFileRequest& request,
                              const RegistrationSettings& settings) {
    if (!request.pattern) {
        return http::json_response(register_single_file(state, request.file_path, request.user_id, settings));
    }

    // 1: before the pattern is compiled.
    if (!is_directory_following_links(request.file_path)) {
        return http::json_response(failure(
            fmt::format("Pattern requires a directory, but path is not a dir: {}", request.file_path),
            request.file_path));
    }
    // 2
    std::string error;
    auto re = compile_pattern(*request.pattern, error);
    if (!re) {
        spdlog::error("[REGISTER] Invalid regex pattern: {}", error);
        return http::empty_response(400);
    }

    // 3 to 5: one file after another, in listing order.
    std::uint32_t registered = 0;
    std::uint32_t skipped = 0;
    std::uint32_t failed = 0;
    std::error_code ec;
    fs::directory_iterator it(request.file_path, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        std::error_code kind_ec;
        if (!fs::is_regular_file(fs::status(path, kind_ec))) continue;
        const std::string raw_name = path.filename().native();
        const std::string name = core::text::is_valid_utf8(raw_name) ? raw_name : std::string();
        if (!RE2::PartialMatch(name, *re)) continue;
        const auto outcome = register_single_file(state, path_text(path), request.user_id, settings);
        if (outcome.already_exists) {
            ++skipped;
        } else if (outcome.success) {
            ++registered;
        } else {
            ++failed;
        }
    }

    // 6
    return http::json_response(batch_record(
        true, request.file_path, fmt::format("batch_{}_registered_{}_failed", registered, failed),
        fmt::format("{} files registered, {} skipped, {} failed", registered, skipped, failed),
        fmt::format("Batch register: {} registered, {} skipped, {} failed", registered, skipped, failed)));
}

// ---- the unregistration request ----

http::Response unregister_files(const server::AppState& state, const server::UnregisterRequest& request) {
    // The clients of the removal's Redis and Qdrant part; neither connects before it is used.
    std::optional<core::db::RedisClient> redis;
    std::optional<core::db::QdrantDb> qdrant;
    auto remove = [&](const std::string& uuid) {
        if (!redis) redis.emplace(server::request_redis(state));
        if (!qdrant) qdrant.emplace();
        core::db::unregister_video(*state.db, *redis, *qdrant, uuid);
    };
    if (request.file_path && request.pattern) {
        const std::string& dir = *request.file_path;
        if (!is_directory_following_links(dir)) {
            return http::json_response(server::UnregisterResponse{false, "", fmt::format("Not a directory: {}", dir)});
        }
        std::string error;
        auto re = compile_pattern(*request.pattern, error);
        if (!re) return http::empty_response(400);

        const std::string videos = state.db->table("videos");
        std::uint32_t removed = 0;
        bool all_done = true;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        const fs::directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            const std::string name = core::text::to_utf8_lossy(path.filename().native());
            if (!RE2::PartialMatch(name, *re)) continue;
            // The entry's own videos: registration stores the canonical path, a client may
            // know the joined one.
            std::error_code canon_ec;
            const fs::path canonical = fs::canonical(path, canon_ec);
            const std::string joined = path_text(path);
            const std::string resolved = canon_ec ? joined : path_text(canonical);
            std::vector<std::string> uuids;
            try {
                auto rows = core::db::exec(state.db->pool(), fmt::format(kVideosOfEntry, videos),
                                           core::db::Params().add(name).add(joined).add(resolved));
                for (const auto& row : rows) uuids.push_back(core::db::row::text(row, "file_uuid"));
            } catch (const std::exception& e) {
                spdlog::error("[unregister] Lookup of {} failed: {}", joined, e.what());
                all_done = false;
                continue;
            }
            for (const auto& uuid : uuids) {
                try {
                    remove(uuid);
                    forget_video_path(state, uuid);
                    ++removed;
                } catch (const std::exception& e) {
                    forget_video_path(state, uuid);
                    spdlog::error("[unregister] Failed to unregister {}: {}", uuid, e.what());
                    all_done = false;
                }
            }
        }
        invalidate_video_lists(state);
        return http::json_response(server::UnregisterResponse{all_done, fmt::format("batch_{}", removed),
                                                      fmt::format("Unregistered {} files matching pattern", removed)});
    }

    const std::string uuid = request.uuid.value_or("");
    if (uuid.empty()) {
        return http::json_response(server::UnregisterResponse{false, "", "Either uuid or file_path+pattern is required"});
    }
    spdlog::info("[unregister] Unregistering file: {}", uuid);
    try {
        remove(uuid);
        forget_video_path(state, uuid);
    } catch (const std::exception& e) {
        // The commit may have happened before the failure was seen.
        forget_video_path(state, uuid);
        spdlog::error("[unregister] Failed: {}", e.what());
        return http::empty_response(500);
    }
    invalidate_video_lists(state);
    return http::json_response(server::UnregisterResponse{true, uuid, "File unregistered successfully"});
}

// ---- routes ----

http::Response register_file(http::RequestContext& ctx) {
    const auto request = http::read_body<server::RegisterFileRequest>(ctx);
    return register_files(ctx.state(), request, RegistrationSettings::from_env());
}

http::Response unregister(http::RequestContext& ctx) {
    const auto request = http::read_body<server::UnregisterRequest>(ctx);
    return unregister_files(ctx.state(), request);
}

}  // namespace quorvane::api::routes::files
