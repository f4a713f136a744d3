#pragma once

#include <exception>
#include <functional>
#include <string>

namespace quorvane::testing {

// The what() of the exception `body` throws, or "<no error>" when it returns normally (for
// checking an error's text in one assertion).
inline std::string what_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace quorvane::testing
