/*
 * Prints where the data of one video, or of a whole listing, is stored, as a text table on a
 * stream. The string helpers pad and repeat by character count, since the frame characters and
 * marks take several bytes each. The command fetches its videos first, then prints the heading,
 * one row per video and the legend, so a failed lookup leaves the stream untouched. A row mixes
 * two sources: flags saved on the video record, and counts asked of the store while the table is
 * being printed.
 */
#include "workbench/status.hpp"

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/db/postgres_db.hpp"
#include "core/error.hpp"

namespace quorvane::workbench {

namespace {

// `text` followed by spaces up to `width` characters (code points, not bytes); longer texts
// stay whole.
std::string pad(std::string_view text, std::size_t width) {
    // Counts the bytes that are not of the form 10xxxxxx, which in UTF-8 only continue a
    // character: "✓" has three bytes but adds one to chars, so padding it to 8 appends seven
    // spaces.
    std::size_t chars = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++chars;
    }
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A long name shows as "..." and its last 27 bytes, starting at a character boundary.
std::string display_name(std::string_view name) {
    // Sizes are bytes here: 30 stay whole, while a 40-byte name is cut at 13 and becomes "..."
    // plus 27 bytes. Stepping past continuation bytes can only shorten that, so the result never
    // exceeds 30 bytes and fits the 32 characters its column is padded to.
    if (name.size() < 31) return std::string(name);
    std::size_t start = name.size() - 27;
    while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return "..." + std::string(name.substr(start));
}

// Needs at least one cell, as cells[0] is read unchecked; the first is padded to 32 characters,
// the others to 8.
std::string header_line(const std::vector<std::string_view>& cells) {
    std::string line = "║ " + pad(cells[0], 32);
    for (std::size_t i = 1; i < cells.size(); ++i) line += " │ " + pad(cells[i], 8);
    return line + " ║\n";
}

std::string rule_line() {
    std::string line = "╠" + pad(repeat("─", 32), 33);
    for (int i = 0; i < 7; ++i) line += "╪" + pad(repeat("─", 8), 9);
    return line + "╣\n";
}

std::string frame_line(std::string_view left, std::string_view right) {
    return std::string(left) + repeat("═", 82) + std::string(right) + "\n";
}

constexpr std::string_view kLegend[] = {
    "║ Storage Types:                                                               ║\n",
    "║   FS_Video   - Video file on filesystem                                     ║\n",
    "║   FS_JSON    - JSON files (probe, ASR, YOLO, etc.)                         ║\n",
    "║   PSQL_Chunk - Chunks stored in PostgreSQL                                   ║\n",
    "║   PObject   - Chunks as JSON objects in PostgreSQL (future)                ║\n",
    "║   MObject   - Chunks as JSON objects in MongoDB (future)                   ║\n",
    "║   PVector   - Vectors in PostgreSQL                                         ║\n",
    "║   QVector   - Vectors in Qdrant                                             ║\n",
};

}  // namespace

void status_command(const std::optional<std::string>& uuid, std::ostream& out,
                    const StoreOpener& open_store) {
    auto store = open_store();
    std::vector<core::db::VideoRecord> videos;
    if (uuid) {
        auto video = store->get_video_by_uuid(*uuid);
        if (!video) throw Error(fmt::format("Video not found: {}", *uuid));
        videos.push_back(std::move(*video));
    } else {
        videos = store->list_videos(10000, 0).videos;
    }

    const std::vector<std::string_view> words = {"Video", "FS",   "FS",   "PSQL",
                                                 "PObj",  "MObj", "PVec", "QVec"};
    const std::vector<std::string_view> second = {"",      "Video", "JSON",  "Chunk",
                                                  "Chunk", "Chunk", "Chunk", "Chunk"};
    const std::string middle = frame_line("╠", "╣");
    out << '\n' << frame_line("╔", "╗");
    out << "║                     📊 Storage Status Report                                ║\n";
    out << middle << header_line(words) << rule_line() << middle << header_line(words)
        << header_line(second) << rule_line();

    for (const auto& video : videos) {
        std::int64_t chunks = 0;
        try {
            auto [sentences, times] = store->get_chunk_count(video.file_uuid);
            chunks = sentences + times;
        } catch (const std::exception&) {
            // Reported as no chunks; the row is still worth printing.
        }
        std::int64_t vectors = 0;
        try {
            vectors = store->get_vector_count(video.file_uuid);
        } catch (const std::exception&) {
        }
        const auto& flags = video.storage_status;
        // With 10 chunks, 10 vectors give "✓", 4 give "◐" and 0 give "-". Zero chunks give "-"
        // whatever the vector count, so a chunk count that failed shows "-" here too.
        const char* pvec = (vectors < 1 || chunks < 1) ? "-" : (vectors >= chunks ? "✓" : "◐");
        // The PSQL and PVec marks come from the counts, the file and Qdrant marks from the saved
        // flags; the PObj and MObj columns are a fixed "-".
        out << "║ " << pad(display_name(video.file_name), 32) << " │   "
            << (flags.fs_video ? "✓" : "✗") << "   │   " << (flags.fs_json ? "✓" : "-")
            << "   │   " << (chunks >= 1 ? "✓" : "-") << "   │   -   │   -   │   " << pvec
            << "   │   " << (flags.qvector_chunk ? "✓" : "-") << "   ║\n";
    }

    out << middle;
    for (auto line : kLegend) out << line;
    out << frame_line("╚", "╝");
}

int run_status(const std::optional<std::string>& uuid, std::ostream& out, std::ostream& err,
               const StoreOpener& open_store) {
    return exit_status_of(err, [&] { status_command(uuid, out, open_store); });
}

}  // namespace quorvane::workbench
