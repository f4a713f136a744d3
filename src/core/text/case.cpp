/*
 * Maps case by converting UTF-8 to ICU's UTF-16 string, mapping that under the root locale and
 * converting back.
 */
#include "core/text/case.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvane::core::text {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

std::string unicode_upper(std::string_view text) {
    std::string out;
    from_utf8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    // The mapping can change the length: "ß" becomes the two letters "SS".
    return out;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    from_utf8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace quorvane::core::text
