#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/server/app_state.hpp"
#include "core/embedding.hpp"
#include "support/store_fixture.hpp"

namespace quorvane::testing {

// A StoreFixture with the AppState handlers take: the fixture's store (its own schema), the
// MongoDB cache of the local services and the Redis cache of the settings (opened by no one
// until used). Skips (or fails under tools/test.sh) without DATABASE_URL or MONGODB_URL.
class AppStateFixture : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_SERVICE(mongo_url, "MONGODB_URL");
        state_ = std::make_shared<const api::server::AppState>(api::server::AppState{
            store_, std::make_shared<core::embedding::Embedder>(api::server::kEmbeddingModel),
            api::server::kEmbeddingModel, core::cache::MongoCache::init(mongo_url, core::cache::CacheSettings{}),
            core::cache::RedisCache(), api::server::ApiState{store_}, api::server::StoreOpener{},
            api::server::RedisOpener{}, nullptr});
    }

    // Replaces state_ with one whose per-request stores open on the fixture's schema.
    void open_request_stores_on_schema() {
        api::server::AppState s = *state_;
        s.open_request_store = [url = schema_->url(), schema = schema_->name()] {
            return core::db::PostgresDb::open(url, schema);
        };
        state_ = std::make_shared<const api::server::AppState>(std::move(s));
    }

    std::shared_ptr<const api::server::AppState> state_;
};

}  // namespace quorvane::testing
