#include "core/text/tokenizer.hpp"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include "core/error.hpp"

namespace quorvane::core::text {
namespace {

bool is_chinese(std::uint32_t cp) noexcept {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF);
}

// The process-wide segmenter: ICU's word break iterator for Chinese, whose dictionary engine
// picks Chinese words from ICU's embedded CJK dictionary. Built once; a break iterator keeps
// per-text state, so each thread cuts with its own clone.
const icu::BreakIterator& chinese_segmenter() {
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createWordInstance(icu::Locale::getChinese(), status));
        if (U_FAILURE(status) || !it) {
            throw Error(std::string("cannot build the Chinese word segmenter: ") + u_errorName(status));
        }
        return it;
    }();
    return *prototype;
}

icu::BreakIterator& thread_segmenter() {
    thread_local std::unique_ptr<icu::BreakIterator> local(chinese_segmenter().clone());
    return *local;
}

}  // namespace

bool contains_chinese(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Every code point in the two ranges is a three-byte sequence starting E3..E9.
        if (c >= 0xE3 && c <= 0xE9 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
            (p[2] & 0xC0) == 0x80) {
            std::uint32_t cp = (std::uint32_t{c} & 0x0F) << 12 | (std::uint32_t{p[1]} & 0x3F) << 6 |
                               (std::uint32_t{p[2]} & 0x3F);
            if (is_chinese(cp)) return true;
            p += 3;
            continue;
        }
        ++p;
    }
    return false;
}

std::vector<std::string_view> segment_chinese(std::string_view text) {
    std::vector<std::string_view> pieces;
    if (text.empty()) return pieces;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 text is segmented in place; boundaries come back as byte offsets.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw Error(std::string("cannot segment text: ") + u_errorName(status));
    icu::BreakIterator& it = thread_segmenter();
    it.setText(ut, status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        throw Error(std::string("cannot segment text: ") + u_errorName(status));
    }
    std::size_t prev = 0;
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) {
        auto at = static_cast<std::size_t>(b);
        if (at <= prev || at > text.size()) continue;
        pieces.push_back(text.substr(prev, at - prev));
        prev = at;
    }
    if (prev < text.size()) pieces.push_back(text.substr(prev));
    // Detach the iterator from the text before it goes away.
    UText* empty = utext_openUTF8(ut, "", 0, &status);
    it.setText(empty, status);
    utext_close(empty);
    return pieces;
}

std::string tokenize_chinese_text(std::string_view text) {
    if (!contains_chinese(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (std::string_view piece : segment_chinese(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace quorvane::core::text
