/*
 * Keeps the progress state of video jobs and their processors in Redis as expiring hashes, and
 * listens for progress messages over pub/sub, with hiredis doing the wire work. The URL is parsed
 * once into settings, from which every connection is opened. A status write or deletion is first
 * built as a list of commands, then sent on a connection taken from a mutex-guarded idle list,
 * which goes back there after success or a server error reply. A connection that breaks is
 * dropped, and if it was a reused one the unanswered rest is sent once more. A subscription owns a
 * connection outside that list, and a separate function turns a JSON payload into a typed progress
 * message.
 */
#include "core/db/redis_client.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <poll.h>

#include "core/storage/uuid.hpp"

#include <hiredis/hiredis.h>

#include "core/config.hpp"
#include "core/db/processor_types.hpp"
#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quorvane::core::db {
namespace {

constexpr std::chrono::seconds kConnectTimeout{5};
// Set on the socket, so it bounds each wait for the server rather than a whole pipeline. A wait
// that runs out marks the hiredis context as failed, and the caller sees a lost connection.
constexpr std::chrono::seconds kCommandTimeout{10};

// Every processor kind, in declaration order, so that deleting a job leaves none of its
// processor hashes behind.
constexpr ProcessorType kProcessorKinds[] = {
    ProcessorType::asr,  ProcessorType::cut,          ProcessorType::yolo,
    ProcessorType::ocr,  ProcessorType::face,         ProcessorType::pose,
    ProcessorType::asrx, ProcessorType::visual_chunk, ProcessorType::scene,
    ProcessorType::story};

timeval to_timeval(std::chrono::seconds s) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(s.count());
    return tv;
}

// A '%' not followed by two hex digits stays as it is, as URL parsers do: the default URL
// carries REDIS_PASSWORD unencoded, so a password such as "50%off" must still work.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // hi stays -1 unless two more characters follow the '%', which keeps both index reads in
        // range. In "a%41" the '%' is at 1 and 1 + 2 < 4, so hi = 4 and lo = 1 give 65, the letter
        // A. In "a%4" the test 3 < 3 fails and the '%' is copied as it stands.
        int hi = in[i] == '%' && i + 2 < in.size() ? text::hex_value(in[i + 1]) : -1;
        int lo = hi >= 0 ? text::hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            out += in[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits; the loop's own increment steps over the '%'.
        i += 2;
    }
    return out;
}

// Accepts the text only if all of it is one number that fits Int: "12a" stops early and an
// oversized number reports out of range. After a false result out may still have changed ("12a"
// leaves 12 in it), so callers must not use it then.
template <typename Int>
bool parse_decimal(std::string_view text, Int& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Copies a hiredis reply tree, arrays by recursion, so that the result outlives the freed reply.
// Strings are copied by length because a value may hold zero bytes. Any kind without a case of its
// own becomes nil, an error reply included, so callers must look for errors before they convert.
RedisReply convert(const redisReply* r) {
    RedisReply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::string;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::status;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default:
            out.type = RedisReply::Type::nil;
            break;
    }
    return out;
}

struct ReplyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Takes ownership of a raw reply; throws the server's text for an error reply.
RedisReply take_reply(void* raw) {
    // Owned before anything can throw, so the reply is freed on the error path too. The pointer
    // must not be null: the type is read at once.
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) throw Error(std::string(reply->str, reply->len));
    return convert(reply.get());
}

// Returns a copy of the text, so the message survives the context being freed while the exception
// travels. hiredis fills errstr only when err is set, hence the check of both.
std::string client_error(const redisContext* c) {
    if (c == nullptr) return "Redis connection is closed";
    if (c->err != 0 && c->errstr[0] != '\0') return c->errstr;
    return "Redis connection failed";
}

}  // namespace

// Cuts the URL into views and copies the parts into the settings; a part that is absent keeps the
// default of RedisSettings. With "u:p%40x@h:6380/2" after the scheme, the authority is
// "u:p%40x@h:6380" and the path "/2", which gives user "u", password "p@x", host "h", port 6380
// and database 2.
RedisSettings parse_redis_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || !text::iequals(url.substr(0, sep), "redis")) {
        throw Error("Redis URL must begin with redis://");
    }
    std::string_view rest = url.substr(sep + 3);
    // Looks at everything after the scheme, the password included, so a '?' or '#' in a password
    // has to be written as %3F or %23. A '/' needs %2F for a like reason: the first one ends the
    // authority.
    if (rest.find_first_of("?#") != std::string_view::npos) {
        throw Error("Redis URL must not carry a query or fragment");
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    RedisSettings s;
    // The last '@' separates the credentials, so a password may hold a bare one: "u:a@b@h" gives
    // the password "a@b" and the host "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon splits user from password, so later colons belong to the password.
        // Decoding comes after the split, so an encoded colon (%3A) in the user name does not
        // split it. An empty user or password counts as not given.
        auto colon = userinfo.find(':');
        std::string user = percent_decode(userinfo.substr(0, colon));
        if (!user.empty()) s.user = std::move(user);
        if (colon != std::string_view::npos) {
            std::string password = percent_decode(userinfo.substr(colon + 1));
            if (!password.empty()) s.password = std::move(password);
        }
    }

    std::string_view port_text;
    // Brackets are needed because an IPv6 address holds colons itself. For "[a::b]:7000" the
    // bracket closes at 5, the host is the 4 characters from 1, "a::b", and what follows it is
    // ":7000".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) throw Error("Redis URL has an unclosed IPv6 address");
        s.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw Error("Redis URL has text after its IPv6 address");
            port_text = after.substr(1);
            if (port_text.empty()) throw Error("Redis URL has an empty port");
        }
    } else {
        // Without brackets the first colon starts the port, so a bare IPv6 address does not pass:
        // in "a:b:1" the port text is "b:1", which is no number.
        auto colon = authority.find(':');
        s.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) throw Error("Redis URL has an empty port");
        }
    }
    if (s.host.empty()) throw Error("Redis URL has no host");
    if (!port_text.empty()) {
        int port = 0;
        // The range test needs the parsed value: "-1" and "70000" both parse as int and are
        // refused only here. A number too large for int already fails in parse_decimal.
        if (!parse_decimal(port_text, port) || port < 1 || port > 65535) {
            throw Error("Redis URL has an invalid port");
        }
        s.port = port;
    }

    // No path and a lone "/" both leave the default database.
    if (path.size() > 1) {
        std::string_view db = path.substr(1);
        // The digit test comes first because from_chars takes a leading minus sign for signed
        // types. It also refuses a second path segment such as "1/2", while parse_decimal catches
        // a number that is too large.
        if (!std::all_of(db.begin(), db.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !parse_decimal(db, s.database)) {
            throw Error("Redis URL has an invalid database number");
        }
    }
    return s;
}

// ---- RedisConnection ----

RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

RedisConnection& RedisConnection::operator=(RedisConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed before the other's is taken over. Without the
        // self-assignment test above, a self-move would free the context and then keep the pointer
        // to it.
        if (context_) redisFree(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

RedisConnection::~RedisConnection() {
    // A moved-from connection holds null and has nothing to close.
    if (context_) redisFree(context_);
}

namespace {

// A command's words as hiredis takes them: pointers and lengths, so binary values pass whole.
struct ArgvView {
    // Borrows the characters of argv, which must stay alive and unchanged while the view is in
    // use. hiredis formats the command into its own buffer during the call, so both may go away
    // right after it, as the temporary lists for MULTI and EXEC do.
    explicit ArgvView(const std::vector<std::string>& argv) {
        words.reserve(argv.size());
        lengths.reserve(argv.size());
        for (const auto& a : argv) {
            words.push_back(a.data());
            lengths.push_back(a.size());
        }
    }
    int count() const { return static_cast<int>(words.size()); }
    // Parallel arrays: lengths[i] is the size of words[i].
    std::vector<const char*> words;
    std::vector<std::size_t> lengths;
};

}  // namespace

RedisReply RedisConnection::command(const std::vector<std::string>& argv) {
    // A hiredis context that has failed once cannot be used again, so the call stops here instead
    // of writing to it.
    if (context_ == nullptr || context_->err != 0) throw RedisConnectionLost(client_error(context_));
    if (argv.empty()) throw Error("empty Redis command");
    ArgvView view(argv);
    void* raw = redisCommandArgv(context_, view.count(), view.words.data(), view.lengths.data());
    if (raw == nullptr) throw RedisConnectionLost(client_error(context_));
    return take_reply(raw);
}

namespace {

// Queues one command in the connection's output buffer; nothing is sent yet.
void append_command(redisContext* c, const std::vector<std::string>& argv) {
    ArgvView view(argv);
    if (redisAppendCommandArgv(c, view.count(), view.words.data(), view.lengths.data()) != REDIS_OK) {
        throw RedisConnectionLost(client_error(c));
    }
}

// The next reply; the first call sends what was queued. `answered`: the units whose replies
// were all read before, for the error when the connection fails here.
ReplyPtr next_reply(redisContext* c, std::size_t answered, const std::optional<std::string>& earlier) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
        throw RedisConnectionLost(client_error(c), answered, earlier);
    }
    return ReplyPtr(static_cast<redisReply*>(raw));
}

}  // namespace

std::vector<RedisReply> RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands) {
    if (context_ == nullptr || context_->err != 0) throw RedisConnectionLost(client_error(context_));
    // All commands are checked before the first is queued. A throw halfway through queuing would
    // leave commands in the output buffer of a connection that goes back to the idle list, and the
    // next user would send them and read their replies.
    for (const auto& argv : commands) {
        if (argv.empty()) throw Error("empty Redis command");
    }
    for (const auto& argv : commands) append_command(context_, argv);
    std::optional<std::string> first_error;
    std::vector<RedisReply> out;
    out.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        ReplyPtr reply = next_reply(context_, i, first_error);
        if (reply->type == REDIS_REPLY_ERROR) {
            // An error reply does not end the loop: a reply left unread would be taken for the
            // answer to the next command on this connection. The commands after the failed one
            // have run all the same, and only the first error is reported at the end.
            if (!first_error) first_error.emplace(reply->str, reply->len);
            out.emplace_back();
            continue;
        }
        out.push_back(convert(reply.get()));
    }
    if (first_error) throw Error(*first_error);
    return out;
}

std::vector<RedisReply> RedisConnection::transaction(
    const std::vector<std::vector<std::string>>& commands) {
    // One block in, so the result holds exactly one list of replies.
    return transactions({commands}).at(0);
}

std::vector<std::vector<RedisReply>> RedisConnection::transactions(
    const std::vector<std::vector<std::vector<std::string>>>& blocks) {
    if (context_ == nullptr || context_->err != 0) throw RedisConnectionLost(client_error(context_));
    // Checked for all blocks before anything is queued, for the same reason as in pipeline.
    for (const auto& commands : blocks) {
        for (const auto& argv : commands) {
            if (argv.empty()) throw Error("empty Redis command");
        }
    }
    // Every MULTI, command and EXEC goes out at once and the replies are read after: one round
    // trip instead of one per command.
    for (const auto& commands : blocks) {
        append_command(context_, {"MULTI"});
        for (const auto& argv : commands) append_command(context_, argv);
        append_command(context_, {"EXEC"});
    }
    // Every reply is read, so none is left on the connection. A refused command makes the
    // server discard its transaction (EXEC answers EXECABORT); its own error is the one
    // reported.
    std::optional<std::string> first_error;
    std::vector<std::vector<RedisReply>> out;
    out.reserve(blocks.size());
    for (const auto& commands : blocks) {
        // Only blocks whose EXEC reply has been read count as answered. If the connection breaks
        // inside block 2, counted from 0, the error carries 2, and a resend starts at that block.
        const std::size_t answered = out.size();
        std::optional<std::string> refused;
        // One reply for MULTI and one for each queued command; the EXEC reply is read after the
        // loop. A block of two commands therefore takes 3 reads here and 4 in all.
        for (std::size_t i = 0; i < commands.size() + 1; ++i) {
            ReplyPtr queued = next_reply(context_, answered, first_error);
            if (queued->type == REDIS_REPLY_ERROR && !refused) refused.emplace(queued->str, queued->len);
        }
        ReplyPtr reply = next_reply(context_, answered, first_error);
        std::optional<std::string> error = refused;
        std::vector<RedisReply> replies;
        if (!error && reply->type == REDIS_REPLY_ERROR) error.emplace(reply->str, reply->len);
        // EXEC answers with an array when the transaction ran; a nil reply means that it did not.
        if (!error && reply->type != REDIS_REPLY_ARRAY) error.emplace("Redis transaction was aborted");
        // A command can also fail while EXEC runs. Redis does not roll back, so the other commands
        // of the block keep their effect even though an error is reported. The test of error comes
        // first because only an array reply has elements to walk.
        for (std::size_t i = 0; !error && i < reply->elements; ++i) {
            const redisReply* r = reply->element[i];
            if (r->type == REDIS_REPLY_ERROR) {
                error.emplace(r->str, r->len);
            } else {
                replies.push_back(convert(r));
            }
        }
        if (error && !first_error) first_error = error;
        out.push_back(std::move(replies));
    }
    // Thrown after all blocks were read, so the blocks that follow a failed one have still been
    // carried out.
    if (first_error) throw Error(*first_error);
    return out;
}

bool RedisConnection::at_rest() const {
    if (context_ == nullptr || context_->err != 0 || context_->fd < 0) return false;
    // A connection at rest has nothing to read: readable means the server closed it (end of
    // stream, a reset) or sent something nobody asked for.
    pollfd pfd{context_->fd, POLLIN, 0};
    int ready;
    do {
        // A timeout of 0 makes this a look at the socket without waiting. Only a result of 0
        // counts as at rest; a poll failure gives false, like a readable socket.
        ready = ::poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

RedisConnection RedisConnection::open(const RedisSettings& settings) {
    redisContext* raw =
        redisConnectWithTimeout(settings.host.c_str(), settings.port, to_timeval(kConnectTimeout));
    if (raw == nullptr) throw Error("cannot allocate a Redis connection");
    // Takes ownership at once, so that each throw below closes the context.
    RedisConnection conn(raw);
    if (raw->err != 0) throw Error(client_error(raw));
    if (redisSetTimeout(raw, to_timeval(kCommandTimeout)) != REDIS_OK) {
        throw Error(client_error(raw));
    }
    // AUTH has to come before SELECT, since a server that asks for a password refuses other
    // commands until then. With a user it is the two-argument form, otherwise the password alone;
    // a user without a password sends no AUTH.
    if (settings.password) {
        std::vector<std::string> auth{"AUTH"};
        if (settings.user) auth.push_back(*settings.user);
        auth.push_back(*settings.password);
        conn.command(auth);
    }
    // A new connection starts in database 0, so that one needs no SELECT.
    if (settings.database != 0) conn.command({"SELECT", std::to_string(settings.database)});
    return conn;
}

// ---- RedisSubscription ----

std::optional<PubSubMessage> RedisSubscription::next_message(std::chrono::milliseconds timeout) {
    redisContext* c = connection_.context_;
    if (c == nullptr || c->err != 0) throw Error(client_error(c));
    // Fixed once, so that confirmations and interrupted waits, which go round the loop again, do
    // not lengthen the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        void* raw = nullptr;
        // Replies already buffered are taken before waiting on the socket. One read may bring in
        // several messages, and poll would not report those already read. A timeout of zero thus
        // still returns a buffered message.
        if (redisGetReplyFromReader(c, &raw) != REDIS_OK) throw Error(client_error(c));
        if (raw != nullptr) {
            RedisReply reply = take_reply(raw);
            // Subscription confirmations and other pushes are not messages.
            if (reply.type == RedisReply::Type::array && reply.elements.size() == 3 &&
                reply.elements[0].text == "message") {
                // A message is the array "message", channel, payload. A subscription confirmation
                // has three elements too, so it is the first word that tells them apart.
                return PubSubMessage{std::move(reply.elements[1].text),
                                     std::move(reply.elements[2].text)};
            }
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end, so a deadline already passed
        // becomes one last look at the socket.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd pfd{c->fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(
                                        left.count(), std::numeric_limits<int>::max())));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Error("waiting for Redis messages failed");
        }
        if (ready == 0) return std::nullopt;
        if (redisBufferRead(c) != REDIS_OK) throw Error(client_error(c));
    }
}

// ---- keys and time ----

namespace redis_keys {

// Nothing is put between prefix and key, so the prefix must bring its own separator. Each key
// built here folds the uuid through the same function, so writer, deleter and subscriber agree on
// it.
std::string job_status(std::string_view prefix, std::string_view uuid) {
    std::string key(prefix);
    key += "worker:job:";
    key += storage::fold_video_uuid(uuid);
    return key;
}

std::string processor_status(std::string_view prefix, std::string_view uuid,
                             std::string_view processor) {
    // Extends the job's key: with prefix "q:", folded uuid "ab" and processor "asr" the result is
    // "q:worker:job:ab:processor:asr".
    std::string key = job_status(prefix, uuid);
    key += ":processor:";
    key += processor;
    return key;
}

std::string progress_channel(std::string_view prefix, std::string_view uuid) {
    std::string key(prefix);
    key += "progress:";
    key += storage::fold_video_uuid(uuid);
    return key;
}

}  // namespace redis_keys

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    std::int64_t secs = ns_total / 1'000'000'000;
    std::int64_t nanos = ns_total % 1'000'000'000;
    // Integer division rounds toward zero, so a time before 1970 leaves a negative remainder. One
    // millisecond before the epoch gives secs 0 and nanos -1000000, corrected to -1 and 999000000,
    // which prints as 1969-12-31T23:59:59.999+00:00.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // The fraction gets 3, 6 or 9 digits, the fewest that lose nothing, and is left out for a
    // whole second: 120000000 ns prints ".120", 1500000 ns ".001500" and 1500 ns ".000001500".
    if (nanos != 0) {
        char frac[16];
        if (nanos % 1'000'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        }
        out += frac;
    }
    out += "+00:00";
    return out;
}

// ---- RedisClient ----

// The connections at rest, and the count of those opened.
struct RedisClient::Kept {
    // Guards both members below. It is not held while commands run: a connection in use has been
    // taken out of idle, so no other thread can reach it.
    std::mutex mutex;
    std::vector<RedisConnection> idle;
    std::size_t opened = 0;
};

RedisClient::RedisClient() : RedisClient(config::redis_url()) {}

// Only parses the URL; no connection is made, so an unreachable server shows up at the first
// command.
RedisClient::RedisClient(std::string_view url)
    : settings_(with_context("Failed to connect to Redis", [&] { return parse_redis_url(url); })),
      kept_(std::make_shared<Kept>()) {}

// Opens a new connection on each call, without looking at the idle list or raising the opened
// count.
RedisConnection RedisClient::get_conn() const {
    return with_context("Failed to get Redis connection",
                        [&] { return RedisConnection::open(settings_); });
}

std::size_t RedisClient::connections_opened() const {
    std::lock_guard lock(kept_->mutex);
    // A running total that does not fall when connections close. Subscriptions and direct calls of
    // get_conn are not in it.
    return kept_->opened;
}

void RedisClient::on_kept_connection(
    const std::function<void(RedisConnection&, std::size_t from)>& send) const {
    // The index of the first unit that still needs an answer. What a unit is depends on the
    // sender: a transaction for status writes, a single command for deletions.
    std::size_t from = 0;
    std::optional<std::string> earlier_error;
    // At most two passes: replaced is true in the second, so a connection lost there ends the
    // call.
    for (bool replaced = false;; replaced = true) {
        // The newest connection at rest, else a new one. One found closed meanwhile (the server
        // restarted, or dropped idle clients) is closed here and never written to.
        std::optional<RedisConnection> conn;
        std::vector<RedisConnection> stale;
        {
            std::lock_guard lock(kept_->mutex);
            while (!conn && !kept_->idle.empty()) {
                RedisConnection c = std::move(kept_->idle.back());
                kept_->idle.pop_back();
                if (c.at_rest()) {
                    conn.emplace(std::move(c));
                } else {
                    // Moved aside so that closing happens after the lock is released.
                    stale.push_back(std::move(c));
                }
            }
        }
        stale.clear();
        const bool reused = conn.has_value();
        if (!conn) {
            conn.emplace(get_conn());
            std::lock_guard lock(kept_->mutex);
            ++kept_->opened;
        }
        try {
            send(*conn, from);
        } catch (const RedisConnectionLost& e) {
            // The connection is dropped. A kept one may have failed from its rest (a server
            // that went away and came back): what it had not answered goes once more, on a
            // new connection. A new one failing is the server's answer.
            if (!earlier_error) earlier_error = e.earlier_error();
            if (!reused || replaced) throw;
            // Units already answered are not repeated. With three transactions and a break after
            // the first reply, from becomes 1 and the second pass sends the last two.
            from += e.answered();
            continue;
        } catch (const Error&) {
            // A server's error reply: every reply was read, the connection is fine.
            give_back(std::move(*conn));
            // An error the server gave before the break belongs to an earlier unit than any error
            // of the second pass, so it is the one reported.
            if (earlier_error) throw Error(*earlier_error);
            throw;
        }
        give_back(std::move(*conn));
        // The resent rest went through, but a unit answered before the break had failed, and the
        // caller must still hear of it.
        if (earlier_error) throw Error(*earlier_error);
        return;
    }
}

void RedisClient::give_back(RedisConnection conn) const {
    std::lock_guard lock(kept_->mutex);
    if (kept_->idle.size() < kMaxKeptConnections) kept_->idle.push_back(std::move(conn));
    // Otherwise closed as it goes out of scope, with the lock still held: closing never blocks.
}

RedisReply RedisClient::command(const std::vector<std::string>& argv) const {
    std::optional<RedisReply> reply;
    // A single command has no answered part to skip, so the index is not used. reply is set
    // whenever on_kept_connection returns normally, because it does so only after send has
    // completed.
    on_kept_connection([&](RedisConnection& conn, std::size_t) { reply = conn.command(argv); });
    return std::move(*reply);
}

namespace {

// The commands of one job hash write (see update_worker_job_status).
std::vector<std::vector<std::string>> job_status_commands(
    const std::string& uuid, std::int32_t job_id, const std::string& status,
    const std::optional<std::string>& current_processor, std::int32_t progress_current,
    std::int32_t progress_total) {
    const std::string key = redis_keys::job_status(config::redis_key_prefix(), uuid);
    const std::string now = format_rfc3339_utc(std::chrono::system_clock::now());
    // HMSET overwrites the fields it names, so a job with no current processor writes an empty
    // text to replace the earlier name. EXPIRE starts the lifetime anew with each write.
    return {{"HMSET", key,
             "job_id", std::to_string(job_id),
             "status", status,
             "current_processor", current_processor.value_or(""),
             "progress_current", std::to_string(progress_current),
             "progress_total", std::to_string(progress_total),
             "updated_at", now},
            {"EXPIRE", key, std::to_string(kStatusHashTtlSeconds)}};
}

// Sends the transactions from `from` on: those before were answered on an earlier connection.
void send_transactions(RedisConnection& conn,
                       const std::vector<std::vector<std::vector<std::string>>>& blocks,
                       std::size_t from) {
    if (from == 0) {
        conn.transactions(blocks);
        return;
    }
    // The slice is not empty: a connection that breaks while replies are read leaves at least one
    // transaction unanswered.
    conn.transactions({blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end()});
}

}  // namespace

void RedisClient::update_worker_job_status(const std::string& uuid, std::int32_t job_id,
                                           const std::string& status,
                                           const std::optional<std::string>& current_processor,
                                           std::int32_t progress_current,
                                           std::int32_t progress_total) const {
    // One transaction, so that no hash is ever left without its expiry.
    const std::vector<std::vector<std::vector<std::string>>> blocks{
        job_status_commands(uuid, job_id, status, current_processor, progress_current, progress_total)};
    // Sending the block again after a lost reply is harmless: it sets fixed values, and its
    // timestamp was taken before the first attempt.
    on_kept_connection([&](RedisConnection& conn, std::size_t from) { send_transactions(conn, blocks, from); });
}

namespace {

// The commands of one processor hash write (see update_worker_processor_status).
std::vector<std::vector<std::string>> processor_status_commands(
    const std::string& uuid, const RedisClient::ProcessorStatusWrite& w) {
    const std::string key =
        redis_keys::processor_status(config::redis_key_prefix(), uuid, w.processor);
    const std::string now = format_rfc3339_utc(std::chrono::system_clock::now());
    // One value feeds two fields: frames_processed carries the same number as current.
    std::vector<std::string> argv{"HMSET", key,
                                  "status", w.status,
                                  "updated_at", now,
                                  "current", std::to_string(w.current),
                                  "total", std::to_string(w.total),
                                  "frames_processed", std::to_string(w.current),
                                  "chunks_produced", std::to_string(w.chunks_produced),
                                  "retry_count", std::to_string(w.retry_count),
                                  "pid", std::to_string(w.pid)};
    if (w.error) {
        argv.push_back("error");
        argv.push_back(*w.error);
    }
    std::vector<std::vector<std::string>> commands{std::move(argv)};
    // A run that reports no error must not show the error of an earlier failed run. One
    // transaction: no reader sees the old error beside the new status, and no hash is left
    // without its expiry.
    if (!w.error) commands.push_back({"HDEL", key, "error"});
    // Comes last, once HMSET has made sure the key exists; EXPIRE does nothing on a missing key.
    commands.push_back({"EXPIRE", key, std::to_string(kStatusHashTtlSeconds)});
    return commands;
}

}  // namespace

void RedisClient::update_worker_processor_status(const std::string& uuid,
                                                 const std::string& processor,
                                                 const std::string& status,
                                                 const std::optional<std::string>& error,
                                                 std::int32_t current,
                                                 std::int32_t chunks_produced, std::int32_t total,
                                                 std::int32_t retry_count,
                                                 std::int32_t pid) const {
    // The fields are filled by position, with chunks_produced before total. Most are plain
    // integers, so a swapped pair would still compile.
    update_worker_processor_statuses(
        uuid, {{processor, status, error, current, chunks_produced, total, retry_count, pid}});
}

void RedisClient::update_worker_processor_statuses(const std::string& uuid,
                                                   const std::vector<ProcessorStatusWrite>& writes) const {
    // Returns before a connection is taken or opened.
    if (writes.empty()) return;
    std::vector<std::vector<std::vector<std::string>>> blocks;
    blocks.reserve(writes.size());
    // Each processor gets a transaction of its own, so an error in one does not undo or hold back
    // the others; the first error is thrown once all are answered.
    for (const auto& w : writes) blocks.push_back(processor_status_commands(uuid, w));
    on_kept_connection([&](RedisConnection& conn, std::size_t from) { send_transactions(conn, blocks, from); });
}

void RedisClient::delete_worker_job(const std::string& uuid) const {
    const std::string& prefix = config::redis_key_prefix();
    // One DEL for the job and one for each of the ten kinds, eleven in all. DEL of a missing key
    // is no error, so processors that never ran need no check, and a repeated deletion does no
    // harm.
    std::vector<std::vector<std::string>> deletions{{"DEL", redis_keys::job_status(prefix, uuid)}};
    for (ProcessorType kind : kProcessorKinds) {
        deletions.push_back({"DEL", redis_keys::processor_status(prefix, uuid, as_str(kind))});
    }
    on_kept_connection([&](RedisConnection& conn, std::size_t from) {
        // A pipeline, not a transaction: a reader may briefly see processor hashes whose job hash
        // is gone. Here from counts single commands.
        conn.pipeline({deletions.begin() + static_cast<std::ptrdiff_t>(from), deletions.end()});
    });
}

RedisSubscription RedisClient::subscribe_progress(const std::string& uuid) const {
    // A connection of its own, not one from the idle list, because a subscribed connection no
    // longer takes ordinary commands. The returned subscription owns it and closes it at its end.
    RedisConnection conn = RedisConnection::open(settings_);
    std::string channel = redis_keys::progress_channel(config::redis_key_prefix(), uuid);
    // The blocking call returns the server's confirmation of the subscription.
    RedisReply confirm = conn.command({"SUBSCRIBE", channel});
    // Redis does not store published messages, so only those sent after this confirmation can
    // arrive. A caller that must not miss any has to subscribe before the work starts.
    if (confirm.type != RedisReply::Type::array || confirm.elements.empty() ||
        confirm.elements[0].text != "subscribe") {
        throw Error("Redis did not confirm the subscription");
    }
    return RedisSubscription(std::move(conn), std::move(channel));
}

// ---- progress messages ----

namespace {

// Mirrors of the public records with their JSON field tables, kept here so the header stays
// free of the JSON library.
struct ProgressDataRecord {
    // The quoted names in the table below are the JSON keys, so renaming a member leaves the
    // message format as it is, while changing a quoted name does not.
    std::optional<std::string> message;
    std::optional<std::int32_t> current;
    std::optional<std::int32_t> total;
    static auto json_record() {
        namespace j = quorvane::core::json;
        return j::record<ProgressDataRecord>("ProgressData",
                                             j::field("message", &ProgressDataRecord::message),
                                             j::field("current", &ProgressDataRecord::current),
                                             j::field("total", &ProgressDataRecord::total));
    }
};

struct ProgressMessageRecord {
    std::string type;
    std::string processor;
    std::string uuid;
    std::int64_t timestamp = 0;
    ProgressDataRecord data;
    static auto json_record() {
        namespace j = quorvane::core::json;
        return j::record<ProgressMessageRecord>(
            "ProgressMessage", j::field("type", &ProgressMessageRecord::type),
            j::field("processor", &ProgressMessageRecord::processor),
            j::field("uuid", &ProgressMessageRecord::uuid),
            j::field("timestamp", &ProgressMessageRecord::timestamp),
            j::field("data", &ProgressMessageRecord::data));
    }
};

}  // namespace

ProgressMessage parse_progress_message(std::string_view payload) {
    return with_context("invalid progress message", [&] {
        // Checked ahead of JSON parsing because pub/sub payloads are arbitrary bytes; a bad one is
        // reported as an encoding problem instead of a parse error.
        if (!text::is_valid_utf8(payload)) throw Error("payload is not UTF-8 text");
        auto r = json::from_string<ProgressMessageRecord>(payload);
        // The strings are moved out of the local record, which is not used again; the braces fill
        // the public structs by position, so the order here must follow theirs.
        return ProgressMessage{std::move(r.type), std::move(r.processor), std::move(r.uuid),
                               r.timestamp,
                               ProgressData{std::move(r.data.message), r.data.current,
                                            r.data.total}};
    });
}

}  // namespace quorvane::core::db
