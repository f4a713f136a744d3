#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "api/server/app_state.hpp"
#include "api/server/server.hpp"
#include "support/mongo_standin.hpp"
#include "support/store_fixture.hpp"

namespace quorvane::testing {

// A StoreFixture with the AppState the server start builds, on the fixture's schema and on a
// MongoDB stand-in shared by the suite.
class StartedStateFixture : public StoreFixture {
protected:
    static void SetUpTestSuite() { mongo_ = new MongoStandIn(); }
    static void TearDownTestSuite() {
        delete mongo_;
        mongo_ = nullptr;
    }

    void SetUp() override {
        StoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        api::server::StartConfig config;
        config.mongodb_url = mongo_->url(5000);
        config.database_url = schema_->url();
        config.database_schema = schema_->name();
        state_ = api::server::build_app_state(config);
    }

    inline static MongoStandIn* mongo_ = nullptr;
    std::shared_ptr<const api::server::AppState> state_;
};

}  // namespace quorvane::testing
