#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/processor_types.hpp"

// Checks of a module's result file after its run, and the clean-up of the module's other files
// in the output directory. Plain blocking functions without state; safe from any thread.
namespace quorvane::verification {

// The outcome of one check: always exactly one message, "verification passed" or the reason.
struct VerificationResult {
    std::string processor;  // the module name ("asr", ...)
    std::string file_uuid;
    std::vector<std::string> messages;
    bool passed = false;

    static VerificationResult ok(std::string processor, std::string file_uuid);
    static VerificationResult fail(std::string processor, std::string file_uuid, std::string message);

    // The messages as a list: ["a", "b"], each quoted with '"' and '\' escaped.
    std::string messages_text() const;
};

// The file the check reads: "{uuid}.{module}.json" in `output_dir`, except for story, whose
// narrative script writes "{uuid}.narratives.json".
std::filesystem::path verified_file(core::db::ProcessorType processor, std::string_view file_uuid,
                                    const std::filesystem::path& output_dir);

// Checks the result file of `processor` for the video in `output_dir` (the OUTPUT_DIR setting in
// the short form). Never throws; every fault is a failed result with one message:
// "invalid file UUID" (not 32 hex characters), "output file not found", "unreadable: {error}"
// (also text that is not UTF-8), "invalid JSON: {parser message}", or the module's rule:
//   asr, asrx      "segments" array    "missing 'segments' field"; an empty one passes (no
//                                      speech)
//   cut            "scenes" array      "missing 'scenes' field" / "0 scenes"
//   yolo           "frames" object     "missing 'frames' field" / "0 frames"
//   ocr, pose      "frames" array      "missing 'frames'" / "0 frames"
//   face           "faces" array, or "frames" when "faces" is absent:
//                                      "missing 'faces'/'frames'" / "0 faces"
//   scene          optional "scenes" array; present and empty: "0 scenes"
//   visual_chunk   any JSON document
//   story          the narratives file: an array of texts, else "narratives must be an array of
//                  texts"
VerificationResult verify_output(core::db::ProcessorType processor, std::string_view file_uuid,
                                 const std::filesystem::path& output_dir);
VerificationResult verify_output(core::db::ProcessorType processor, std::string_view file_uuid);

// Verdicts of verify_output kept while each result file stays as it was read: the same device,
// inode, size, and modification and change times (nanoseconds). A file that is written again,
// replaced or removed is checked afresh. File times are stamped from a coarse clock, so a file
// rewritten just after it was read could keep its times; a verdict is therefore reused only when
// the read began well after the file's last change (kSettled; kSettledCoarse on file systems
// whose times have no sub-second part). Safe to share between threads.
class VerdictCache {
public:
    static constexpr std::int64_t kSettledNs = 100'000'000;       // 100 ms
    static constexpr std::int64_t kSettledCoarseNs = 2'000'000'000;  // 2 s
    static constexpr std::size_t kMaxEntries = 4096;  // then all are dropped and kept afresh

    VerdictCache() = default;
    VerdictCache(const VerdictCache&) = delete;
    VerdictCache& operator=(const VerdictCache&) = delete;

    // What verify_output(processor, file_uuid, output_dir) says of the file as it is now; a
    // verdict of the same file unchanged since it was taken is returned without reading it.
    // Never throws.
    VerificationResult verify(core::db::ProcessorType processor, std::string_view file_uuid,
                              const std::filesystem::path& output_dir);

    // How many files were read and checked (not answered from a kept verdict).
    std::uint64_t checks() const;

private:
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::int64_t read_at_ns = 0;  // the wall clock when the read began
        VerificationResult verdict;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;  // by processor and path
    std::uint64_t checks_ = 0;
};

// Deletes every file of `output_dir` (one level) whose name begins with "{uuid}.{module}." and is
// not the result file "{uuid}.{module}.json": the runner's .tmp/.partial/.err copies, the dated
// backups and the scene markers. Never throws: an unlistable directory is passed over silently, a
// file that cannot be deleted is logged at warn level ("Failed to cleanup {}: {}"); when
// anything was deleted, logs "Cleaned up {n} temp files for {uuid}.{module}". A UUID that is
// not 32 hex characters deletes nothing.
void cleanup_temp_files(core::db::ProcessorType processor, std::string_view file_uuid,
                        const std::filesystem::path& output_dir);
void cleanup_temp_files(core::db::ProcessorType processor, std::string_view file_uuid);

}  // namespace quorvane::verification
