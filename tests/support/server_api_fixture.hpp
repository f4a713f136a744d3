#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/server/app_state.hpp"
#include "core/config.hpp"
#include "core/db/redis_client.hpp"
#include "support/app_state_fixture.hpp"
#include "support/redis_server.hpp"
#include "support/test_server.hpp"

namespace quorvane::testing {

// An AppStateFixture served by the real router with the key layer passed through, whose
// per-request stores open on the fixture's schema and whose per-call Redis clients talk to a
// redis-server of the test's own (so no other test's health hash or status hashes show).
class ServerApiFixture : public AppStateFixture {
protected:
    void SetUp() override {
        AppStateFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        redis_ = std::make_unique<PrivateRedis>();
        redis_url_ = redis_->url();
        open_request_stores_on_schema();
        api::server::AppState s = *state_;
        s.open_request_redis = [url = redis_url_] { return core::db::RedisClient(url); };
        state_ = std::make_shared<const api::server::AppState>(std::move(s));
        serve(state_);
    }

    // Serves `state` instead (a state whose openers a test changed).
    void serve(std::shared_ptr<const api::server::AppState> state) {
        TestServer::Options o;
        o.state = std::move(state);
        o.key_layer = open_key_layer();
        server_.reset();
        server_ = std::make_unique<TestServer>(std::move(o));
    }

    // Stops the private redis-server; the clients' URL then leads nowhere.
    void stop_redis() { redis_.reset(); }

    // One command on the private redis-server.
    core::db::RedisReply redis(const std::vector<std::string>& argv) const {
        return core::db::RedisClient(redis_url_).get_conn().command(argv);
    }
    // HSET of `fields` (name, value pairs) on `key`.
    void hset(const std::string& key, const std::vector<std::pair<std::string, std::string>>& fields) const {
        std::vector<std::string> argv{"HSET", key};
        for (const auto& [name, value] : fields) {
            argv.push_back(name);
            argv.push_back(value);
        }
        redis(argv);
    }
    static const std::string& prefix() { return core::config::redis_key_prefix(); }

    // A videos row as registration stores it.
    void add_video(const std::string& uuid, const std::string& file_name = "clip.mp4",
                   std::int64_t total_frames = 0, double duration = 12.5) const {
        core::db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/" + file_name;
        v.file_name = file_name;
        v.duration = duration;
        v.fps = 25.0;
        v.total_frames = total_frames;
        store_->register_video(v);
    }

    HttpReply get(const std::string& target) const { return server_->request("GET", target); }
    HttpReply post_json(const std::string& target, const std::string& body) const {
        return server_->post_json(target, body);
    }

    std::unique_ptr<PrivateRedis> redis_;
    std::string redis_url_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace quorvane::testing
