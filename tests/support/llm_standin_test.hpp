#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

inline std::filesystem::path llm_standin_script() {
    return source_dir() / "tests/standins/llm/llm_standin.py";
}

// A private LLM stand-in per test. Each test puts a tag of its own (and the stand-in's
// switches) as path segments in front of the endpoint, so its requests can be picked out of
// the log.
class LlmStandinTest : public ::testing::Test {
protected:
    explicit LlmStandinTest(std::vector<std::string> args = {})
        : server_(llm_standin_script(), std::move(args)) {}

    // The requests this test sent, as the stand-in logged them.
    std::vector<nlohmann::json> requests() const {
        return requests_matching(server_.log_path(), tag_);
    }
    static std::string encoded(const std::string& text) {
        return core::config::parse::percent_encode(text);
    }

    StandinServer server_;
    std::string tag_ = unique_name("t");
};

}  // namespace quorvane::testing
