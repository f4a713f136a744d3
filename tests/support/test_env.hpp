#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// Helpers shared by the tests: where the local services are, temporary directories and
// temporary PostgreSQL schemas.
namespace quorvane::testing {

// The value of a service variable written by tools/services.sh (DATABASE_URL, REDIS_URL, ...),
// or nullopt when the services are not running.
std::optional<std::string> service_env(const char* name);

// True when tools/test.sh asked that missing services fail the tests instead of skipping them.
bool services_required();

// The source tree (for db/schema.sql, scripts/, fixtures).
std::filesystem::path source_dir();

// The whole file, bytes as they are; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `text` as the whole file, bytes as they are.
void write_file(const std::filesystem::path& path, const std::string& text);

// A fresh directory under the build tree's temporary area, removed with its contents on
// destruction. Not copyable.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A schema of its own in the test database, with db/schema.sql applied inside it; dropped with
// everything in it on destruction. Requires DATABASE_URL. Not copyable.
class TestSchema {
public:
    TestSchema();
    ~TestSchema();
    TestSchema(const TestSchema&) = delete;
    TestSchema& operator=(const TestSchema&) = delete;
    const std::string& name() const { return name_; }
    const std::string& url() const { return url_; }

    // Runs SQL with the search path set to this schema, then public (for fixtures and checks).
    void exec(const std::string& sql) const;

private:
    std::string url_;
    std::string name_;
};

}  // namespace quorvane::testing

// Skips the test (or fails it, under tools/test.sh) when a service variable is missing; binds
// its value to `var`.
#define QV_REQUIRE_SERVICE(var, name)                                                    \
    std::string var;                                                                     \
    do {                                                                                 \
        auto qv_value_ = ::quorvane::testing::service_env(name);                         \
        if (!qv_value_) {                                                                \
            if (::quorvane::testing::services_required()) {                              \
                FAIL() << name << " is not set: start the services with tools/services.sh"; \
            }                                                                            \
            GTEST_SKIP() << name << " is not set; start tools/services.sh to run this test"; \
        }                                                                                \
        var = *qv_value_;                                                                \
    } while (0)
