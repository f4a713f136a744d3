#pragma once

#include <iosfwd>
#include <string>

#include "workbench/common.hpp"

namespace quorvane::core::storage {
class OutputDir;
}  // namespace quorvane::core::storage

// The workbench's `chunk` command: turns the module result files of one registered video into
// rows of PostgreSQL by hand, without a job: pre-chunks (one per transcribed segment, per scene
// and per ten-second window), one frame row per frame number that a visual module reported on,
// and rule-1 chunks of three kinds (sentence "0", "1", ..., cut "cut_0", ..., time "time_0",
// ...), then sets the video's psql_chunk flag.
//
// Result files, "{uuid}.{type}" in the output directory, read with the typed result records:
// asr.json and cut.json are required; yolo.json, ocr.json, face.json, pose.json and asrx.json
// are optional (a missing or unparsable one prints a warning and counts as empty).
//
// Frame numbers and times use the video's frame rate, or 30 when the stored rate is not a
// positive finite number (as the store does for pre-chunk times), so every time is finite and
// pre-chunks, frame rows and chunks agree; the rows' fps columns keep the stored rate.
//
// Every store is an upsert (pre-chunks on file id, source type and span; frames on file id and
// frame number; chunks on file UUID and chunk id), so a second run with the same files rewrites
// the same rows. There is no transaction: rows stored before a failure stay.
namespace quorvane::workbench {

// Runs the command for `uuid` with the result files of `output_dir`, writing its report lines
// to `out`. Throws: what `open_store` throws; DatabaseError from the video lookup or any store;
// quorvane::Error naming the UUID when no video has it; quorvane::Error saying the ASR (or
// CUT) file is missing and `process` should run first, over the read error; the
// json::ReadError of an unparsable ASR or CUT file. Nothing is stored before the two required
// files have been read.
void chunk_command(const std::string& uuid, std::ostream& out,
                   const core::storage::OutputDir& output_dir,
                   const StoreOpener& open_store = core::db::store_from_env());

// The same with OutputDir::create() (QUORVANE_OUTPUT_DIR, else "./output").
void chunk_command(const std::string& uuid, std::ostream& out);

}  // namespace quorvane::workbench
