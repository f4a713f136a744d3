#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

// A store on a fresh schema of its own (db/schema.sql applied), dropped after the test. Skips
// (or fails under tools/test.sh) without DATABASE_URL.
class StoreOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_SERVICE(url, "DATABASE_URL");
        schema_ = std::make_unique<TestSchema>();
        store_ = core::db::PostgresDb::open(url, schema_->name());
    }

    // Runs SQL on the store's pool (search path: the test schema, then public).
    pqxx::result sql(const std::string& statement) const {
        return core::db::exec(store_->pool(), statement);
    }
    // The first column of the first row as text, "NULL" for SQL NULL.
    std::string scalar(const std::string& statement) const {
        auto f = sql(statement).at(0)[0];
        return f.is_null() ? "NULL" : f.c_str();
    }

    std::unique_ptr<TestSchema> schema_;
    std::shared_ptr<core::db::PostgresDb> store_;
};

}  // namespace quorvane::testing
