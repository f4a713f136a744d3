/*
 * Builds and extends the context chain behind the system's exceptions. The chain and the text of
 * what() are kept in step, and a typed error stays reachable when a plain Error is made from it.
 */
#include "core/error.hpp"

#include <typeinfo>

namespace quorvane {

Error::Error(std::string cause) : Error(std::vector<std::string>{std::move(cause)}) {}

// The base is initialised before chain_, so join reads the chain before it is moved from.
Error::Error(std::vector<std::string> chain)
    : std::runtime_error(join(chain)), chain_(std::move(chain)) {}

Error Error::with_context(std::string context) const {
    std::vector<std::string> chain;
    chain.reserve(chain_.size() + 1);
    chain.push_back(std::move(context));
    chain.insert(chain.end(), chain_.begin(), chain_.end());
    Error out(std::move(chain));
    // A plain Error hands on the origin it already has, while a typed one stores a copy of itself,
    // so repeated wrapping still leads straight to the typed error.
    out.origin_ = typeid(*this) == typeid(Error) ? origin_ : clone();
    return out;
}

void Error::rethrow_with_context(std::string context) const {
    throw_with_context(context);
    throw with_context(std::move(context));
}

void Error::throw_with_context(std::string) const {}

void Error::add_context(std::string context) {
    chain_.insert(chain_.begin(), std::move(context));
    // std::runtime_error cannot change its message, so the base part is assigned anew.
    static_cast<std::runtime_error&>(*this) = std::runtime_error(join(chain_));
    // A typed origin carries the context it had when wrapped; the outer chain is the full one.
}

std::shared_ptr<const Error> Error::clone() const { return std::make_shared<Error>(*this); }

std::string outermost_message(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain().front();
    return e.what();
}

std::string Error::join(const std::vector<std::string>& chain) {
    std::string out;
    for (const auto& part : chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

}  // namespace quorvane
