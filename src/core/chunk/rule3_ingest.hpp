#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/llm.hpp"

namespace quorvane::core::db {
class ConnectionPool;
}  // namespace quorvane::core::db

// Rule 3: the scene cuts of one video become scene chunks. Every scene of the video's CUT
// result file gives one chunk row of type "cut" with id "scene_{scene_number}", the scene's
// frames and times, the ids of its sentence chunks, their texts joined as the scene transcript
// and an LLM summary of it. Each sentence chunk belongs to exactly one scene: the one whose
// frame range (both ends inclusive) it shares most frames with, the earlier scene on a tie; so
// a sentence inside a scene is that scene's, and one spoken over a cut is the scene's that
// holds most of it. A sentence sharing no frame with any scene belongs to none.
namespace quorvane::core::chunk::rule3_ingest {

// The scenes as Rule 3 reads them from {uuid}.cut.json: only "scenes" and the five members of
// each scene, every one required, none given twice, integers of exactly these types; other
// members are ignored.
struct CutScene {
    std::uint32_t scene_number = 0;
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
    double start_time = 0.0;
    double end_time = 0.0;

    static auto json_record() {
        namespace j = core::json;
        return j::record<CutScene>("CutScene", j::field("scene_number", &CutScene::scene_number),
                                   j::field("start_frame", &CutScene::start_frame),
                                   j::field("end_frame", &CutScene::end_frame),
                                   j::field("start_time", &CutScene::start_time),
                                   j::field("end_time", &CutScene::end_time));
    }
};

struct CutResult {
    std::vector<CutScene> scenes;

    static auto json_record() {
        namespace j = core::json;
        return j::record<CutResult>("CutResult", j::field("scenes", &CutResult::scenes));
    }
};

// Where a run looks for its files and how it asks for summaries.
struct Options {
    std::string output_dir;        // holds {uuid}.cut.json and {uuid}.asr.json
    llm::SummarySettings summary;

    // The OUTPUT_DIR setting and the summary settings.
    static Options from_config();
};

// One run over the video `file_uuid`, in three steps, so that no connection is held while the
// chat server answers:
//   1. the video's sentence chunks, read in one short read-only transaction (one snapshot, so
//      all scenes see the same sentence chunks: those rule 1 committed by then), each given to
//      its scene; ids and transcript in start-frame order;
//   2. the summaries: "No Audio" without any request for a scene without transcript, else
//      generate_5w1h_summary (its "LLM Disabled" included); a failed request logs WARN "LLM
//      Summary failed for scene {}: {}" and gives "LLM Error". Each scene then logs INFO
//      "Scene {}: {} -> {} ({} sentences)";
//   3. one transaction that inserts every scene row (frame rate from the video's row, 29.97
//      without one) with ON CONFLICT DO NOTHING, and commits: all rows of the run or none.
// A row that exists already stays as it is. A missing ASR file only logs WARN "ASR file not
// found, proceeding with empty transcript for scenes".
// Returns the number of scenes whose insert ran, existing rows included.
// Throws quorvane::Error: "Invalid video UUID ..." before any path is built; "Failed to read
// CUT file: {path}" with the system's error as cause; "Invalid CUT JSON" with the reader's
// error as cause; the store's DatabaseError (or PoolTimeoutError) of any statement unchanged,
// also when a video's fps is NULL. Safe to run from several threads at once.
std::uint64_t ingest_rule3(db::ConnectionPool& pool, const std::string& file_uuid);
std::uint64_t ingest_rule3(db::ConnectionPool& pool, const std::string& file_uuid,
                           const Options& options);

}  // namespace quorvane::core::chunk::rule3_ingest
