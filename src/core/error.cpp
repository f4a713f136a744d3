#include "core/error.hpp"

namespace quorvane {

Error::Error(std::string cause) : Error(std::vector<std::string>{std::move(cause)}) {}

Error::Error(std::vector<std::string> chain)
    : std::runtime_error(join(chain)), chain_(std::move(chain)) {}

Error Error::with_context(std::string context) const {
    std::vector<std::string> chain;
    chain.reserve(chain_.size() + 1);
    chain.push_back(std::move(context));
    chain.insert(chain.end(), chain_.begin(), chain_.end());
    return Error(std::move(chain));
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
