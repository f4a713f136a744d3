#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/store_opener.hpp"
#include "core/db/time_text.hpp"

namespace quorvane::core {
struct ProbeResult;
}  // namespace quorvane::core
namespace quorvane::core::db {
class PostgresDb;
}  // namespace quorvane::core::db

// The workbench's `register` command: registers one video file by hand. It derives the file's
// UUID, probes it with ffprobe, prints what the probe found, writes `<uuid>.probe.json` into the
// working directory and upserts the file's `videos` row. It runs no analysis and creates no job.
namespace quorvane::registration {

// The command opens two stores, through the opener it is given.
using core::db::StoreOpener;

// Registers the file `path` (as typed), writing its report lines to `out`, in this order: the
// path, the store opened, the UUID, the probe's values (print_probe_results), the probe file
// and the line naming it (quoted, "./{uuid}.probe.json"), the storing, a second store opened,
// the frame count's line (frame_count), the upsert and the new row's id.
//
// The UUID is compute_birth_uuid(MAC address, registration time, path as typed, file name),
// where the registration time is the earliest one stored for a file of that name, else the
// current instant (microseconds, as PostgreSQL keeps it); the row is given that instant, so
// registering the same path again finds it, derives the same UUID and updates the same row.
//
// Throws (nothing written before is undone): what `open_store` throws; DatabaseError from the
// lookup or the upsert; probe_video's errors (a missing file fails after the UUID's line and
// before any file or row is written); quorvane::Error when the probe file cannot be written,
// and one naming the path and the reason when the path cannot be made canonical (the stored
// path is always the canonical one; the probe file stays).
void register_command(const std::string& path, std::ostream& out,
                      const StoreOpener& open_store = core::db::store_from_env());

// register_command as an exit status: 0, or 1 after the error's message on `err`, as the
// workbench reports a failed command.
int run_register(const std::string& path, std::ostream& out, std::ostream& err,
                 const StoreOpener& open_store = core::db::store_from_env());

// ---- the pieces, shared with the `process` command's registration-time lookup ----

// The registration instant of the earliest registration (lowest row id) of a file named
// `file_name` that has one, in UTC; nullopt when there is none. Throws DatabaseError.
std::optional<core::db::UtcTimestamp> find_registration_time(const core::db::PostgresDb& store,
                                                             std::string_view file_name);

// The current instant in UTC, cut to microseconds.
core::db::UtcTimestamp registration_instant_now();

// The RFC 3339 text that enters the UUID: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]+00:00", the
// fraction only when the instant has one.
std::string registration_time_text(core::db::UtcTimestamp instant);

// The last component of `path` as text (invalid UTF-8 replaced by U+FFFD), trailing "/" and "."
// components ignored; empty when there is none ("/", ".", a path ending in "..").
std::string file_name_of(std::string_view path);

// The values the register command takes from a probe.
struct ProbeValues {
    double duration = 0.0;       // seconds; 0 when absent or not a number
    std::uint32_t width = 0;     // of the last video stream
    std::uint32_t height = 0;
    double fps = 0.0;            // from the last video stream's r_frame_rate, when it parses
};

// Prints the probe's values (its duration and size, and per stream the video size and frame
// rate or the audio channels and sample rate) and returns them. Never throws for the probe's
// contents.
ProbeValues print_probe_results(const core::ProbeResult& probe, std::ostream& out);

// The frame count from the first video stream: its nb_frames when that is an unsigned 64-bit
// integer, else floor(duration × fps) (negative or not a number gives 0), 0 without a video
// stream; prints the line saying which.
std::uint64_t frame_count(const core::ProbeResult& probe, const ProbeValues& values,
                          std::ostream& out);

// A probe's width or height, and a frame count, as the `videos` row's signed columns hold them:
// values beyond a column's range are stored at its limit.
std::int32_t stored_size(std::uint32_t size);
std::int64_t stored_frame_count(std::uint64_t frames);

}  // namespace quorvane::registration
