#pragma once

#include <string>
#include <string_view>
#include <vector>

// Chinese word segmentation for stored chunk texts. All functions are safe to call from any
// thread; the segmenter behind them is built once per process, on the first text that holds a
// Chinese ideograph.
namespace quorvane::core::text {

// True when `text` (UTF-8) holds at least one code point in U+4E00..U+9FFF or U+3400..U+4DBF.
// Bytes that are not valid UTF-8 count as no character.
bool contains_chinese(std::string_view text) noexcept;

// The pieces the dictionary-based segmenter cuts the whole text into, in order; concatenated
// they give back `text` byte for byte. Non-Chinese runs (Latin words, digits, punctuation,
// white space) come back as pieces of their own.
std::vector<std::string_view> segment_chinese(std::string_view text);

// When contains_chinese(text): the segments joined with one space between each two, nothing
// added at either end. Otherwise a copy of `text`, without touching the segmenter.
std::string tokenize_chinese_text(std::string_view text);

}  // namespace quorvane::core::text
