// test-labels: media
// The media routes' kept video paths: the rules of the cache on their own (tickets, liveness,
// expiry, bound), and the streaming route over a real PostgreSQL schema with the change
// listener running, where a kept path must never outlive a change this system made.
#include "api/server/video_paths.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "support/api_routes_fixture.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::api::server::VideoPathCache;
using quorvane::api::server::VideoPaths;

namespace {

const std::string kUuid = "00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100";

// True once `condition` holds, checked every 20 ms for up to `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(VideoPathCache, ALookupThatRacedAChangeKeepsNothing) {
    // Whatever happens between taking the ticket and storing the path read with it, the path
    // may be the one the change replaced, so it must not be kept.
    struct Case {
        const char* what;
        std::function<void(VideoPathCache&)> meanwhile;
    };
    const Case kCases[] = {
        {"the video's notice", [](VideoPathCache& c) { c.drop(kUuid); }},
        {"another video's notice", [](VideoPathCache& c) { c.drop(kOther); }},
        {"the listener failing", [](VideoPathCache& c) { c.go_dark(); }},
        {"the listener failing and listening again",
         [](VideoPathCache& c) {
             c.go_dark();
             c.go_live();
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        VideoPathCache cache;
        cache.go_live();
        const auto ticket = cache.ticket();
        c.meanwhile(cache);
        EXPECT_FALSE(cache.store(kUuid, "/old/path.mp4", ticket));
        EXPECT_EQ(cache.find(kUuid), std::nullopt);
    }
    VideoPathCache cache;
    cache.go_live();
    const auto ticket = cache.ticket();
    EXPECT_TRUE(cache.store(kUuid, "/a.mp4", ticket));
    EXPECT_EQ(cache.find(kUuid), "/a.mp4");
    cache.drop(kUuid);
    EXPECT_EQ(cache.find(kUuid), std::nullopt);
}

TEST(VideoPathCache, KeepsNothingWhileDarkAndForgetsAllOnEachChangeOfLiveness) {
    VideoPathCache cache;
    EXPECT_FALSE(cache.live());
    EXPECT_FALSE(cache.store(kUuid, "/a.mp4", cache.ticket()));
    cache.go_live();
    ASSERT_TRUE(cache.store(kUuid, "/a.mp4", cache.ticket()));
    ASSERT_TRUE(cache.store(kOther, "/b.mp4", cache.ticket()));
    cache.go_dark();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find(kOther), std::nullopt);
    cache.go_live();
    EXPECT_EQ(cache.find(kOther), std::nullopt);
    ASSERT_TRUE(cache.store(kUuid, "/a.mp4", cache.ticket()));
    cache.go_live();  // listening anew: what was kept before may have missed a notice
    EXPECT_EQ(cache.find(kUuid), std::nullopt);
}

TEST(VideoPathCache, PathsExpireAndTheCacheStaysWithinItsBound) {
    auto now = VideoPathCache::Clock::now();
    VideoPathCache cache({.ttl = 1000ms, .max_entries = 2, .now = [&now] { return now; }});
    cache.go_live();
    ASSERT_TRUE(cache.store(kUuid, "/a.mp4", cache.ticket()));
    now += 999ms;
    EXPECT_EQ(cache.find(kUuid), "/a.mp4");
    now += 1ms;
    EXPECT_EQ(cache.find(kUuid), std::nullopt);

    // Full: expired paths go first, then any one; the new path is always kept.
    ASSERT_TRUE(cache.store(kOther, "/b.mp4", cache.ticket()));
    ASSERT_TRUE(cache.store("c", "/c.mp4", cache.ticket()));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find(kOther), "/b.mp4");
    EXPECT_EQ(cache.find("c"), "/c.mp4");
    ASSERT_TRUE(cache.store("d", "/d.mp4", cache.ticket()));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("d"), "/d.mp4");
    ASSERT_TRUE(cache.store("d", "/e.mp4", cache.ticket()));  // a kept key is replaced, nothing evicted
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("d"), "/e.mp4");
}

TEST(VideoChangeChannel, FitsPostgresNamesAndDiffersBySchema) {
    const std::string longest(63, 's');
    const std::string other_longest = std::string(62, 's') + "t";
    std::set<std::string> channels;
    for (const std::string& schema : {std::string("public"), std::string("dev"), longest, other_longest}) {
        const std::string channel = quorvane::core::db::video_change_channel(schema);
        SCOPED_TRACE(schema + " -> " + channel);
        EXPECT_LE(channel.size(), 63u);
        EXPECT_EQ(channel, quorvane::core::db::video_change_channel(schema));
        channels.insert(channel);
    }
    EXPECT_EQ(channels.size(), 4u);
    EXPECT_EQ(quorvane::core::db::video_change_channel("dev"), "quorvane_videos_dev");
}

// The streaming route with the listener on the fixture's schema. Kept paths live for an hour
// here, so every change seen below is seen through a notice or the server's own drop.
class StreamingPaths : public quorvane::testing::ApiRoutesFixture {
protected:
    void before_serving() override {
        auto state = *state_;
        VideoPathCache::Options options;
        options.ttl = 1h;
        state.video_paths = std::make_shared<VideoPaths>(store_->shared_pool(), options);
        paths_ = state.video_paths;
        state_ = std::make_shared<const quorvane::api::server::AppState>(std::move(state));
        ASSERT_TRUE(eventually([&] { return paths_->cache().live(); })) << "the listener never listened";
        a_ = file("a.bin", "first file's bytes");
        b_ = file("b.bin", "second file's bytes");
        schema_->exec("INSERT INTO videos (file_uuid, file_path, file_name, duration) VALUES ('" + kUuid + "', '" +
                      a_.string() + "', 'a.bin', 1.0)");
    }

    // Serves with the listener on a schema of its own, where no notice of this test's changes
    // arrives: what the cache forgets then, the server forgot by itself.
    void serve_deaf() {
        deaf_schema_ = std::make_unique<quorvane::testing::TestSchema>();
        auto deaf_store = quorvane::core::db::PostgresDb::open(schema_->url(), deaf_schema_->name());
        VideoPathCache::Options options;
        options.ttl = 1h;
        auto state = *state_;
        state.video_paths = std::make_shared<VideoPaths>(deaf_store->shared_pool(), options);
        paths_ = state.video_paths;
        state_ = std::make_shared<const quorvane::api::server::AppState>(std::move(state));
        ASSERT_TRUE(eventually([&] { return paths_->cache().live(); })) << "the listener never listened";
        serve({});
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path p = tmp_.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The body of a whole-file GET, or "404" / "500" for those answers.
    std::string streamed() {
        const auto reply = server_->request("GET", "/api/v1/file/" + kUuid + "/video");
        if (reply.status != 200) return std::to_string(reply.status);
        return reply.body;
    }

    // A store of its own, as another process of this system would have.
    std::shared_ptr<quorvane::core::db::PostgresDb> other_store() const {
        return quorvane::core::db::PostgresDb::open(schema_->url(), schema_->name());
    }

    quorvane::core::db::VideoRecord record_with_path(const fs::path& path) const {
        quorvane::core::db::VideoRecord r;
        r.file_uuid = kUuid;
        r.file_path = path.string();
        r.file_name = path.filename().string();
        r.duration = 1.0;
        return r;
    }

    quorvane::testing::TempDir tmp_;
    fs::path a_;
    fs::path b_;
    std::shared_ptr<VideoPaths> paths_;
    std::unique_ptr<quorvane::testing::TestSchema> deaf_schema_;
};

TEST_F(StreamingPaths, UnregisteredThroughTheApiIsGoneWithTheVeryNextRequest) {
    serve_deaf();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(streamed(), "first file's bytes");
    ASSERT_EQ(paths_->cache().find(kUuid), a_.string()) << "the path was not kept";
    const auto reply = server_->request("POST", "/api/v1/unregister", {{"X-API-Key", store_user_key()}, {"Content-Type", "application/json"}},
                                        nlohmann::json{{"uuid", kUuid}}.dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(streamed(), "404");
    EXPECT_EQ(server_->request("GET", "/api/v1/file/" + kUuid + "/video", {{"Range", "bytes=0-4"}}).status, 404u);
}

TEST_F(StreamingPaths, ChangesCommittedByAnotherStoreReachTheKeptPaths) {
    ASSERT_EQ(streamed(), "first file's bytes");
    auto other = other_store();
    // A registration that moves the video to another file.
    other->register_video(record_with_path(b_));
    EXPECT_TRUE(eventually([&] { return streamed() == "second file's bytes"; })) << streamed();
    EXPECT_TRUE(eventually([&] { return paths_->cache().find(kUuid) == b_.string(); }));
    // Its deletion.
    other->delete_video(kUuid);
    EXPECT_TRUE(eventually([&] { return streamed() == "404"; })) << streamed();
    EXPECT_EQ(paths_->cache().find(kUuid), std::nullopt);
}

TEST_F(StreamingPaths, AKeptPathGivesTheSameAnswerAsTheDatabasesPath) {
    // Each request twice: first with nothing kept (a worker reads the database), then with the
    // path kept (answered at once on the I/O thread). Status, headers and bytes must agree.
    const std::vector<std::vector<std::pair<std::string, std::string>>> kHeaderSets = {
        {}, {{"Range", "bytes=0-4"}}, {{"Range", "bytes=6-"}}, {{"Range", "bytes=-5"}},
        {{"Range", "bytes=3-999999"}}, {{"Range", "bytes=9-2"}}, {{"Range", "bytes=999999-"}},
    };
    const std::string target = "/api/v1/file/" + kUuid + "/video";
    for (const auto& headers : kHeaderSets) {
        SCOPED_TRACE(headers.empty() ? "no Range" : headers[0].second);
        paths_->cache().drop(kUuid);
        const auto from_database = server_->request("GET", target, headers);
        ASSERT_EQ(paths_->cache().find(kUuid), a_.string());
        const auto kept = server_->request("GET", target, headers);
        EXPECT_EQ(kept.status, from_database.status);
        EXPECT_EQ(kept.headers, from_database.headers);
        EXPECT_EQ(kept.body, from_database.body);
    }
}

TEST_F(StreamingPaths, AKeptPathWhoseFileIsGoneAnswersAsWithoutTheCache) {
    ASSERT_EQ(streamed(), "first file's bytes");
    fs::remove(a_);
    EXPECT_EQ(streamed(), "404");
    fs::create_directory(a_);  // there, but no regular file: nothing that may be served
    EXPECT_EQ(streamed(), "404");
    // A FIFO is no regular file either, and opening it must not wait for a writer: that would
    // hold the thread (with a kept path, the I/O thread of every connection on it).
    fs::remove(a_);
    ASSERT_EQ(::mkfifo(a_.c_str(), 0600), 0);
    EXPECT_EQ(streamed(), "404");
    paths_->cache().drop(kUuid);
    EXPECT_EQ(streamed(), "404");
}

// The kept path is answered on the I/O thread without the database; the file at it is still
// opened and checked on every request, so swapping it for a link after it was kept serves
// nothing of what the link names.
TEST_F(StreamingPaths, AKeptPathSwappedForALinkServesNothing) {
    const fs::path secret = file("secret.bin", "nobody may read this");
    const std::string target = "/api/v1/file/" + kUuid + "/video";
    struct Swap {
        const char* what;
        std::function<void()> apply;
    };
    const Swap kSwaps[] = {
        {"a link to a file", [&] { fs::create_symlink(secret, a_); }},
        {"a link to a directory", [&] { fs::create_directory_symlink(tmp_.path(), a_); }},
    };
    for (const auto& swap : kSwaps) {
        SCOPED_TRACE(swap.what);
        file(a_.filename().string(), "first file's bytes");
        ASSERT_EQ(streamed(), "first file's bytes");
        ASSERT_EQ(paths_->cache().find(kUuid), a_.string()) << "the path was not kept";
        fs::remove(a_);
        swap.apply();
        for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
                 {}, {{"Range", "bytes=0-3"}}, {{"Range", "bytes=-5"}}}) {
            const auto reply = server_->request("GET", target, headers);
            EXPECT_EQ(reply.status, 404u);
            EXPECT_EQ(reply.body, "");
        }
        EXPECT_EQ(paths_->cache().find(kUuid), a_.string()) << "answered from the database, not the kept path";
        fs::remove(a_);
    }
}

TEST_F(StreamingPaths, ALostListenerForgetsEverythingAndListensAgain) {
    ASSERT_EQ(streamed(), "first file's bytes");
    // A change that sends no notice (an operator's SQL) is not seen while the path is kept...
    schema_->exec("UPDATE videos SET file_path = '" + b_.string() + "' WHERE file_uuid = '" + kUuid + "'");
    ASSERT_EQ(streamed(), "first file's bytes");
    // ...but losing the listener forgets every kept path, since notices may be lost with it.
    const int pid = paths_->listener_pid();
    ASSERT_NE(pid, 0);
    schema_->exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    ASSERT_TRUE(eventually([&] { return paths_->listener_pid() != 0 && paths_->listener_pid() != pid; }))
        << "the listener did not come back";
    EXPECT_EQ(streamed(), "second file's bytes");
    EXPECT_EQ(paths_->cache().find(kUuid), b_.string()) << "caching did not resume";
    // The new listener hears notices.
    other_store()->delete_video(kUuid);
    EXPECT_TRUE(eventually([&] { return streamed() == "404"; })) << streamed();
}

}  // namespace
