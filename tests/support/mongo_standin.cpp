#include "support/mongo_standin.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_env.hpp"

namespace quorvane::testing {

MongoStandIn::MongoStandIn(double ttl_sweep_secs) {
    const auto script = source_dir() / "tests" / "standins" / "mongo" / "server.py";
    const auto port_file = dir_.path() / "port";
    const auto log_file = dir_.path() / "commands.log";
    const auto out_file = dir_.path() / "server.out";
    const std::string sweep = std::to_string(ttl_sweep_secs);

    // Port 0 leaves the choice to the server, which is why the real number comes back through the
    // port file.
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--port", "0",
                                     "--port-file", port_file.string(), "--log",
                                     log_file.string(), "--ttl-sweep-secs", sweep};
    // A throw from here on skips this class's destructor, but the members are still destroyed in
    // reverse order: process_ stops the child before dir_ goes.
    if (int rc = process_.start(std::move(args), {.stdin_null = true,
                                                  .stdout_file = out_file,
                                                  .stderr_to_stdout = true});
        rc != 0) {
        throw std::runtime_error("cannot start the MongoDB stand-in: " +
                                 std::string(std::strerror(rc)));
    }
    // The check also stores the port; 0 means the file is not there yet and polling goes on.
    auto readiness = process_.wait_ready([&] { return (port_ = read_port_file(port_file)) > 0; },
                                         std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (readiness == Readiness::Exited) {
        throw std::runtime_error("the MongoDB stand-in exited at start: " + read_file(out_file));
    }
    if (readiness == Readiness::TimedOut) {
        throw std::runtime_error("the MongoDB stand-in did not start within 30 s: " +
                                 read_file(out_file));
    }
}

MongoStandIn::~MongoStandIn() { stop(); }

void MongoStandIn::stop() { process_.stop(); }

std::string MongoStandIn::url(int server_selection_timeout_ms) const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) +
           "/?serverSelectionTimeoutMS=" + std::to_string(server_selection_timeout_ms);
}

std::vector<nlohmann::ordered_json> MongoStandIn::commands() const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(dir_.path() / "commands.log");
    std::string line;
    // The file is read from the start on each call. If it cannot be opened the list is empty, and
    // a line that is not valid JSON makes parse throw.
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
}

std::vector<nlohmann::ordered_json> MongoStandIn::commands_named(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& c : commands()) {
        // The command's name is the first key of its document. This needs ordered_json: plain json
        // sorts keys, so "$db" would come before "insert".
        const auto& cmd = c.at("command");
        if (!cmd.empty() && cmd.begin().key() == name) out.push_back(c);
    }
    return out;
}

}  // namespace quorvane::testing
