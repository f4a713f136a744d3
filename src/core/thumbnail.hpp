#pragma once

// Thumbnail sets of videos: a fixed number of JPEG images per video, made by the project's
// thumbnail script and kept on disk as
//
//     <output_dir>/<uuid>/thumb_000.jpg, thumb_001.jpg, ... thumb_{count-1}.jpg
//
// (the index zero-padded to at least three digits). A complete set found on disk is answered
// from the disk; otherwise the script runs:
//
//     <root>/venv/bin/python <root>/scripts/thumbnail_extractor.py <video> <uuid>
//         -o <output_dir> -c <count>
//
// and its standard output must be one ThumbnailResult as JSON. The video path is passed in a
// form that cannot be read as an option; a uuid that is not 32 hexadecimal characters is
// refused before any path or command is built. A partial set is never repaired or deleted: it
// just leads to a new run.
//
// An extractor holds only its settings; it is safe to share between threads (two runs for the
// same uuid write the same files; the script writes them).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::db {
class PostgresDb;
}

namespace quorvane::core::thumbnail {

// One extraction's answer (also the script's JSON answer).
struct ThumbnailResult {
    std::string uuid;
    std::uint64_t count = 0;
    std::vector<std::string> files;

    bool operator==(const ThumbnailResult&) const = default;

    // Read strictly: all three members required, other members ignored, a member given twice
    // refused; the array [uuid, count, files] is read too. Defined where it is read.
    static auto json_record();
};

// Reads the script's answer. Throws quorvane::Error "Failed to parse thumbnail result" with the
// reader's message (line and column included) as its cause.
ThumbnailResult parse_thumbnail_result(std::string_view text);

// The name of the image of `index` in a set: "thumb_000.jpg", ..., "thumb_1000.jpg".
std::string thumbnail_file_name(std::uint32_t index);

class ThumbnailExtractor {
public:
    // Neither tests nor creates `output_dir`. The interpreter and the script are looked up below
    // `project_root` (by default the root fixed at build time) only when a run is needed.
    ThumbnailExtractor(std::filesystem::path output_dir, std::uint32_t count);
    ThumbnailExtractor(std::filesystem::path output_dir, std::uint32_t count,
                       std::filesystem::path project_root);

    const std::filesystem::path& output_dir() const noexcept { return output_dir_; }
    std::uint32_t count() const noexcept { return count_; }

    // The set on disk when <output_dir>/<uuid> holds every one of the `count` images (then
    // `files` lists their paths in index order and nothing runs); otherwise extract().
    // Throws as extract() does.
    ThumbnailResult get_or_create(std::string_view video_path, std::string_view uuid) const;

    // Always runs the script and waits for it (no time-out), returning its answer unchanged
    // (its count and files are not compared with the requested count). Throws quorvane::Error:
    // - "Invalid video UUID ...: expected 32 hexadecimal characters" (nothing run);
    // - "Failed to run thumbnail extractor" with the system's reason as cause;
    // - "Thumbnail extraction failed: {standard error}" for a non-zero exit or a signal;
    // - "Failed to parse thumbnail result" (see parse_thumbnail_result).
    ThumbnailResult extract(std::string_view video_path, std::string_view uuid) const;

private:
    std::filesystem::path output_dir_;
    std::uint32_t count_;
    std::filesystem::path python_;
    std::filesystem::path script_;
};

// Where the `thumbnails` sub-command keeps and makes its sets.
struct ThumbnailsCommandPaths {
    std::filesystem::path output_dir = "thumbnails";  // under the working directory
    std::optional<std::filesystem::path> project_root{};  // nullopt: the build's root
};

// The `thumbnails [UUID] [-c N]` sub-command over an open store: the one video of `uuid`, or
// every video (list_videos, at most 10000, highest id first). Per video it writes
// "\nGenerating thumbnails for: {name} ({uuid})\n" and "  Generated {n} thumbnails\n" to `out`,
// or "  Failed to generate thumbnails: {top message}\n" to `err` and goes on. Returns the exit
// status, 0. Failures of the whole command are thrown for the program's error path:
// "Video not found: {uuid}" and the store's errors.
int run_thumbnails_command(const db::PostgresDb& store, const std::optional<std::string>& uuid,
                           std::uint32_t count, std::ostream& out, std::ostream& err,
                           const ThumbnailsCommandPaths& paths = {});

// The same over a store opened from the DATABASE_URL setting (its failure is thrown).
int run_thumbnails_command(const std::optional<std::string>& uuid, std::uint32_t count,
                           std::ostream& out, std::ostream& err);

}  // namespace quorvane::core::thumbnail
