#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The pieces of the overlay renders' filter graphs: boxes, the built-in bitmap font and its text
// render, the escaping of drawn text, the graph of a filter list and the script ffmpeg reads it
// from. Pure functions, safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// A stored face box, in pixels of the source frame.
struct Box {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Box&) const = default;
};

// `text` written for a place inside single quotes of a drawtext `text` option in a filter
// graph: escaped for drawtext's own expansion ('\' and '%'), then for the option level ('\',
// ''' and ':'), then for the quoted graph level ('''), so ffmpeg draws exactly `text` and
// nothing in it can end the text or add options or filters. A line feed or carriage return
// becomes a space (the title stays one line); invalid UTF-8 becomes U+FFFD.
std::string escape_filter_text(std::string_view text);

// The filter graph of a filter list: the filters joined with ",", or "null" for none.
std::string filter_graph(const std::vector<std::string>& filters);

// Five columns by seven rows, top row first; bit 4 of a row is its leftmost column.
using Glyph = std::array<std::uint8_t, 7>;

// The glyph of `c` in the built-in font (digits, '_', a-f and t), A-Z drawn as their lower
// case; every other character is blank.
Glyph bitmap_char(char32_t c);

// Appends to `filters` one filled white 3 x 3 drawbox per set glyph bit of each character of
// `text` (UTF-8; an invalid byte is one blank character), the text's top-left corner at (x, y),
// each character 19 pixels right of the one before; with `with_frame` the squares show only on
// clip frame `frame`. Returns the x after the last character (saturated to 32 bits).
std::int32_t render_text(std::vector<std::string>& filters, std::string_view text, std::int32_t x,
                         std::int32_t y, bool with_frame, std::int32_t frame);

// Writes the filter graph for ffmpeg to read; a failed write is left for ffmpeg to fail on.
void write_filter_script(const std::filesystem::path& path, const std::string& graph);

}  // namespace quorvane::api::routes::media
