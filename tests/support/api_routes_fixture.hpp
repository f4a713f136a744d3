#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api_key/api_key_service.hpp"
#include "core/db/api_key_types.hpp"
#include "core/db/sql.hpp"
#include "support/app_state_fixture.hpp"
#include "support/json_keys.hpp"
#include "support/test_server.hpp"

namespace quorvane::testing {

// An AppStateFixture served by the real router behind the real key layer. A fixture that needs
// other options (extra routes, another key layer) overrides server_options(); one whose handlers
// open per-request stores overrides request_stores_on_schema() to have them open on the
// fixture's schema; what must be in place before any server thread starts (environment
// variables, files the routes read) goes into before_serving().
class ApiRoutesFixture : public AppStateFixture {
protected:
    void SetUp() override {
        AppStateFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (request_stores_on_schema()) open_request_stores_on_schema();
        before_serving();
        if (IsSkipped() || HasFatalFailure()) return;
        serve(server_options());
    }

    // Stops serving before the derived fixture's members (which routes may read) go away.
    void TearDown() override {
        server_.reset();
        AppStateFixture::TearDown();
    }

    virtual TestServer::Options server_options() { return {}; }
    virtual bool request_stores_on_schema() const { return false; }
    virtual void before_serving() {}

    // Serves state_ with `options` (its state is set here), replacing the running server.
    void serve(TestServer::Options options) {
        options.state = state_;
        server_.reset();
        server_ = std::make_unique<TestServer>(std::move(options));
    }

    // A freshly generated user key, stored so the key layer lets it pass.
    std::string store_user_key() const {
        const std::string key = core::api_key::ApiKeyService().generate_key(core::api_key::ApiKeyType::user);
        store_->create_api_key(core::db::CreateApiKeyConfig(core::api_key::ApiKeyService::extract_key_id(key),
                                                            core::api_key::hash_key(key), "quser_", "test key",
                                                            "user"));
        return key;
    }

    // One statement with parameters on the fixture's store.
    pqxx::result run(const std::string& statement, const core::db::Params& params = {}) const {
        return core::db::exec(store_->pool(), statement, params);
    }

    std::unique_ptr<TestServer> server_;
};

}  // namespace quorvane::testing
