#include "core/chunk/rule3_ingest.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/db/video_guard.hpp"
#include "core/file_text.hpp"
#include "core/storage/uuid.hpp"

namespace quorvane::core::chunk::rule3_ingest {

namespace {

namespace row = db::row;
using db::Params;

// {} the chunk table in each.
constexpr const char* kSelectSentences =
    "SELECT chunk_id, start_frame, end_frame, text_content FROM {} "
    "WHERE file_uuid = $1 AND chunk_type = 'sentence' ORDER BY start_frame, chunk_id";
// Found through the connection's search path, which starts with the store's schema.
constexpr const char* kSelectVideoFps = "SELECT fps FROM videos WHERE file_uuid = $1";

constexpr double kDefaultFps = 29.97;

// The file's text; throws Error with the system's message when it cannot be read.
std::string read_text(const std::filesystem::path& path) {
    core::FileReadFailure why;
    auto text = core::read_file(path, &why);
    if (!text) throw Error(why.code.message());
    return std::move(*text);
}

struct SceneWork {
    const CutScene* scene = nullptr;
    std::string chunk_id;
    std::vector<std::string> child_ids;
    std::string transcript;
    std::size_t sentences = 0;
    bool has_text = false;  // a text was joined (an empty one too): the next needs a space
    std::string summary;
};

// Frames that the sentence and the scene share, both ranges with their ends included; 0 or less
// when they share none.
std::int64_t shared_frames(std::int64_t start, std::int64_t end, const CutScene& scene) {
    const auto scene_start = static_cast<std::int64_t>(scene.start_frame);
    const auto scene_end = static_cast<std::int64_t>(scene.end_frame);
    return std::min(end, scene_end) - std::max(start, scene_start) + 1;
}

// The scene a sentence belongs to: the one it shares most frames with, the earlier scene (then
// the first in the file) on a tie; nullptr when it shares a frame with none. Speech often runs
// over a cut: such a sentence still belongs to one scene, and only to one.
SceneWork* owner_of(std::int64_t start, std::int64_t end, std::vector<SceneWork>& work) {
    SceneWork* best = nullptr;
    std::int64_t best_shared = 0;
    for (auto& w : work) {
        const std::int64_t shared = shared_frames(start, end, *w.scene);
        if (shared <= 0) continue;
        if (!best || shared > best_shared ||
            (shared == best_shared && w.scene->start_frame < best->scene->start_frame)) {
            best = &w;
            best_shared = shared;
        }
    }
    return best;
}

// Child ids and transcript of every scene, from the video's sentences in one read-only
// snapshot, in start-frame order.
void read_children(db::ConnectionPool& pool, const std::string& file_uuid,
                   std::vector<SceneWork>& work) {
    const std::string select = fmt::format(kSelectSentences, pool.table("chunk"));
    db::Transaction tx(pool);
    db::exec(*tx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    const auto sentences = db::exec(*tx, select, Params().add(file_uuid));
    tx.commit();
    for (const auto& r : sentences) {
        const auto start = row::opt_int64(r, "start_frame");
        const auto end = row::opt_int64(r, "end_frame");
        if (!start || !end) continue;  // no place in time, so in no scene
        SceneWork* w = owner_of(*start, *end, work);
        if (!w) continue;
        w->child_ids.push_back(row::text(r, "chunk_id"));
        ++w->sentences;
        // Rule 1 stores a sentence without text as NULL: it adds nothing to the transcript.
        auto text = row::opt_text(r, "text_content");
        if (!text) continue;
        if (w->has_text) w->transcript += ' ';
        w->transcript += *text;
        w->has_text = true;
    }
}

std::string summarise(const SceneWork& w, const llm::SummarySettings& settings) {
    if (w.transcript.empty()) return "No Audio";
    try {
        return llm::generate_5w1h_summary(w.transcript, settings);
    } catch (const std::exception& e) {
        spdlog::warn("LLM Summary failed for scene {}: {}", w.scene->scene_number, e.what());
        return "LLM Error";
    }
}

// The scene rows, in one statement (an existing chunk of the same id is left as it is): {0} the chunk table, {1} the rows, each
// typed as kSceneColumnTypes (a VALUES list does not take the types from the target).
constexpr const char* kInsertScenes =
    "INSERT INTO {0} (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, start_frame, "
    "end_frame, content, text_content, summary_text, metadata, child_chunk_ids) "
    "VALUES {1} ON CONFLICT (file_uuid, chunk_id) DO NOTHING";
constexpr const char* kSceneColumnTypes[] = {"text",   "text",  "text",  "double precision", "double precision",
                                             "double precision", "bigint", "bigint", "jsonb", "text",
                                             "text",   "jsonb", "text[]"};
// Scenes per statement, far below the protocol's 65535 parameters.
constexpr std::size_t kScenesPerStatement = 1000;

std::uint64_t insert_scenes(db::ConnectionPool& pool, const std::string& file_uuid,
                            const std::vector<SceneWork>& work) {
    db::Transaction tx(pool);
    db::hold_video_row(*tx, pool.table("videos"), file_uuid);
    // The row is held: its frame rate is read once for every scene.
    const auto fps_rows = db::exec(*tx, kSelectVideoFps, Params().add(file_uuid));
    const double fps = fps_rows.empty() ? kDefaultFps : row::float64(fps_rows[0], "fps");
    constexpr std::size_t kColumns = std::size(kSceneColumnTypes);
    // In scene order: of two scenes with one chunk id the first is kept, as one insert each
    // would keep it (DO NOTHING skips a row that an earlier one of the statement inserted).
    for (std::size_t first = 0; first < work.size(); first += kScenesPerStatement) {
        const std::size_t end = std::min(work.size(), first + kScenesPerStatement);
        std::string rows;
        Params params;
        for (std::size_t i = first; i < end; ++i) {
            const auto& w = work[i];
            if (i > first) rows += ", ";
            rows += '(';
            for (std::size_t c = 0; c < kColumns; ++c) {
                if (c > 0) rows += ", ";
                rows += fmt::format("${}::{}", 1 + (i - first) * kColumns + c, kSceneColumnTypes[c]);
            }
            rows += ')';
            nlohmann::json scene = nlohmann::json::object();
            scene["type"] = "scene";
            scene["scene_number"] = w.scene->scene_number;
            params.add(file_uuid)
                .add(w.chunk_id)
                .add("cut")
                .add(w.scene->start_time)
                .add(w.scene->end_time)
                .add(fps)
                .add(static_cast<std::int64_t>(w.scene->start_frame))
                .add(static_cast<std::int64_t>(w.scene->end_frame))
                .add_json(scene)
                .add(w.transcript)
                .add(w.summary)
                .add_json(scene)
                .add_array(w.child_ids);
        }
        db::exec(*tx, fmt::format(kInsertScenes, pool.table("chunk"), rows), params);
    }
    tx.commit();
    return work.size();
}

}  // namespace

Options Options::from_config() { return Options{config::output_dir(), llm::SummarySettings::from_config()}; }

std::uint64_t ingest_rule3(db::ConnectionPool& pool, const std::string& file_uuid) {
    return ingest_rule3(pool, file_uuid, Options::from_config());
}

std::uint64_t ingest_rule3(db::ConnectionPool& pool, const std::string& file_uuid,
                           const Options& options) {
    // The UUID becomes part of file names: only the 32-hex form may.
    storage::check_video_uuid(file_uuid);
    const std::string cut_path = options.output_dir + "/" + file_uuid + ".cut.json";
    const std::string asr_path = options.output_dir + "/" + file_uuid + ".asr.json";

    std::string cut_text;
    try {
        cut_text = read_text(cut_path);
    } catch (const Error& e) {
        throw e.with_context("Failed to read CUT file: " + cut_path);
    }
    CutResult cut;
    try {
        cut = json::from_string<CutResult>(cut_text);
    } catch (const json::ReadError& e) {
        throw Error(e.what()).with_context("Invalid CUT JSON");
    }
    // Nothing stored depends on the ASR file; the transcripts come from the sentence chunks.
    try {
        read_text(asr_path);
    } catch (const Error&) {
        spdlog::warn("ASR file not found, proceeding with empty transcript for scenes");
    }

    std::vector<SceneWork> work;
    work.reserve(cut.scenes.size());
    for (const auto& scene : cut.scenes) {
        SceneWork w;
        w.scene = &scene;
        w.chunk_id = fmt::format("scene_{}", scene.scene_number);
        work.push_back(std::move(w));
    }
    read_children(pool, file_uuid, work);

    // No transaction is open while the chat server is asked.
    for (auto& w : work) {
        w.summary = summarise(w, options.summary);
        spdlog::info("Scene {}: {} -> {} ({} sentences)", w.scene->scene_number,
                     w.scene->start_time, w.scene->end_time, w.sentences);
    }

    return insert_scenes(pool, file_uuid, work);
}

}  // namespace quorvane::core::chunk::rule3_ingest
