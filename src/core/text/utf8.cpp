#include "core/text/utf8.hpp"

namespace quorvane::core::text {
namespace {

std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
    return well_formed_length(s.data() + i, s.data() + s.size());
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        auto n = sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto n = sequence_length(bytes, i);
        if (n == 0) {
            // One replacement per maximal ill-formed subpart: a truncated sequence such as
            // E4 B8 counts once, as decoders commonly do.
            out += "\xEF\xBF\xBD";
            i += ill_formed_length(bytes.data() + i, bytes.data() + bytes.size());
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace quorvane::core::text
