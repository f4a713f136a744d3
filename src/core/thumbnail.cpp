/*
 * Produces thumbnails for videos by running a Python script as a child process and reading the
 * JSON record it prints. get_or_create first looks for a full set of files in the video's
 * directory and calls extract only when the set is incomplete. The command takes one video or a
 * listing from the store and handles them in turn, reporting a video that fails and going on with
 * the next.
 */
#include "core/thumbnail.hpp"

#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "core/db/postgres_db.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/process/child.hpp"
#include "core/processor/executor.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::thumbnail {

namespace fs = std::filesystem;

namespace {

// As many videos as one run of the sub-command covers when no uuid is given.
constexpr std::int32_t kListLimit = 10000;

// Native paths need not be valid UTF-8; ill-formed bytes come out as U+FFFD, so the result holds
// valid text.
std::string path_text(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

bool path_exists(const fs::path& path) {
    // With an error code the lookup does not throw: a path that cannot be examined counts as
    // absent, which leads get_or_create to extract.
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

// The return type is deduced, so code that calls this must come after the definition.
auto ThumbnailResult::json_record() {
    namespace j = quorvane::core::json;
    return j::record<ThumbnailResult>("ThumbnailResult", j::field("uuid", &ThumbnailResult::uuid),
                                      j::field("count", &ThumbnailResult::count),
                                      j::field("files", &ThumbnailResult::files));
}

ThumbnailResult parse_thumbnail_result(std::string_view text) {
    return with_context("Failed to parse thumbnail result",
                        [&] { return json::from_string<ThumbnailResult>(text); });
}

// Pads to at least three digits: 7 gives thumb_007.jpg and 1000 gives thumb_1000.jpg.
// get_or_create looks for exactly these names, so an existing set is found only if the script uses
// them too.
std::string thumbnail_file_name(std::uint32_t index) { return fmt::format("thumb_{:03}.jpg", index); }

ThumbnailExtractor::ThumbnailExtractor(fs::path output_dir, std::uint32_t count)
    : ThumbnailExtractor(std::move(output_dir), count, processor::PythonExecutor::default_project_root()) {}

// Only puts the paths together; a missing interpreter or script shows when extract runs.
ThumbnailExtractor::ThumbnailExtractor(fs::path output_dir, std::uint32_t count, fs::path project_root)
    : output_dir_(std::move(output_dir)),
      count_(count),
      python_(project_root / "venv" / "bin" / "python"),
      script_(project_root / "scripts" / "thumbnail_extractor.py") {}

ThumbnailResult ThumbnailExtractor::get_or_create(std::string_view video_path, std::string_view uuid) const {
    // The uuid names a directory: only the one safe form of it may.
    storage::check_video_uuid(uuid);
    // operator/ drops output_dir_ when its right side is an absolute path, so the uuid check has
    // to come first.
    const fs::path dir = output_dir_ / std::string(uuid);
    if (path_exists(dir)) {
        std::vector<std::string> files;
        for (std::uint32_t i = 0; i < count_; ++i) {
            fs::path file = dir / thumbnail_file_name(i);
            if (path_exists(file)) files.push_back(path_text(file));
        }
        // Only a full set is reused: with count_ 6 and thumb_003.jpg gone, files holds 5 and
        // extraction runs. Files numbered count_ or higher are not looked at, so a larger earlier
        // set satisfies a smaller count.
        if (files.size() == count_) {
            return {std::string(uuid), static_cast<std::uint64_t>(files.size()), std::move(files)};
        }
    }
    return extract(video_path, uuid);
}

ThumbnailResult ThumbnailExtractor::extract(std::string_view video_path, std::string_view uuid) const {
    // Repeated so that extract does not depend on its caller having checked the uuid.
    storage::check_video_uuid(uuid);
    // The script gets output_dir_ and the uuid separately, whereas get_or_create looks in the
    // uuid's directory below output_dir_.
    process::Command command{
        .argv = {python_.string(), script_.string(), process::path_argument(video_path), std::string(uuid), "-o",
                 output_dir_.string(), "-c", std::to_string(count_)},
    };
    process::Result result =
        with_context("Failed to run thumbnail extractor", [&] { return process::run(command); });
    // A child that ran but did not succeed is reported with its error output; its standard output
    // is then not parsed.
    if (!result.success()) throw Error(fmt::format("Thumbnail extraction failed: {}", result.err));
    return parse_thumbnail_result(result.out);
}

int run_thumbnails_command(const db::PostgresDb& store, const std::optional<std::string>& uuid,
                           std::uint32_t count, std::ostream& out, std::ostream& err,
                           const ThumbnailsCommandPaths& paths) {
    std::vector<db::VideoRecord> videos;
    if (uuid) {
        auto video = store.get_video_by_uuid(*uuid);
        // An unknown uuid ends the whole command by an exception, unlike a failure during
        // extraction.
        if (!video) throw Error(fmt::format("Video not found: {}", *uuid));
        videos.push_back(std::move(*video));
    } else {
        videos = store.list_videos(kListLimit, 0).videos;
    }

    // value_or evaluates its argument first, so default_project_root() is called even when
    // paths.project_root is set.
    const ThumbnailExtractor extractor(paths.output_dir, count,
                                       paths.project_root.value_or(processor::PythonExecutor::default_project_root()));
    for (const auto& video : videos) {
        out << "\nGenerating thumbnails for: " << video.file_name << " (" << video.file_uuid << ")\n";
        // Shows the line before the possibly slow extraction, and ahead of an error written to the
        // other stream.
        out.flush();
        // The try block sits inside the loop so that one video's exception, a refused uuid
        // included, does not stop the rest. The return value stays 0 in that case.
        try {
            ThumbnailResult result = extractor.get_or_create(video.file_path, video.file_uuid);
            out << "  Generated " << result.count << " thumbnails\n";
        } catch (const std::exception& e) {
            err << "  Failed to generate thumbnails: " << outermost_message(e) << "\n";
            err.flush();
        }
    }
    out.flush();
    return 0;
}

int run_thumbnails_command(const std::optional<std::string>& uuid, std::uint32_t count, std::ostream& out,
                           std::ostream& err) {
    // store must outlive the call below, which borrows the database by reference.
    auto store = db::PostgresDb::init();
    return run_thumbnails_command(*store, uuid, count, out, err);
}

}  // namespace quorvane::core::thumbnail
