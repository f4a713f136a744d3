#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct redisContext;

namespace quorvane::core::db {

// The parsed form of a Redis URL: redis://[user[:password]@]host[:port][/db]. User and
// password are percent-decoded; a '%' that starts no valid escape is kept as it is.
struct RedisSettings {
    std::string host;
    int port = 6379;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::int64_t database = 0;
};

// Parses a Redis URL. Throws quorvane::Error describing the fault (never quoting the URL, which
// may carry a password) when it is not of the form above.
RedisSettings parse_redis_url(std::string_view url);

// The connection failed, was closed by the server or timed out while commands were sent or
// their replies awaited; the connection is unusable. `answered()` tells how many of the units
// sent together (transactions, or commands of a pipeline) had every reply read before that:
// those were applied and answered, the others may or may not have been applied.
// `earlier_error()` is the server's error for one of the answered units, when there was one.
class RedisConnectionLost : public TypedError<RedisConnectionLost> {
public:
    explicit RedisConnectionLost(std::string message, std::size_t answered = 0,
                                 std::optional<std::string> earlier_error = std::nullopt)
        : TypedError(std::move(message)), answered_(answered), earlier_error_(std::move(earlier_error)) {}
    std::size_t answered() const noexcept { return answered_; }
    const std::optional<std::string>& earlier_error() const noexcept { return earlier_error_; }

private:
    std::size_t answered_ = 0;
    std::optional<std::string> earlier_error_;
};

// One reply of the Redis server, copied out of the client library. Error replies never appear
// here: they are thrown.
struct RedisReply {
    enum class Type { nil, string, status, integer, array };
    Type type = Type::nil;
    std::string text;                 // string and status replies
    std::int64_t integer = 0;         // integer replies
    std::vector<RedisReply> elements; // array replies

    bool is_nil() const { return type == Type::nil; }
};

// One open connection to the Redis server, authenticated and with its database selected. Owns
// the socket and closes it on destruction. Movable, not copyable; not safe to share between
// threads.
class RedisConnection {
public:
    RedisConnection(RedisConnection&& other) noexcept;
    RedisConnection& operator=(RedisConnection&& other) noexcept;
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;
    ~RedisConnection();

    // Runs one command given as its words (each sent as is, binary-safe) and returns the reply.
    // Throws quorvane::Error with the server's error text for an error reply, or
    // RedisConnectionLost with the client's error when the connection fails or times out (the
    // connection is then unusable).
    RedisReply command(const std::vector<std::string>& argv);

    // Several commands sent together and answered in one round trip, each applied on its own,
    // in order. Returns their replies in order; throws the first server error after every reply
    // has been read, or RedisConnectionLost as `command` does.
    std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);

    // Runs the commands as one MULTI/EXEC transaction: every reader sees all of their effects
    // or none. Returns the replies in order. Throws quorvane::Error with the server's text
    // when a command is refused (nothing is applied; the transaction is discarded) or fails
    // inside EXEC, or with the client's error as `command` does.
    std::vector<RedisReply> transaction(const std::vector<std::vector<std::string>>& commands);
    // Several transactions, each as `transaction` runs it, sent together and answered in one
    // round trip; each is applied or not on its own. Returns their replies in order; throws the
    // first error after every reply has been read, or RedisConnectionLost.
    std::vector<std::vector<RedisReply>> transactions(
        const std::vector<std::vector<std::vector<std::string>>>& blocks);

    // False when the connection has failed, or when the server has closed it or sent anything
    // unasked meanwhile (which a connection at rest never gets): such a connection is not to be
    // used again. Does not wait.
    bool at_rest() const;

    // Connects to the server of `settings`, authenticates and selects the database when they
    // ask for it. Throws quorvane::Error with the client's or server's error.
    static RedisConnection open(const RedisSettings& settings);

private:
    explicit RedisConnection(redisContext* context) : context_(context) {}
    friend class RedisSubscription;

    redisContext* context_ = nullptr;
};

// A message that arrived on a subscribed channel.
struct PubSubMessage {
    std::string channel;
    std::string payload;
};

// A connection in publish/subscribe mode, subscribed to one channel. The owner reads its
// messages in order of arrival and ends the subscription by destroying it. Movable, not
// copyable; not safe to share between threads.
class RedisSubscription {
public:
    RedisSubscription(RedisSubscription&&) noexcept = default;
    RedisSubscription& operator=(RedisSubscription&&) noexcept = default;

    // Waits up to `timeout` for the next message and returns it, or nullopt when none came in
    // time. Throws quorvane::Error when the stream has ended (the server closed the connection
    // or it failed); it does not reconnect.
    std::optional<PubSubMessage> next_message(std::chrono::milliseconds timeout);

    const std::string& channel() const { return channel_; }

private:
    friend class RedisClient;
    RedisSubscription(RedisConnection connection, std::string channel)
        : connection_(std::move(connection)), channel_(std::move(channel)) {}

    RedisConnection connection_;
    std::string channel_;
};

// Keys and channels, each the given prefix followed directly by the rest.
namespace redis_keys {
// A video UUID in a key is folded to lower case (storage::fold_video_uuid), so both forms of
// one video name the same key.
// "{prefix}worker:job:{uuid}"
std::string job_status(std::string_view prefix, std::string_view uuid);
// "{prefix}worker:job:{uuid}:processor:{processor}"
std::string processor_status(std::string_view prefix, std::string_view uuid,
                             std::string_view processor);
// "{prefix}progress:{uuid}"
std::string progress_channel(std::string_view prefix, std::string_view uuid);
}  // namespace redis_keys

// The time text of the status hashes: RFC 3339 in UTC with the offset "+00:00", fractional
// seconds only when they are not zero, as 3, 6 or 9 digits, as few as hold them exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// Seconds a status hash lives after its last write.
inline constexpr std::int64_t kStatusHashTtlSeconds = 86400;

// The client of the Redis server of REDIS_URL. Its own operations (the status hashes, `command`)
// run on connections it keeps open between operations: each thread takes one for the length of
// an operation and gives it back, so a thread that writes again reuses an open connection
// instead of connecting anew, and no connection is ever used by two threads at once. Only a few
// stay open at rest (kMaxKeptConnections); they close with the last copy of the client. A kept
// connection found closed by the server is replaced before use; one that fails during an
// operation is replaced once and what had not been answered on it is sent again on the new one:
// a command that was answered is never sent twice. One instance (and its copies) is safe to
// share between threads; there is no background work. Every key begins with REDIS_KEY_PREFIX.
class RedisClient {
public:
    // A client for the REDIS_URL setting. Opens nothing. Throws quorvane::Error (a failure to
    // connect to Redis, over the cause) when the URL cannot be parsed.
    RedisClient();

    // A client for an explicit URL, with the same rules and error.
    explicit RedisClient(std::string_view url);

    const RedisSettings& settings() const { return settings_; }

    // Opens a new connection for the caller's own commands; the caller owns it. Throws
    // quorvane::Error (no Redis connection, over the cause) when the server cannot be reached,
    // refuses or rejects the password.
    RedisConnection get_conn() const;

    // Runs one command on a kept connection and returns the reply. Throws quorvane::Error:
    // get_conn's error when no connection can be opened, the server's error for an error reply, or the
    // client's error when the connection fails.
    RedisReply command(const std::vector<std::string>& argv) const;

    // The most connections kept open at rest.
    static constexpr std::size_t kMaxKeptConnections = 8;
    // Connections opened so far by this client (and its copies) for its own operations; for
    // tests and benchmarks.
    std::size_t connections_opened() const;

    // Writes the job status hash of the video `uuid` (fields job_id, status,
    // current_processor, progress_current, progress_total, updated_at, in this order; an empty
    // current_processor when none is given) and restarts its 24-hour expiry. Throws
    // quorvane::Error: get_conn's error, or the command's error unchanged.
    void update_worker_job_status(const std::string& uuid, std::int32_t job_id,
                                  const std::string& status,
                                  const std::optional<std::string>& current_processor,
                                  std::int32_t progress_current,
                                  std::int32_t progress_total) const;

    // Writes the status hash of one processor run (fields status, updated_at, current, total,
    // frames_processed (= current), chunks_produced, retry_count, pid, then error when given)
    // and restarts its 24-hour expiry. A write without an error text removes an "error" field
    // left by an earlier failed run. Errors as update_worker_job_status.
    // One processor hash write of update_worker_processor_statuses.
    struct ProcessorStatusWrite {
        std::string processor;
        std::string status;
        std::optional<std::string> error;
        std::int32_t current = 0;
        std::int32_t chunks_produced = 0;
        std::int32_t total = 0;
        std::int32_t retry_count = 0;
        std::int32_t pid = 0;
    };
    // The writes of update_worker_processor_status for several processors of one video on one
    // connection, sent together. Errors as update_worker_job_status, after every write has been
    // tried. No write opens no connection.
    void update_worker_processor_statuses(const std::string& uuid,
                                          const std::vector<ProcessorStatusWrite>& writes) const;

    void update_worker_processor_status(const std::string& uuid, const std::string& processor,
                                        const std::string& status,
                                        const std::optional<std::string>& error,
                                        std::int32_t current, std::int32_t chunks_produced,
                                        std::int32_t total, std::int32_t retry_count,
                                        std::int32_t pid) const;

    // Deletes the job status hash of `uuid` and the processor hashes of every processor kind,
    // one DEL per key in this order, sent together. Missing keys are no error. Throws as above,
    // after every deletion has been tried.
    void delete_worker_job(const std::string& uuid) const;

    // Opens a dedicated connection subscribed to "{prefix}progress:{uuid}" and returns it once
    // the server has confirmed the subscription; the caller owns it. Throws quorvane::Error with
    // the client's error when connecting or subscribing fails.
    RedisSubscription subscribe_progress(const std::string& uuid) const;

private:
    struct Kept;
    // Runs `send` on a kept connection; `send` gets the connection and the number of units
    // already answered on an earlier connection, and sends the rest (see the class comment).
    void on_kept_connection(const std::function<void(RedisConnection&, std::size_t from)>& send) const;
    // Keeps `conn` at rest for the next operation, unless enough are kept already.
    void give_back(RedisConnection conn) const;

    RedisSettings settings_;
    std::shared_ptr<Kept> kept_;
};

// The data member of a progress message; each member optional.
struct ProgressData {
    std::optional<std::string> message;
    std::optional<std::int32_t> current;
    std::optional<std::int32_t> total;
};

// One progress message published by an analysis script on a video's progress channel.
struct ProgressMessage {
    std::string type;
    std::string processor;
    std::string uuid;
    std::int64_t timestamp = 0;
    ProgressData data;
};

// Decodes a progress message payload. Throws quorvane::Error naming the fault (bad JSON, a
// member missing, given twice or of the wrong type, an integer out of range); callers skip
// such messages.
ProgressMessage parse_progress_message(std::string_view payload);

}  // namespace quorvane::core::db
