/*
 * Decides whether a module has to run from its result file and two flags. decide_processing()
 * settles the cheap cases first, so the content is read only when the path exists and neither flag
 * is set. check_json_completeness() then parses the text and compares two progress counts. Read
 * and parse failures travel as values, an empty optional and then Invalid, and end in Run.
 */
#include "core/storage/completeness.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quorvane::core::storage {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is
    // ruled out beforehand.
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // An empty file sets the fail bit on `bytes`, not on `in`, so it comes back as empty text and
    // the caller's blank test rejects it.
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = bytes.str();
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// A progress count: a non-negative integer keeps its low 32 bits; anything else is 0.
std::uint32_t count_of(const nlohmann::json& progress, const char* key) {
    auto it = progress.find(key);
    if (it == progress.end()) return 0;
    // The cast wraps: 4294967297 counts as 1. A number written 30.0 is a float to the parser and
    // counts as 0.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    // The parser stores numbers without a minus sign as unsigned, so parsed text gets here only
    // with one: -5 fails the test and counts as 0.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    return 0;
}

}  // namespace

JsonCompleteness check_json_completeness(const fs::path& path) {
    using Kind = JsonCompleteness::Kind;
    auto text = read_text(path);
    if (!text || text::is_blank(*text)) return {Kind::Invalid};
    // A byte-order mark is no JSON, though the parser would skip it.
    if (std::string_view(*text).starts_with("\xEF\xBB\xBF")) return {Kind::Invalid};
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Must come before the object test: a discarded value is no object either, and broken JSON
    // would pass as Complete.
    if (value.is_discarded()) return {Kind::Invalid};
    if (!value.is_object()) return {Kind::Complete};
    auto segments = value.find("segments");
    if (segments == value.end() || !segments->is_object()) return {Kind::Complete};
    std::uint32_t current = count_of(*segments, "current");
    std::uint32_t total = count_of(*segments, "total");
    // Incomplete therefore always carries a total above 0, which decide_processing() divides by.
    // 30 of 120 is Incomplete; 120 of 120, or a record without "total", is Complete.
    if (total > 0 && current < total) return {Kind::Incomplete, current, total};
    return {Kind::Complete};
}

ProcessingDecision decide_processing(const fs::path& path, bool force, bool resume,
                                     std::ostream& err) {
    std::error_code ec;
    // The error-code overload returns false when the lookup itself fails, so a path that cannot be
    // examined also gives Run.
    if (!fs::exists(path, ec)) return ProcessingDecision::Run;
    if (force) return ProcessingDecision::Force;
    if (resume) return ProcessingDecision::Resume;
    JsonCompleteness verdict = check_json_completeness(path);
    switch (verdict.kind) {
        case JsonCompleteness::Kind::Complete:
            return ProcessingDecision::Skip;
        case JsonCompleteness::Kind::Incomplete: {
            // The cast makes this a floating-point division: 30 of 120 prints 25.0%, where integer
            // division would give 0.
            double percent = static_cast<double>(verdict.current) / verdict.total * 100.0;
            err << fmt::format("\n⚠️  Found incomplete JSON file: {}\n",
                               text::to_utf8_lossy(path.string()))
                << fmt::format("    Progress: {}/{} ({:.1f}%)\n", verdict.current, verdict.total,
                               percent)
                << "    Use --resume to continue from checkpoint\n"
                << "    Use --force to reprocess from scratch\n";
            err.flush();
            return ProcessingDecision::Skip;
        }
        case JsonCompleteness::Kind::Invalid:
            break;
    }
    return ProcessingDecision::Run;
}

ProcessingDecision decide_processing(const fs::path& path, bool force, bool resume) {
    return decide_processing(path, force, resume, std::cerr);
}

std::string_view processing_mode_name(bool force, bool resume) noexcept {
    // Tests the flags in the same order as decide_processing(), so the printed mode agrees with it
    // when both are set: force wins.
    if (force) return "FORCE (reprocess all)";
    if (resume) return "RESUME (continue from checkpoint)";
    return "SMART (skip complete, resume partial)";
}

}  // namespace quorvane::core::storage
