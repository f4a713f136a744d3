// The process command's progress listener against a private redis-server, messages published
// with redis-cli as the analysis scripts publish them.
// test-labels: workbench

#include "workbench/progress_listener.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/db/redis_client.hpp"
#include "core/process/child.hpp"
#include "support/redis_server.hpp"
#include "ui/progress/screen.hpp"
#include "ui/progress/state.hpp"

namespace db = quorvane::core::db;
namespace progress = quorvane::ui::progress;
namespace commands = quorvane::workbench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

// Polls every 20 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. The condition runs many times and should only read.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The data argument is pasted in as raw JSON and nothing is escaped, so callers pass finished JSON
// text. That also lets the tests send counts of the wrong kind, such as -1 or 1.5.
std::string payload(const std::string& type, const std::string& processor, const std::string& data,
                    const std::string& uuid = kUuid) {
    return R"({"type":")" + type + R"(","processor":")" + processor + R"(","uuid":")" + uuid +
           R"(","timestamp":1700000000000,"data":)" + data + "}";
}

// Runs the listener against a real server: a published message should change its row in state_ and
// the processor's hash in Redis, and the tests read both. They wait on the hash through
// eventually(), because delivery happens in the background.
class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        redis_ = std::make_unique<quorvane::testing::PrivateRedis>();
        state_ = std::make_shared<progress::SharedState>(progress::ProgressState::create("clip.mp4"));
        start_listener();
    }
    void TearDown() override {
        // Null when SetUp failed before the listener was made. A test may already have stopped it,
        // and a second stop does nothing.
        if (listener_) listener_->stop();
    }

    void start_listener() {
        commands::ProgressListener::Options options;
        options.redis_url = redis_->url();
        listener_ = std::make_unique<commands::ProgressListener>(
            kUuid, state_, std::make_shared<progress::ScreenSlot>(), options);
        // Redis does not keep published messages for later subscribers, so a message sent before
        // the subscription would be lost and the test would wait for nothing.
        ASSERT_TRUE(eventually([&] { return listener_->subscriptions() >= 1; }))
            << "the listener never subscribed";
    }

    // Sends on this video's channel even when the payload names another UUID, which is how the
    // test of ignored payloads gets a foreign message to the listener.
    void publish(const std::string& message) const {
        auto r = quorvane::core::process::run(
            {.argv = {"redis-cli", "-p", std::to_string(redis_->port()), "PUBLISH",
                      db::redis_keys::progress_channel(quorvane::core::config::redis_key_prefix(), kUuid),
                      message},
             .timeout = 30s});
        ASSERT_TRUE(r.success()) << r.err;
    }

    // The processor name goes in unchanged, so "asr" and "ASR" give different keys.
    static std::string key(const std::string& processor, const std::string& uuid = kUuid) {
        return commands::progress_hash_key(quorvane::core::config::redis_key_prefix(), uuid, processor);
    }

    // HGETALL replies with names and values in turn, which the loop pairs up. A missing key gives
    // an empty reply and so an empty map, and reading a missing field with [] gives "" and does
    // not throw, so the waiting conditions can be evaluated before anything is written.
    std::map<std::string, std::string> hash(const std::string& k) const {
        auto conn = db::RedisClient(redis_->url()).get_conn();
        auto reply = conn.command({"HGETALL", k});
        std::map<std::string, std::string> fields;
        for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
            fields[reply.elements[i].text] = reply.elements[i + 1].text;
        }
        return fields;
    }

    // Redis answers -2 for a missing key and -1 for one without expiry, so both fail a lower bound
    // on the remaining time.
    std::int64_t ttl(const std::string& k) const {
        return db::RedisClient(redis_->url()).get_conn().command({"TTL", k}).integer;
    }

    // Returns a copy, so the checks can compare fields after the state has been released.
    progress::ProcessorProgress row(progress::ProcessorType type) {
        return state_->with([&](progress::ProgressState& s) { return s.get_processor(type); });
    }

    std::unique_ptr<quorvane::testing::PrivateRedis> redis_;
    std::shared_ptr<progress::SharedState> state_;
    // Declared last and therefore destroyed first, while the state and the server it was given
    // still exist.
    std::unique_ptr<commands::ProgressListener> listener_;
};

TEST_F(Listener, AMessageUpdatesItsRowAndWritesItsHashUnderTheNameAsReceived) {
    publish(payload("PROGRESS", "asr", R"({"current":5,"total":20,"message":"decoding"})"));
    // Four fields mean status, current, total and message are all there. The row is read further
    // down without a wait, so the test counts on the listener updating the row no later than the
    // hash.
    ASSERT_TRUE(eventually([&] { return hash(key("asr")).size() == 4; })) << "no hash written";

    EXPECT_EQ(hash(key("asr")), (std::map<std::string, std::string>{
                                    {"status", "PROGRESS"}, {"current", "5"}, {"total", "20"},
                                    {"message", "decoding"}}));
    // The expiry is 86400 seconds, one day. The lower bound allows for up to 399 seconds passing
    // between the write and this read.
    const auto left = ttl(key("asr"));
    EXPECT_GT(left, 86000);
    EXPECT_LE(left, 86400);
    EXPECT_EQ(hash(key("ASR")).size(), 0u) << "the key keeps the name's case";

    const auto asr = row(progress::ProcessorType::ASR);
    EXPECT_EQ(asr.status, progress::ProcessorStatus::Running);
    EXPECT_EQ(asr.current, 5u);
    EXPECT_EQ(asr.total, 20u);
    EXPECT_EQ(asr.message, "decoding");
}

TEST_F(Listener, AFieldTheMessageLacksKeepsItsEarlierValue) {
    publish(payload("PROGRESS", "cut", R"({"current":0,"total":40,"message":"scanning"})"));
    // Carries only current, so total 40 and the message have to survive from the first one. The 50
    // lies above the total and is stored as it is, not cut down to 40.
    publish(payload("PROGRESS", "cut", R"({"current":50})"));
    ASSERT_TRUE(eventually([&] { return hash(key("cut"))["current"] == "50"; }));

    EXPECT_EQ(hash(key("cut")), (std::map<std::string, std::string>{
                                    {"status", "PROGRESS"}, {"current", "50"}, {"total", "40"},
                                    {"message", "scanning"}}));
    const auto cut = row(progress::ProcessorType::CUT);
    EXPECT_EQ(cut.current, 50u);
    EXPECT_EQ(cut.total, 40u);
    EXPECT_EQ(cut.message, "scanning");
}

TEST_F(Listener, PayloadsThatAreNotThisVideosProgressMessagesChangeNothing) {
    const std::string other = "ffffffffffffffffffffffffffffffff";
    // None of these may leave a trace. A negative count discards the whole message, not just that
    // field, so no status is written either.
    const std::string ignored[] = {
        // no timestamp
        R"({"type":"PROGRESS","processor":"asr","uuid":")" + std::string(kUuid) +
            R"(","data":{"current":9}})",
        "not json",
        payload("PROGRESS", "asr", R"({"current":9})", other),                // another video
        payload("PROGRESS", "asr", R"({"current":-1})"),                       // no count
        payload("PROGRESS", "as:r", R"({"current":9})"),                       // not a plain word
        payload("PROGRESS", "../asr", R"({"current":9})"),
    };
    for (const auto& p : ignored) publish(p);
    // Messages are applied and written in order: once the marker is there, the others are done.
    publish(payload("INFO", "marker", "{}"));
    ASSERT_TRUE(eventually([&] { return hash(key("marker")).size() == 1; }));

    // Listing every key also catches a hash written under the other video's UUID or under an odd
    // name. This works because no one else uses the server.
    auto conn = db::RedisClient(redis_->url()).get_conn();
    auto keys = conn.command({"KEYS", "*"});
    std::vector<std::string> names;
    for (const auto& k : keys.elements) names.push_back(k.text);
    EXPECT_EQ(names, std::vector<std::string>{key("marker")}) << "only the marker's hash";
    EXPECT_EQ(row(progress::ProcessorType::ASR).status, progress::ProcessorStatus::Pending);
    EXPECT_EQ(row(progress::ProcessorType::ASR).current, 0u);
}

TEST_F(Listener, AFloodIsWrittenInOrderOfArrival) {
    // One redis-cli call per message would be slow; the messages go through one connection.
    auto conn = db::RedisClient(redis_->url()).get_conn();
    const std::string channel =
        db::redis_keys::progress_channel(quorvane::core::config::redis_key_prefix(), kUuid);
    for (int i = 1; i <= 300; ++i) {
        // Each command waits for its reply, so the 300 messages are published strictly in counting
        // order and the last one must win.
        conn.command({"PUBLISH", channel,
                      payload("PROGRESS", "yolo", R"({"current":)" + std::to_string(i) + "}")});
    }
    ASSERT_TRUE(eventually([&] { return hash(key("yolo"))["current"] == "300"; }))
        << "the hash ended with " << hash(key("yolo"))["current"];
    // Seeing 300 once is not enough: a write that was overtaken could still land after it. The
    // pause gives such a write time to show before the value is read again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hash(key("yolo"))["current"], "300") << "an earlier message was written last";
    EXPECT_EQ(row(progress::ProcessorType::YOLO).current, 300u);
}

TEST_F(Listener, ARestartedRedisIsSubscribedAgain) {
    // The listener keeps the URL it was started with, so the new server has to come up on the old
    // port.
    const int port = redis_->port();
    // Has to happen before the next line. Assigning the new server directly would construct it
    // while the old one still held the port.
    redis_.reset();  // the stream ends
    redis_ = std::make_unique<quorvane::testing::PrivateRedis>(std::vector<std::string>{}, port);
    const auto back = std::chrono::steady_clock::now();
    // The count adds up over the listener's life, so 2 means a second subscription and not two at
    // the same time. Publishing before it would lose the message.
    ASSERT_TRUE(eventually([&] { return listener_->subscriptions() >= 2; }));
    // About a second's pause between attempts; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);

    publish(payload("COMPLETE", "face", R"({"message":"done"})"));
    ASSERT_TRUE(eventually([&] { return hash(key("face"))["status"] == "COMPLETE"; }));
    EXPECT_EQ(row(progress::ProcessorType::Face).status, progress::ProcessorStatus::Completed);
}

TEST_F(Listener, StopEndsItPromptlyEvenWhileRedisIsAway) {
    redis_.reset();
    std::this_thread::sleep_for(200ms);  // now between attempts
    const auto started = std::chrono::steady_clock::now();
    listener_->stop();
    // A wait that ignored the stop while the server is away would show here as a long delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    listener_->stop();  // again: nothing
    redis_ = std::make_unique<quorvane::testing::PrivateRedis>();
}

TEST(ProgressUpdate, ReadsOnlyWholeMessagesWithUsableCounts) {
    struct Case {
        std::string payload;
        std::optional<commands::ProgressUpdate> expected;
    };
    // A null count reads the same as an absent one, but a negative or fractional count rejects the
    // whole message. So do missing data, a member given twice, and bytes that are not UTF-8.
    const Case cases[] = {
        {payload("PROGRESS", "asr", R"({"current":3,"total":4,"message":"m"})"),
         commands::ProgressUpdate{"PROGRESS", "asr", kUuid, 3u, 4u, "m"}},
        {payload("START", "asr", R"({"current":null})"),
         commands::ProgressUpdate{"START", "asr", kUuid, std::nullopt, std::nullopt, std::nullopt}},
        {payload("PROGRESS", "asr", R"({"total":-5})"), std::nullopt},
        {payload("PROGRESS", "asr", R"({"current":1.5})"), std::nullopt},
        {R"({"type":"START","processor":"asr","uuid":"u","timestamp":1})", std::nullopt},
        {R"({"type":"START","type":"INFO","processor":"asr","uuid":"u","timestamp":1,"data":{}})",
         std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::read_progress_update(c.payload), c.expected) << c.payload;
    }
}

// The name becomes part of a Redis key, where a colon would look like a separator. Letters of both
// cases, digits, underscore and hyphen pass. The empty name, spaces, path characters, wildcards
// and non-ASCII letters do not.
TEST(ProgressUpdate, OnlyPlainWordsArePlainProcessorNames) {
    for (const char* name : {"asr", "ASR", "visual_chunk", "scene-2"}) {
        EXPECT_TRUE(commands::is_plain_processor_name(name)) << name;
    }
    for (const char* name : {"", "a:b", "a b", "../x", "a*", "é"}) {
        EXPECT_FALSE(commands::is_plain_processor_name(name)) << name;
    }
}

}  // namespace
