/*
 * Decides whether a module's output file for a video is acceptable, remembers those verdicts, and
 * removes the module's other files. verify_output checks the UUID, the file's existence, its
 * readability, its encoding and its JSON syntax in that order, then leaves the content to
 * check_rule; the first failure becomes the only message. VerdictCache::verify wraps this with a
 * map guarded by a mutex, and reuses a verdict only while the file's stat data is unchanged and
 * the file had been left alone long enough when it was read. Cleanup works on file names alone and
 * does not consult any verdict.
 */
#include "verification/verifier.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::verification {

namespace fs = std::filesystem;
using core::db::ProcessorType;
using nlohmann::json;

VerificationResult VerificationResult::ok(std::string processor, std::string file_uuid) {
    return {std::move(processor), std::move(file_uuid), {"verification passed"}, true};
}

VerificationResult VerificationResult::fail(std::string processor, std::string file_uuid,
                                            std::string message) {
    return {std::move(processor), std::move(file_uuid), {std::move(message)}, false};
}

// Renders the messages as a bracketed list of quoted texts. Quotes and backslashes are escaped so
// that the end of each text stays recognisable: the messages a"b and c give ["a\"b", "c"].
std::string VerificationResult::messages_text() const {
    std::string out = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : messages[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// verify_output and VerdictCache::verify both take the path from here, so the file that is stamped
// is the one that is read.
fs::path verified_file(ProcessorType processor, std::string_view file_uuid, const fs::path& output_dir) {
    if (processor == ProcessorType::story) return output_dir / fmt::format("{}.narratives.json", file_uuid);
    return output_dir / fmt::format("{}.{}.json", file_uuid, core::db::as_str(processor));
}

namespace {

enum class Kind { array, object };

// The member `name` of the document when it has the required type, else nullptr.
const json* member(const json& doc, const char* name, Kind kind) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    if (it == doc.end()) return nullptr;
    // A member of the wrong type is treated like an absent one, so callers report both as missing.
    if (kind == Kind::array ? !it->is_array() : !it->is_object()) return nullptr;
    return &*it;
}

// The rule of one module kind: nullopt when the document passes, else the message.
std::optional<std::string> check_rule(ProcessorType processor, const json& doc) {
    // Tells three cases apart: absent or of the wrong type gives `missing`, present without
    // elements gives `empty`, anything else passes. For `cut`, {"scenes": 3} gives "missing
    // 'scenes' field" and {"scenes": []} gives "0 scenes".
    auto required = [&](const char* name, Kind kind, std::string missing,
                        std::string empty) -> std::optional<std::string> {
        const json* m = member(doc, name, kind);
        if (!m) return missing;
        if (m->empty()) return empty;
        return std::nullopt;
    };
    switch (processor) {
        case ProcessorType::asr:
        case ProcessorType::asrx:
            // No segments is what a video without speech gives (silence, music, a screen
            // recording, no audio stream at all): a result, not a fault.
            if (!member(doc, "segments", Kind::array)) return "missing 'segments' field";
            return std::nullopt;
        case ProcessorType::cut:
            return required("scenes", Kind::array, "missing 'scenes' field", "0 scenes");
        case ProcessorType::yolo:
            // Here "frames" must be an object, unlike the array the next rule wants; an array
            // would be reported as missing.
            return required("frames", Kind::object, "missing 'frames' field", "0 frames");
        case ProcessorType::ocr:
        case ProcessorType::pose:
            return required("frames", Kind::array, "missing 'frames'", "0 frames");
        case ProcessorType::face: {
            // Only an absent "faces" lets the rule fall back to "frames".
            const bool has_faces = doc.is_object() && doc.contains("faces");
            // A "faces" member that is null or no array fails even beside a good "frames", and an
            // empty "frames" is also reported as "0 faces".
            return required(has_faces ? "faces" : "frames", Kind::array, "missing 'faces'/'frames'",
                            "0 faces");
        }
        case ProcessorType::scene: {
            const json* m = member(doc, "scenes", Kind::array);
            // Only an empty array fails; a document without "scenes", or with another type there,
            // passes. The pointer test must precede empty().
            if (m && m->empty()) return "0 scenes";
            return std::nullopt;
        }
        case ProcessorType::story:
            if (!doc.is_array()) return "narratives must be an array of texts";
            // An empty array never enters this loop and therefore passes.
            for (const auto& v : doc) {
                if (!v.is_string()) return "narratives must be an array of texts";
            }
            return std::nullopt;
        case ProcessorType::visual_chunk:
            // There is no rule on the content, so a file that parses as JSON is enough.
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

VerificationResult verify_output(ProcessorType processor, std::string_view file_uuid,
                                 const fs::path& output_dir) {
    const std::string name(core::db::as_str(processor));
    const std::string uuid(file_uuid);
    // Comes before the path is built, so text that is not a video UUID does not become part of a
    // file name.
    if (!core::storage::is_video_uuid(file_uuid)) return VerificationResult::fail(name, uuid, "invalid file UUID");
    const fs::path path = verified_file(processor, file_uuid, output_dir);
    std::error_code ec;
    // The error_code overload does not throw; a lookup that fails is reported as not found too.
    if (!fs::exists(path, ec)) return VerificationResult::fail(name, uuid, "output file not found");

    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    // Inserting from an empty file sets the failbit of `buf`, not of `in`, so an empty file is not
    // reported as unreadable here and goes on to the later checks as empty text.
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) {
        std::string why = fs::is_directory(path, ec) ? "Is a directory (os error 21)" : std::strerror(errno);
        return VerificationResult::fail(name, uuid, "unreadable: " + why);
    }
    const std::string text = buf.str();
    if (!core::text::is_valid_utf8(text)) {
        return VerificationResult::fail(name, uuid, "unreadable: stream did not contain valid UTF-8");
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return VerificationResult::fail(name, uuid, std::string("invalid JSON: ") + e.what());
    }
    if (auto message = check_rule(processor, doc)) return VerificationResult::fail(name, uuid, *message);
    return VerificationResult::ok(name, uuid);
}

VerificationResult verify_output(ProcessorType processor, std::string_view file_uuid) {
    return verify_output(processor, file_uuid, core::config::output_dir());
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Uses the realtime clock because the result is compared with file timestamps, which count from
// the same epoch.
std::int64_t wall_clock_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

}  // namespace

// The lock is held for the lookup and for the store but not during the verification, so a slow
// file does not hold up other threads. Two threads may therefore verify the same file at once;
// both are counted and the later store stands.
VerificationResult VerdictCache::verify(ProcessorType processor, std::string_view file_uuid,
                                        const fs::path& output_dir) {
    auto stamp_of = [](const fs::path& path) -> std::optional<Stamp> {
        struct stat st {};
        // A missing or non-regular file has no stamp, so its verdict is never stored.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        // Device and inode reveal a file replaced by renaming another over it; the change time
        // reveals a write after which the modification time was set back.
        return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    };
    // Such a call is neither cached nor counted in checks_.
    if (!core::storage::is_video_uuid(file_uuid)) return verify_output(processor, file_uuid, output_dir);
    const fs::path path = verified_file(processor, file_uuid, output_dir);
    const std::string key = fmt::format("{}\n{}", core::db::as_str(processor), path.string());

    const auto before = stamp_of(path);
    if (before) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.stamp == *before) {
            const Entry& e = it->second;
            // Two timestamps that both fall on whole seconds are taken as a sign of a file system
            // without finer ones, for example 5000000000 and 7000000000 ns. They get a margin of
            // their own.
            const bool coarse = e.stamp.modified_ns % 1'000'000'000 == 0 && e.stamp.changed_ns % 1'000'000'000 == 0;
            const std::int64_t settled = coarse ? kSettledCoarseNs : kSettledNs;
            // An equal stamp alone is not enough, as a write within the same timestamp tick as the
            // read would leave it unchanged. The age is measured at the time of reading, so an
            // entry made too early does not ripen by waiting; the file is verified again and the
            // new entry carries a later read time.
            if (e.read_at_ns - std::max(e.stamp.modified_ns, e.stamp.changed_ns) > settled) return e.verdict;
        }
    }

    // Taken before the file is read, so the age computed from it is never overstated.
    const std::int64_t read_at = wall_clock_ns();
    VerificationResult verdict = verify_output(processor, file_uuid, output_dir);
    const auto after = stamp_of(path);
    std::lock_guard lock(mutex_);
    ++checks_;
    // Kept only when the file did not change while it was read. Bounded: a worker that runs for
    // long meets ever new videos.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    if (before && after && *before == *after) {
        entries_[key] = Entry{*before, read_at, verdict};
    } else {
        // Drops any earlier verdict for a file that changed during the read, vanished or is not a
        // regular file.
        entries_.erase(key);
    }
    return verdict;
}

std::uint64_t VerdictCache::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

void cleanup_temp_files(ProcessorType processor, std::string_view file_uuid, const fs::path& output_dir) {
    if (!core::storage::is_video_uuid(file_uuid)) return;
    const std::string module(core::db::as_str(processor));
    // The closing dot keeps out modules whose names merely begin with this one.
    const std::string prefix = fmt::format("{}.{}.", file_uuid, module);
    const std::string kept = fmt::format("{}.{}.json", file_uuid, module);
    std::error_code ec;
    fs::directory_iterator it(output_dir, ec);
    if (ec) return;
    int removed = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // The converted name serves matching and logging only; removal uses the path as the
        // directory gave it.
        const std::string name = core::text::to_utf8_lossy(it->path().filename().string());
        if (name.rfind(prefix, 0) != 0 || name == kept) continue;
        // Separate from `ec`, so that one failed removal does not end the loop.
        std::error_code rm;
        // Files only: a directory that happens to match is left in place.
        if (it->is_directory(rm)) {
            spdlog::warn("Failed to cleanup {}: Is a directory (os error 21)", name);
            continue;
        }
        // remove returns false without an error when the file is already gone, hence the "not
        // removed" text.
        if (!fs::remove(it->path(), rm) || rm) {
            spdlog::warn("Failed to cleanup {}: {}", name, rm ? rm.message() : "not removed");
            continue;
        }
        ++removed;
    }
    if (removed > 0) spdlog::info("Cleaned up {} temp files for {}.{}", removed, file_uuid, module);
}

void cleanup_temp_files(ProcessorType processor, std::string_view file_uuid) {
    cleanup_temp_files(processor, file_uuid, core::config::output_dir());
}

}  // namespace quorvane::verification
