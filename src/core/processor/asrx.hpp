#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/processor/adapter.hpp"

namespace quorvane::core::processor {

// One span of speech with its speaker. A plain record.
struct AsrxSegment {
    double start_time = 0.0;
    double end_time = 0.0;
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
    std::string text;
    std::optional<std::string> speaker_id;

    bool operator==(const AsrxSegment&) const = default;
    static auto json_record() {
        namespace j = core::json;
        using S = AsrxSegment;
        return j::record<S>("AsrxSegment", j::field("start_time", &S::start_time),
                            j::field("end_time", &S::end_time), j::field("start_frame", &S::start_frame),
                            j::field("end_frame", &S::end_frame), j::field("text", &S::text),
                            j::field("speaker_id", &S::speaker_id));
    }
};

// The speaker diarisation result ({uuid}.asrx.json). `embeddings` (one voice vector per
// segment, by position) is read but never written. A plain record.
struct AsrxResult {
    std::optional<std::string> language;
    std::vector<AsrxSegment> segments;
    std::optional<std::vector<std::vector<float>>> embeddings;

    bool operator==(const AsrxResult&) const = default;
    static auto json_record() {
        namespace j = core::json;
        return j::record<AsrxResult>("AsrxResult", j::field("language", &AsrxResult::language),
                                     j::field("segments", &AsrxResult::segments),
                                     j::field("embeddings", &AsrxResult::embeddings).not_written());
    }
};

// Runs asrx_processor_custom.py, else asrx_processor.py (the empty result when neither
// exists), as its own child with a time-out of 7200 s (the child's group is killed when it
// passes), logs the marker lines of its standard error, then reads the result file. Throws
// quorvane::Error: the runner's construction error unchanged, "Failed to run ASRX processor",
// "ASRX processing timed out after 7200s", "ASRX failed: {last line of standard error}", "Failed to read
// ASRX output" (also when an exit 0 left no new file at the output path), "Failed to parse
// ASRX output".
AsrxResult process_asrx(const std::string& video_path, const std::string& output_path,
                        const std::optional<std::string>& file_uuid, const AdapterOptions& options = {});

// The end of a child's standard error: the last `limit` bytes (whole lines) for the log, and the
// last line that is not blank for an error text. Memory stays within about twice the limit
// however much is added. Not thread-safe.
class StderrTail {
public:
    static constexpr std::size_t kDefaultLimit = 64 * 1024;
    explicit StderrTail(std::size_t limit = kDefaultLimit);
    void add(std::string_view line);
    std::string text() const;
    const std::string& last_line() const noexcept { return last_; }

private:
    std::size_t limit_;
    std::string text_;
    std::string last_;
};

// The log line a standard-error line of the ASRX script gives (after trimming), or nullopt for
// none: {true, text} for info, {false, text} for debug.
struct AsrxLogLine {
    bool info;
    std::string text;
};
std::optional<AsrxLogLine> asrx_marker_line(std::string_view line);

// Runs the diarisation child with an explicit time-out; process_asrx uses 7200 s.
AsrxResult process_asrx_with_timeout(const std::string& video_path, const std::string& output_path,
                                     const std::optional<std::string>& file_uuid,
                                     std::chrono::milliseconds timeout, const AdapterOptions& options);

}  // namespace quorvane::core::processor
