#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

// A store on a fresh schema of its own (db/schema.sql applied), dropped after the test. Skips
// (or fails under tools/test.sh) without DATABASE_URL.
class StoreFixture : public ::testing::Test {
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
    // Bare videos rows for `uuids` (already registered ones are left as they are): the stores
    // write a video's rows only while its videos row exists. With `first_id`, the rows take the
    // ids first_id, first_id + 1, ... (for rows that name their video by id, as frames do).
    void register_videos(std::initializer_list<std::string> uuids, std::optional<std::int32_t> first_id = {}) const {
        for (const auto& uuid : uuids) {
            core::db::Params p;
            p.add(uuid);
            if (first_id) p.add(*first_id + static_cast<std::int32_t>(&uuid - uuids.begin()));
            core::db::exec(store_->pool(),
                           first_id ? "INSERT INTO videos (file_uuid, file_path, file_name, duration, id) "
                                      "VALUES ($1, '/videos/' || $1, $1, 1.0, $2) ON CONFLICT DO NOTHING"
                                    : "INSERT INTO videos (file_uuid, file_path, file_name, duration) "
                                      "VALUES ($1, '/videos/' || $1, $1, 1.0) ON CONFLICT DO NOTHING",
                           p);
        }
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
