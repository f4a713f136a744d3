#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// The one exception type of the system. It carries a chain of context messages, outermost
// first; what() prints them joined as "context: cause". Safe to copy and to throw across
// threads.
class Error : public std::runtime_error {
public:
    explicit Error(std::string cause);

    // Returns a copy of this error with `context` added in front of the chain.
    Error with_context(std::string context) const;

    // The messages of the chain, outermost first; the last one is the cause.
    const std::vector<std::string>& chain() const noexcept { return chain_; }

    // The innermost message, without any context.
    const std::string& cause() const noexcept { return chain_.back(); }

private:
    explicit Error(std::vector<std::string> chain);
    static std::string join(const std::vector<std::string>& chain);

    std::vector<std::string> chain_;
};

// Runs `body`; any exception that leaves it is rethrown as an Error with `context` in front
// ("Failed to connect to Redis: connection refused"). Returns what `body` returns.
template <typename Body>
auto with_context(const std::string& context, Body&& body) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const Error& e) {
        throw e.with_context(context);
    } catch (const std::exception& e) {
        throw Error(e.what()).with_context(context);
    }
}

}  // namespace quorvane
