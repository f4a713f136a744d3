#include "support/media_fixtures.hpp"

#include <mutex>

#include "core/error.hpp"
#include "core/process/child.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

const std::filesystem::path& media_fixtures() {
    static std::once_flag once;
    static std::filesystem::path dir = std::filesystem::path(QUORVANE_BINARY_DIR) / "test-media";
    std::call_once(once, [] {
        namespace proc = core::process;
        auto script = source_dir() / "tools" / "make-fixtures.sh";
        auto r = proc::run({.argv = {"/bin/bash", script.string(), dir.string()},
                            .timeout = std::chrono::minutes(2)});
        if (!r.success()) {
            throw Error("tools/make-fixtures.sh failed (" + r.status_text() + "): " + r.err);
        }
    });
    return dir;
}

std::filesystem::path script_root() {
    auto root = source_dir();
    if (!std::filesystem::exists(root / "venv" / "bin" / "python")) {
        throw Error("the project interpreter venv/bin/python is missing: run tools/install-deps.sh");
    }
    return root;
}

}  // namespace quorvane::testing
