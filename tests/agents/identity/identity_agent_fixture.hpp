#pragma once
// The identity agent's fixture on a test schema of the real database and a temporary output
// directory: the video's documents, face traces, the speaker bindings written, and a server on
// the fixture's state. For the agent's tests and its routes' tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/sql.hpp"
#include "core/processor/fake_root.hpp"
#include "support/app_state_fixture.hpp"
#include "support/test_server.hpp"

namespace db = quorvane::core::db;
namespace fs = std::filesystem;
using quorvane::testing::HttpReply;

namespace {

constexpr const char* kFile = "0123456789abcdef0123456789abcdef";
// A finished job's video, apart from every other test's Redis keys.
constexpr const char* kJobFile = "5c0e7a41d2b94f8e9a3c6b1d0e2f4a77";

// Two persons: p1 on frames 0-9 (0.0-0.36 s), p2 on frames 100-109 (4.0-4.36 s).
const char* kFaceDoc = R"({"frames":[
    {"frame":0,"person_id":"p1"},{"frame":1,"person_id":"p1"},{"frame":2,"person_id":"p1"},
    {"frame":3,"person_id":"p1"},{"frame":4,"person_id":"p1"},{"frame":5,"person_id":"p1"},
    {"frame":6,"person_id":"p1"},{"frame":7,"person_id":"p1"},{"frame":8,"person_id":"p1"},
    {"frame":9,"person_id":"p1"},{"frame":100,"person_id":"p2"},{"frame":101,"person_id":"p2"}]})";
// SPEAKER_A talks over p1 (0-1 s).
const char* kAsrxDoc = R"({"segments":[{"speaker_id":"SPEAKER_A","start":0.0,"end":1.0}]})";

class IdentityAgentRun : public quorvane::testing::AppStateFixture {
protected:
    void SetUp() override {
        AppStateFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        out_ = out_dir_.path() / "out";
        fs::create_directories(out_);
        // Set before any server thread of the test starts, so no thread reads it meanwhile.
        ::setenv("QUORVANE_OUTPUT_DIR", out_.c_str(), 1);
    }

    db::ConnectionPool& pool() { return store_->pool(); }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        quorvane::testing::write_text(path, text);
    }
    fs::path nested(const std::string& u, const char* suffix) const { return out_ / u / (u + suffix); }
    fs::path flat(const std::string& u, const char* suffix) const { return out_ / (u + suffix); }

    // Detections of one trace on `frames`, all bound to `identity` (or unbound for nullopt).
    void add_trace(std::int32_t trace, const std::vector<int>& frames, std::optional<std::int32_t> identity,
                   const char* file = kFile) {
        for (int f : frames) {
            db::exec(pool(),
                     "INSERT INTO face_detections (file_uuid, frame_number, confidence, trace_id, identity_id) "
                     "VALUES ($1, $2, 0.9, $3, $4)",
                     db::Params().add(file).add(static_cast<std::int32_t>(f)).add(trace).add(identity));
        }
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int f = from; f < to; ++f) out.push_back(f);
        return out;
    }
    // identity_value confidence metadata of every speaker binding, ordered (an agent run also
    // writes the trace bindings of the faces that carry an identity).
    std::vector<std::string> bindings() const {
        std::vector<std::string> out;
        for (const auto& r : sql("SELECT identity_id || ' ' || identity_value || ' ' || confidence || ' ' || metadata "
                                 "FROM identity_bindings WHERE identity_type = 'speaker' "
                                 "ORDER BY identity_id, identity_value")) {
            out.push_back(r[0].c_str());
        }
        return out;
    }

    // A server on the fixture's state with the key layer passed through (or the real one).
    std::unique_ptr<quorvane::testing::TestServer> server(bool real_key_layer = false) const {
        quorvane::testing::TestServer::Options o;
        o.state = state_;
        if (!real_key_layer) {
            o.key_layer = quorvane::testing::open_key_layer();
        }
        return std::make_unique<quorvane::testing::TestServer>(std::move(o));
    }
    static HttpReply analyze(const quorvane::testing::TestServer& s, const std::string& body) {
        return s.request("POST", "/api/v1/agents/identity/analyze", {{"Content-Type", "application/json"}}, body);
    }

    quorvane::testing::TempDir out_dir_;
    fs::path out_;
};

}  // namespace
