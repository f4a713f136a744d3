/*
 * Builds the text of ffmpeg filter graphs. Words reach the picture in two ways: escape_filter_text
 * prepares them for a drawtext option, while render_text needs no font and appends one drawbox for
 * each lit square of the glyphs from bitmap_char. The resulting filters are collected in a list,
 * which filter_graph joins and write_filter_script puts into a file. No state is kept between
 * calls.
 */
#include "api/routes/media/filters.hpp"

#include <cstddef>
#include <fstream>

#include <fmt/format.h>

#include "api/routes/media/saturating.hpp"
#include "core/json/io.hpp"

namespace quorvane::api::routes::media {

namespace fs = std::filesystem;

namespace {

// The Unicode characters of UTF-8 text; a byte that starts no valid sequence is one character
// of its own (U+FFFD).
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the sequence length, 0 for a byte that cannot start
        // one: 0xC3 >> 5 is 6, so two bytes.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        const std::string_view piece = text.substr(i, len == 0 ? 1 : len);
        // The length test catches text that ends inside a sequence; valid_utf8 catches bad
        // continuation bytes. Only one byte is then skipped, so a good character right after a
        // broken start is kept.
        if (len == 0 || piece.size() < len || core::json::valid_utf8(piece) != piece) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        // The mask drops the length bits and each further byte adds six bits: C3 A9 gives 3, then
        // (3 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? b : b & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Every character of `specials` in `text` with a backslash in front.
std::string backslash_escape(std::string_view text, std::string_view specials) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (specials.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Escapes for the innermost reader first, because each outer reader strips one layer; in another
// order a layer's backslashes would be used up too early. For example 50% becomes 50\% and then
// 50\\%, and it's becomes it\'s and then it\'\''s.
std::string escape_filter_text(std::string_view text) {
    std::string plain = core::json::valid_utf8(text);
    // Working byte by byte is sound here, as no byte of a multi-byte UTF-8 character equals a line
    // feed or carriage return.
    for (char& c : plain) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // drawtext expands '%{...}' and reads '\' as "take the next character as it is".
    const std::string drawtext = backslash_escape(plain, "\\%");
    // The option parser splits at ':' and reads '\' and quotes.
    const std::string option = backslash_escape(drawtext, "\\':");
    // The graph parser sees the text inside single quotes, where only a quote is special: close
    // the quotes, give the quote escaped, open them again.
    std::string out;
    for (char c : option) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Glyph bitmap_char(char32_t c) {
    // Folded before the lookup, so the table needs lower-case entries only.
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    switch (c) {
        case U'0': return {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E};
        case U'1': return {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E};
        case U'2': return {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F};
        case U'3': return {0x0E, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0E};
        case U'4': return {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02};
        case U'5': return {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E};
        case U'6': return {0x0E, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E};
        case U'7': return {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10};
        case U'8': return {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E};
        case U'9': return {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x11, 0x0E};
        case U'_': return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F};
        case U'a': return {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11};
        case U'b': return {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E};
        case U'c': return {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E};
        case U'd': return {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C};
        case U'e': return {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F};
        case U'f': return {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10};
        case U't': return {0x04, 0x04, 0x1F, 0x04, 0x04, 0x04, 0x06};
        // An all-zero glyph draws nothing, yet render_text still advances past it like a space.
        default: return {};
    }
}

std::int32_t render_text(std::vector<std::string>& filters, std::string_view text, std::int32_t x, std::int32_t y,
                         bool with_frame, std::int32_t frame) {
    constexpr std::int64_t kSquare = 3;
    constexpr std::int64_t kAdvance = 19;  // five columns of 3 pixels and a gap of 4
    // Held in 64 bits so that adding glyph offsets near the 32-bit limit cannot overflow.
    std::int64_t cursor = x;
    for (const char32_t c : code_points(text)) {
        const Glyph glyph = bitmap_char(c);
        for (std::int64_t r = 0; r < 7; ++r) {
            for (std::int64_t col = 0; col < 5; ++col) {
                // Column 0 is bit 4: the top row of '1' is 0x04, which lights only column 2, 6
                // pixels right of the cursor.
                if (((glyph[r] >> (4 - col)) & 1) == 0) continue;
                const std::int64_t px = cursor + kSquare * col;
                const std::int64_t py = std::int64_t{y} + kSquare * r;
                // The quotes around eq(n,...) keep its comma from being read as the separator
                // between filters.
                if (with_frame) {
                    filters.push_back(
                        fmt::format("drawbox=x={}:y={}:w=3:h=3:color=white@1.0:t=fill:enable='eq(n,{})'", px, py, frame));
                } else {
                    filters.push_back(fmt::format("drawbox=x={}:y={}:w=3:h=3:color=white@1.0:t=fill", px, py));
                }
            }
        }
        // Blank characters advance too: "t5" at x = 100 draws at 100 and 119 and returns 138.
        cursor = saturating_add(cursor, kAdvance);
    }
    return saturate32(cursor);
}

std::string filter_graph(const std::vector<std::string>& filters) {
    // An empty graph is not valid for ffmpeg; null is its pass-through filter.
    if (filters.empty()) return "null";
    std::size_t size = filters.size();
    for (const auto& f : filters) size += f.size();
    std::string graph;
    graph.reserve(size);
    for (const auto& f : filters) {
        // An empty graph marks the first filter, which gets no comma in front.
        if (!graph.empty()) graph.push_back(',');
        graph += f;
    }
    return graph;
}

void write_filter_script(const fs::path& path, const std::string& graph) {
    // The stream is flushed and closed when the function returns, so ffmpeg must be started only
    // after that.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << graph;
}

}  // namespace quorvane::api::routes::media
