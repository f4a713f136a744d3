#pragma once

#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

// `Fixture` with the LLM and Qdrant stand-ins, started once for each suite that uses it.
template <class Fixture>
class WithLlmAndQdrant : public Fixture {
protected:
    static void SetUpTestSuite() {
        llm_ = new StandinServer(source_dir() / "tests/standins/llm/llm_standin.py");
        qdrant_ = new StandinServer(source_dir() / "tests/standins/qdrant/qdrant_standin.py");
    }
    static void TearDownTestSuite() {
        delete llm_;
        delete qdrant_;
        llm_ = qdrant_ = nullptr;
    }

    inline static StandinServer* llm_ = nullptr;
    inline static StandinServer* qdrant_ = nullptr;
};

}  // namespace quorvane::testing
