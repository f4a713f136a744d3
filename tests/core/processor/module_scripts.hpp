#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/processor/fake_root.hpp"

namespace quorvane::testing {

// A fake project root (see FakeProjectRoot) for module adapters, whose fake module scripts
// record their arguments (everything after the script path, one per line, in args.txt under
// the root), copy a payload file to their output path (the second argument) and exit with a
// chosen status. Not copyable.
class ModuleScriptRoot {
public:
    const std::filesystem::path& root() const { return fake_.root(); }
    // Where the test's result files go.
    std::string output(const std::string& name) const { return (fake_.out_dir() / name).string(); }

    // A script that writes `payload` (raw bytes) to its output path, unless `write_output` is
    // false, then exits with `exit_code`.
    void add_script(const std::string& script, const std::string& payload, int exit_code = 0,
                    bool write_output = true) const {
        const auto payload_file = root() / (script + ".payload");
        write_text(payload_file, payload);
        std::string body = "printf '%s\\n' \"$@\" > '" + (root() / "args.txt").string() + "'\n";
        body += "echo 'PROGRESS_ignored line'\n";
        if (write_output) body += "cp '" + payload_file.string() + "' \"$2\"\n";
        body += "exit " + std::to_string(exit_code) + "\n";
        fake_.script(script, body);
    }

    // The arguments the last fake script was started with, after its own path.
    std::vector<std::string> last_args() const {
        std::ifstream in(root() / "args.txt");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool script_ran() const { return std::filesystem::exists(root() / "args.txt"); }

    static void write_file(const std::filesystem::path& path, const std::string& bytes) {
        write_text(path, bytes);
    }

private:
    FakeProjectRoot fake_;
};

}  // namespace quorvane::testing
