#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_env.hpp"

namespace quorvane::testing {

// A project root of its own for script runner tests: venv/bin/python is /bin/sh, so the fake
// analysis scripts under scripts/ are small shell scripts. Removed on destruction.
class FakeProjectRoot {
public:
    FakeProjectRoot() {
        std::filesystem::create_directories(root() / "venv" / "bin");
        std::filesystem::create_directories(root() / "scripts");
        std::filesystem::create_symlink("/bin/sh", root() / "venv" / "bin" / "python");
        std::filesystem::create_directories(out_dir());
    }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path out_dir() const { return root() / "out"; }

    // Writes scripts/<name> with `body` (shell).
    void script(const std::string& name, const std::string& body) const {
        std::ofstream(root() / "scripts" / name) << body;
    }

private:
    TempDir dir_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace quorvane::testing
