/*
 * Lends PostgreSQL connections from a bounded pool and wraps them in transactions.
 * ConnectionPool::acquire takes an idle slot out of the shared state or opens a new one,
 * PooledConnection holds it, and its release hands it back through give_back, which wakes one
 * waiter. The mutex in PoolState guards the idle list and the open count, and network work is done
 * with it unlocked. Each lent connection shares ownership of the state, so it may outlive the
 * ConnectionPool.
 */
#include "core/db/pool.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include <libpq-fe.h>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "core/db/table_name.hpp"

namespace quorvane::core::db {

DatabaseError::DatabaseError(std::string message, std::string sqlstate)
    : TypedError(std::move(message)), sqlstate_(std::move(sqlstate)) {}

// Call it only inside a catch block: the bare throw needs a current exception, and without one the
// program terminates. Errors of the project's own kind pass through unchanged, so nested
// translation does not wrap them twice, and the handler for standard exceptions must stay behind
// the specific ones.
void rethrow_as_database_error() {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const pqxx::sql_error& e) {
        throw DatabaseError(e.what(), e.sqlstate());
    } catch (const pqxx::broken_connection& e) {
        throw ConnectionError(e.what());
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    } catch (...) {
        throw DatabaseError("unknown database client failure");
    }
}

PoolOptions pool_options_from_env(std::string url, std::string schema) {
    PoolOptions options;
    options.url = std::move(url);
    options.schema = std::move(schema);
    auto max = config::parse::seconds(config::read_env("DB_MAX_CONNECTIONS"), 10);
    // A count above the 32-bit range gives 10, since the cast below would wrap 4294967296 to 0. A
    // plain 0 becomes 1, because a pool of none could lend nothing.
    if (max > std::numeric_limits<std::uint32_t>::max()) max = 10;
    options.max_connections = static_cast<std::uint32_t>(max == 0 ? 1 : max);
    auto timeout = config::parse::seconds(config::read_env("DB_ACQUIRE_TIMEOUT"), 60);
    // Beyond this a deadline would overflow the clock; nobody waits that long anyway.
    constexpr std::uint64_t kMaxTimeout = 100ULL * 365 * 24 * 3600;
    options.acquire_timeout = std::chrono::seconds(std::min(timeout, kMaxTimeout));
    return options;
}

std::string with_connect_timeout(const std::string& url, std::chrono::seconds timeout) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
    if (error) PQfreemem(error);
    if (!parsed) return url;
    bool set = false;
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) set = true;
    }
    PQconninfoFree(parsed);
    if (set) return url;
    // 0 would mean "wait forever" to libpq.
    const auto seconds = std::max<std::int64_t>(1, timeout.count());
    const bool uri = url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0;
    if (!uri) return url + (url.empty() ? "" : " ") + "connect_timeout=" + std::to_string(seconds);
    const char sep = url.find('?') == std::string::npos ? '?' : '&';
    return url + sep + "connect_timeout=" + std::to_string(seconds);
}

namespace detail {

using Clock = std::chrono::steady_clock;

// The time in opened is measured against max_lifetime and the one in returned against
// idle_timeout; discard makes give_back close a connection that still looks open.
struct Slot {
    std::unique_ptr<pqxx::connection> conn;
    Clock::time_point opened;
    Clock::time_point returned;
    bool discard = false;
};

// Slots lent out are in no list here, only in the count, so each path that drops a slot must lower
// open or the pool loses that place for good.
struct PoolState {
    PoolOptions options;
    std::mutex mutex;
    std::condition_variable returned;
    std::deque<std::unique_ptr<Slot>> idle;  // most recently returned at the back
    std::uint32_t open = 0;                  // lent + idle + being opened

    // Opens and prepares one connection; the caller has already counted it in `open`.
    std::unique_ptr<Slot> connect() {
        auto slot = std::make_unique<Slot>();
        slot->conn = std::make_unique<pqxx::connection>(
            with_connect_timeout(options.url, options.acquire_timeout));
        // A silently re-established connection would lose its search path; a broken one is
        // dropped by the pool instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        slot->conn->inhibit_reactivation(true);
#pragma GCC diagnostic pop
        spdlog::debug("after_connect: setting search_path to {}", options.schema);
        // A nontransaction lets the settings stay for the session, as no rollback can undo them.
        // The schema enters the SQL as text, which relies on the identifier check in
        // ConnectionPool::open.
        pqxx::nontransaction tx(*slot->conn);
        // Without JIT: the planner's cost estimate of a vector pass over a large video passes
        // every JIT threshold, and compiling it took about half a second per query. One round
        // trip for both settings.
        tx.exec(fmt::format("SET search_path TO {}, public; SET jit = off", options.schema));
        slot->opened = slot->returned = Clock::now();
        return slot;
    }

    bool expired(const Slot& slot, Clock::time_point now) const {
        return now - slot.returned >= options.idle_timeout ||
               now - slot.opened >= options.max_lifetime || !slot.conn->is_open();
    }

    // One cheap round trip; false when the connection no longer answers.
    static bool answers(Slot& slot) noexcept {
        try {
            pqxx::nontransaction tx(*slot.conn);
            tx.exec("SELECT 1");
            return true;
        } catch (...) {
            return false;
        }
    }

    // Either outcome can help a waiter: a kept slot can be lent again, and a dropped one frees a
    // place for a new connection. That is why the notification follows both branches.
    void give_back(std::unique_ptr<Slot> slot) noexcept {
        bool keep = !slot->discard && slot->conn && slot->conn->is_open();
        std::unique_ptr<Slot> dropped;
        {
            std::lock_guard lock(mutex);
            if (keep) {
                slot->returned = Clock::now();
                idle.push_back(std::move(slot));
            } else {
                --open;
                dropped = std::move(slot);
            }
        }
        returned.notify_one();
        // `dropped` closes its connection here, outside the lock.
    }
};

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> state,
                                   std::unique_ptr<detail::Slot> slot)
    : state_(std::move(state)), slot_(std::move(slot)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing on a second call or on a moved-from object, as the slot pointer is then null, so a
// connection is not given back twice.
void PooledConnection::release() noexcept {
    if (state_ && slot_) state_->give_back(std::move(slot_));
    state_.reset();
    slot_.reset();
}

pqxx::connection& PooledConnection::get() const {
    if (!slot_) throw Error("use of a pooled connection that was moved from");
    return *slot_->conn;
}

void PooledConnection::discard() noexcept {
    if (slot_) slot_->discard = true;
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> ConnectionPool::open(PoolOptions options) {
    if (!is_sql_identifier(options.schema)) {
        throw Error("Invalid schema name \"" + options.schema + "\": not a plain SQL identifier");
    }
    if (options.max_connections == 0) options.max_connections = 1;
    auto state = std::make_shared<detail::PoolState>();
    state->options = std::move(options);
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool(state));
    // The first connection opens now so that configuration errors surface at once.
    state->open = 1;
    try {
        auto slot = state->connect();
        state->idle.push_back(std::move(slot));
    } catch (...) {
        state->open = 0;
        rethrow_as_database_error();
    }
    return pool;
}

// The connection has the pool's search path but is not counted in open, so it comes on top of
// max_connections, and the caller alone owns and closes it.
std::unique_ptr<pqxx::connection> ConnectionPool::open_dedicated() const {
    return translate_db_errors([&] { return std::move(state_->connect()->conn); });
}

// Tries an idle connection first, then a new one, then waits. The deadline bounds only the
// waiting: checking an idle connection or opening one can take further time.
PooledConnection ConnectionPool::acquire() {
    auto& s = *state_;
    const auto deadline = detail::Clock::now() + s.options.acquire_timeout;
    std::unique_lock lock(s.mutex);
    while (true) {
        const auto now = detail::Clock::now();
        // Reuse the most recently returned idle connection that is still fit.
        while (!s.idle.empty()) {
            // Out of the list but still counted in open, the slot keeps its place while the lock
            // is off, so other threads cannot exceed the limit during the check.
            auto slot = std::move(s.idle.back());
            s.idle.pop_back();
            bool fit = !s.expired(*slot, now);
            if (fit && now - slot->returned <= s.options.check_idle_after) {
                return PooledConnection(state_, std::move(slot));
            }
            lock.unlock();
            if (fit && detail::PoolState::answers(*slot)) {
                return PooledConnection(state_, std::move(slot));
            }
            slot.reset();  // closes outside the lock
            lock.lock();
            --s.open;
        }
        if (s.open < s.options.max_connections) {
            // Counted before the lock is released, so that two threads cannot both take the last
            // place: with a limit of 10 and open at 9, the second finds 10 and waits.
            ++s.open;
            lock.unlock();
            try {
                return PooledConnection(state_, s.connect());
            } catch (...) {
                {
                    std::lock_guard relock(s.mutex);
                    --s.open;
                }
                s.returned.notify_one();
                rethrow_as_database_error();
            }
        }
        // A wake-up is only a hint, so the loop looks at the state again. Even at the deadline it
        // gives up only if there is still neither an idle slot nor a free place.
        if (s.returned.wait_until(lock, deadline) == std::cv_status::timeout &&
            s.idle.empty() && s.open >= s.options.max_connections) {
            throw PoolTimeoutError(fmt::format(
                "pool timed out while waiting for an open connection ({} connections, {}s)",
                s.options.max_connections, s.options.acquire_timeout.count()));
        }
    }
}

const std::string& ConnectionPool::schema() const noexcept { return state_->options.schema; }

std::string ConnectionPool::table(std::string_view bare) const {
    return qualify_table(state_->options.schema, bare);
}

std::uint32_t ConnectionPool::max_connections() const noexcept {
    return state_->options.max_connections;
}

std::chrono::seconds ConnectionPool::acquire_timeout() const noexcept {
    return state_->options.acquire_timeout;
}

std::uint32_t ConnectionPool::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::uint32_t ConnectionPool::idle_connections() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::uint32_t>(state_->idle.size());
}

// ---- Transaction ----

Transaction::Transaction(ConnectionPool& pool) : conn_(pool.acquire()) {
    // If this throws, the destructor of Transaction does not run, but the member conn_ is already
    // built and its own destructor still returns the connection.
    translate_db_errors([&] { work_ = std::make_unique<pqxx::work>(conn_.get()); });
}

Transaction::~Transaction() {
    if (!work_) return;
    try {
        work_->abort();
    } catch (...) {
        // The connection is in an unknown state: do not lend it again.
        conn_.discard();
    }
    // The transaction object refers to the connection, so it has to go before conn_ gives that
    // connection back.
    work_.reset();
}

pqxx::work& Transaction::work() {
    if (!work_) throw Error("use of a transaction after commit");
    return *work_;
}

void Transaction::commit() {
    if (!work_) throw Error("commit of a transaction that was already committed");
    try {
        work_->commit();
        work_.reset();
    } catch (...) {
        // A failed commit can leave the connection mid-protocol; close it rather than reuse it.
        conn_.discard();
        work_.reset();
        rethrow_as_database_error();
    }
}

}  // namespace quorvane::core::db
