#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core::db {
class RedisConnection;
}  // namespace quorvane::core::db

namespace quorvane::ui::progress {
class SharedState;
class ScreenSlot;
}  // namespace quorvane::ui::progress

// The `process` command's progress listener: while the modules of one video run, it reads the
// analysis scripts' messages from the video's channel "{prefix}progress:{uuid}", applies each to
// the run's progress state, redraws the screen and records the message in the hash
// "{prefix}job:{uuid}:processor:{name}" for outside observers (nothing in the system reads it):
//
//   status   the message's type as received          every message
//   current  data.current in decimal                  when the message carries it
//   total    data.total in decimal                    when the message carries it
//   message  data.message                             when the message carries it
//
// A field a message does not carry keeps its earlier value; the hash expires 86400 s after its
// last write.
namespace quorvane::workbench {

// One message of the progress channel as the listener applies it.
struct ProgressUpdate {
    std::string type;
    std::string processor;
    std::string uuid;
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> total;
    std::optional<std::string> message;

    bool operator==(const ProgressUpdate&) const = default;
};

// Reads a payload as a progress message through the strict record reader (every member of
// the message present, `timestamp` included, none given twice, counts 32-bit integers).
// nullopt for anything else, and for a negative count, which is no count of units.
std::optional<ProgressUpdate> read_progress_update(std::string_view payload);

// True when `name` is non-empty and only ASCII letters, digits, '_' and '-': the processor
// names that may become part of a hash key.
bool is_plain_processor_name(std::string_view name) noexcept;

// "{prefix}job:{uuid}:processor:{processor}".
std::string progress_hash_key(std::string_view prefix, std::string_view uuid,
                              std::string_view processor);

// Writes `update` into its hash on `conn` (the key under the REDIS_KEY_PREFIX setting) as one
// MULTI/EXEC transaction: one HSET of status and the fields the update carries, then EXPIRE
// 86400. Throws quorvane::Error as RedisConnection::transaction does (nothing is applied).
void write_progress_hash(core::db::RedisConnection& conn, const ProgressUpdate& update);

// The listener of one run. It starts on construction and runs two threads of its own: the
// subscriber, which reads the channel and applies each message whose `uuid` is the run's
// (compared with the hexadecimal digits folded to lower case) to the state and then redraws the
// screen, releasing the state's lock before it takes the screen's; and one hash writer, which
// writes the hashes in order of arrival, so a hash ends with the later message's values. Only
// messages whose processor name is a plain word are recorded in a hash; other messages, and
// payloads that are not progress messages, change no hash.
//
// When the stream ends (Redis went away) or subscribing fails, the subscriber waits the retry
// pause and subscribes again, without limit; messages published in between are lost. Waits are
// short, so `stop` takes effect within about the poll interval. Nothing is printed, ever: a
// listener that cannot build its Redis client ends at once and the run goes on without it.
//
// Not copyable. Its methods are not meant to be called from several threads at once.
class ProgressListener {
public:
    struct Options {
        // The Redis server; nullopt: the REDIS_URL setting.
        std::optional<std::string> redis_url{};
        // The pause before subscribing again.
        std::chrono::milliseconds retry_pause = std::chrono::seconds(1);
        // The longest a wait lasts before the stop flag is looked at again.
        std::chrono::milliseconds poll = std::chrono::milliseconds(100);
        // Hash writes waiting beyond this many drop the oldest (a flood cannot grow memory).
        std::size_t max_pending_writes = 10000;
        // After stop, how long the writer may go on writing what is queued.
        std::chrono::milliseconds drain_limit = std::chrono::seconds(2);
    };

    ProgressListener(std::string uuid, std::shared_ptr<ui::progress::SharedState> state,
                     std::shared_ptr<ui::progress::ScreenSlot> screen, Options options);
    ProgressListener(std::string uuid, std::shared_ptr<ui::progress::SharedState> state,
                     std::shared_ptr<ui::progress::ScreenSlot> screen);
    ~ProgressListener();  // stop()

    ProgressListener(const ProgressListener&) = delete;
    ProgressListener& operator=(const ProgressListener&) = delete;

    // Ends the subscription, lets the writer finish the queued hash writes (at most the drain
    // limit), joins both threads and drops the handles. Idempotent; never throws.
    void stop() noexcept;

    // How many times a subscription has been confirmed so far (for tests and diagnostics).
    std::uint64_t subscriptions() const noexcept;

    struct ListenerState;

private:
    std::shared_ptr<ListenerState> listener_;
};

}  // namespace quorvane::workbench
