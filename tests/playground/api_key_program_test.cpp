// test-labels: workbench
// The built workbench program's `api-key` command on a test schema: a key created, validated
// (by argument and from standard input) and revoked, as an operator would.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/child.hpp"
#include "support/test_env.hpp"

namespace process = quorvane::core::process;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class ApiKeyProgram : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        schema_ = std::make_unique<quorvane::testing::TestSchema>();
    }

    // Runs `script` under /bin/sh with $0 the program and $1... `args`, in a directory of its
    // own (no settings file) and with the store on the test schema.
    Outcome shell(const std::string& script, const std::vector<std::string>& args = {}) const {
        auto env = process::Environment::current();
        env.set("DATABASE_URL", schema_->url());
        env.set("DATABASE_SCHEMA", schema_->name());
        env.set("NO_COLOR", "1");
        process::Command command;
        command.argv = {"/bin/sh", "-c", script,
                        std::string(QUORVANE_BINARY_DIR) + "/quorvane_playground"};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.env = env;
        command.working_dir = dir_.path();
        command.timeout = std::chrono::seconds(120);
        auto result = process::run(command);
        EXPECT_FALSE(result.timed_out);
        return {result.exit_code, result.out, result.err};
    }

    std::unique_ptr<quorvane::testing::TestSchema> schema_;
    quorvane::testing::TempDir dir_;
};

TEST_F(ApiKeyProgram, CreateValidateRevoke) {
    const Outcome created = shell("\"$0\" api-key create ci-key");
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_NE(created.out.find("\n✅ API Key created successfully!\n"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(created.out, m, std::regex("\nAPI Key:  (quser_\\S+)\n")))
        << created.out;
    const std::string key = m[1];
    EXPECT_EQ(created.out.find(key), created.out.rfind(key))
        << "the key is printed once and logged nowhere";

    const Outcome valid = shell("\"$0\" api-key validate --key \"$1\"", {key});
    EXPECT_EQ(valid.status, 0);
    EXPECT_NE(valid.out.find("\n✅ API Key is valid\n"), std::string::npos) << valid.out;
    EXPECT_NE(valid.out.find("Usage:   1 times\n"), std::string::npos) << valid.out;

    // From standard input, so the key is not in the process list.
    const Outcome piped = shell("printf '%s\\n' \"$1\" | \"$0\" api-key validate --key -", {key});
    EXPECT_NE(piped.out.find("Usage:   2 times\n"), std::string::npos) << piped.out << piped.err;

    const Outcome revoked = shell("\"$0\" api-key revoke --key \"$1\"", {key});
    EXPECT_EQ(revoked.status, 0);
    EXPECT_NE(revoked.out.find("revoked successfully"), std::string::npos) << revoked.out;
    const Outcome refused = shell("\"$0\" api-key validate --key \"$1\"", {key});
    EXPECT_NE(refused.out.find("\n❌ API Key is revoked\n"), std::string::npos) << refused.out;

    const Outcome missing = shell("\"$0\" api-key validate");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("--key required for validate"), std::string::npos) << missing.err;
}

}  // namespace
