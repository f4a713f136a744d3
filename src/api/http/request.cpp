/*
 * Looks up and edits headers in one ordered list without regard to case, and cuts a request target
 * at its first '?' into path and query.
 */
#include "api/http/request.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/text/ascii.hpp"

namespace quorvane::api::http {

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (core::text::iequals(n, name)) return v;
    }
    return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // The old fields go first, so the new one lands at the end of the list, not in the old place.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return core::text::iequals(f.first, name); });
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::raw_query() const {
    // The returned view points into target and lasts only while that string is unchanged.
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const server::AppState& RequestContext::state() const {
    if (state_ == nullptr) throw Error("this server runs without the shared state");
    return *state_;
}

}  // namespace quorvane::api::http
