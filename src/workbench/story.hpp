#pragma once

#include <iosfwd>
#include <string>

#include "workbench/common.hpp"

// The workbench's `story` command: a readable digest of one video, scene by scene, from the
// chunks and frame rows stored in PostgreSQL. Reads only.
namespace quorvane::workbench {

// Prints the digest of the video `uuid`. The scenes are its cut chunks, else its sentence
// chunks that have a text; each scene's window reaches 5 s beyond it on both sides, clamped to
// [0, duration], and its digest lists the sentence chunks in the window (【Speech】), the ten
// most detected object classes (【Objects】, equal counts by class name), the first ten
// on-screen texts of at least 3 bytes (【Text in video】) and the number of faces (【Faces】).
// Without scenes it prints that there are none and `chunk` should run first, and returns.
// Throws what `open_store` throws, DatabaseError from any read (a window read fails after
// that scene's two header lines), and quorvane::Error naming the UUID when no video has it.
void story_command(const std::string& uuid, std::ostream& out,
                   const StoreOpener& open_store = core::db::store_from_env());

// story_command as an exit status: 0, or 1 after the error line of exit_status_of on `err`.
int run_story(const std::string& uuid, std::ostream& out, std::ostream& err,
              const StoreOpener& open_store = core::db::store_from_env());

}  // namespace quorvane::workbench
