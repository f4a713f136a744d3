#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pqxx/connection>
#include <pqxx/transaction>

#include "core/error.hpp"

// The PostgreSQL connection pool and its guards. Include this header (and core/db/sql.hpp for
// parameters and row readers) in the .cpp files that run statements of their own; the store's
// header only forward-declares these types.
namespace quorvane::core::db {

// An error reported by the PostgreSQL client (connecting, executing, decoding). The message is
// the client's own; `sqlstate()` is the five-character SQLSTATE when the server sent one
// ("23505" for a unique violation), else empty.
class DatabaseError : public TypedError<DatabaseError> {
public:
    explicit DatabaseError(std::string message, std::string sqlstate = {});
    const std::string& sqlstate() const noexcept { return sqlstate_; }

private:
    std::string sqlstate_;
};

// Every connection was busy for the whole acquire time-out.
class PoolTimeoutError : public TypedError<PoolTimeoutError, DatabaseError> {
public:
    using TypedError::TypedError;
};

// No connection could be opened or kept (the server refused or dropped it, the URL does not
// parse, authentication failed). The client's message names host, port and user and may echo
// the URL, so it is for logs only, never for an answer.
class ConnectionError : public TypedError<ConnectionError, DatabaseError> {
public:
    using TypedError::TypedError;
};

// `url` with connect_timeout=<seconds> added, unless it sets one already (key=value or URL
// form). A URL libpq cannot parse comes back unchanged, for the connection to report.
std::string with_connect_timeout(const std::string& url, std::chrono::seconds timeout);

// Runs `body` and rethrows any client exception as DatabaseError (an Error passes unchanged).
// The store's operations and callers running their own SQL use it at their boundary.
template <typename Body>
auto translate_db_errors(Body&& body) -> decltype(body());

struct PoolOptions {
    std::string url;                 // libpq connection URL or key=value string
    std::string schema = "public";   // a plain SQL identifier; checked by ConnectionPool::open
    std::uint32_t max_connections = 10;
    std::chrono::seconds acquire_timeout{60};
    // Idle connections are closed after this long unused, and any connection after this age.
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    // A connection idle for longer than this is checked with a cheap round trip before it is
    // lent, and dropped when the check fails (the server may have closed it meanwhile).
    std::chrono::seconds check_idle_after{5};
};

// Reads DB_MAX_CONNECTIONS (default 10) and DB_ACQUIRE_TIMEOUT (seconds, default 60) afresh
// from the environment; a missing or unparsable value gives the default, silently. A maximum
// of 0 is raised to 1, since a pool that can never lend a connection is useless.
PoolOptions pool_options_from_env(std::string url, std::string schema);

class ConnectionPool;
namespace detail {
struct PoolState;
struct Slot;
}  // namespace detail

// A connection lent by the pool (move-only). Destroying the guard gives the connection back,
// unless it is broken (closed by the server, failed mid-statement) or was discarded, in which
// case it is closed and its place freed. The guard may outlive the pool object that lent it.
// Not safe to share between threads: one thread uses one guard at a time.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    pqxx::connection& get() const;
    pqxx::connection& operator*() const { return get(); }
    pqxx::connection* operator->() const { return &get(); }

    // Closes the connection instead of returning it (after an error that may have left it in an
    // unknown state).
    void discard() noexcept;

private:
    friend class ConnectionPool;
    PooledConnection(std::shared_ptr<detail::PoolState> state, std::unique_ptr<detail::Slot> slot);
    void release() noexcept;

    std::shared_ptr<detail::PoolState> state_;
    std::unique_ptr<detail::Slot> slot_;
};

// A bounded pool of PostgreSQL connections, each prepared on opening with
// "SET search_path TO <schema>, public". Connections open on demand up to the maximum; a caller
// that finds none free waits up to the acquire time-out. Opening one is bounded too: unless the
// URL sets its own connect_timeout, it is the acquire time-out, so a peer that drops packets
// cannot hold a caller for minutes. Thread-safe; held by shared_ptr and shared between stores
// (PostgresDb::from_pool).
class ConnectionPool {
public:
    // Opens the pool and its first connection now, so a wrong URL, an unreachable server or a
    // failing search-path step fails here. Throws DatabaseError (the client's message), or Error
    // when the schema is not a plain identifier.
    static std::shared_ptr<ConnectionPool> open(PoolOptions options);

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool();

    // Lends a connection: an idle one (checked first when idle beyond check_idle_after), else a
    // new one while below the maximum, else waits for a return. Throws PoolTimeoutError once the acquire time-out passes, DatabaseError when a new
    // connection cannot be opened or prepared (it is not admitted).
    PooledConnection acquire();

    // A connection of its own, opened and prepared as the pool's are, but neither counted
    // against the maximum nor ever lent: for a session that must live as long as its holder
    // (a session lock). The caller owns and closes it. Throws DatabaseError.
    std::unique_ptr<pqxx::connection> open_dedicated() const;

    // The schema the connections' search path starts with, and a table name qualified with it
    // ("videos" stays "videos" for public, becomes "dev.videos" for dev).
    const std::string& schema() const noexcept;
    std::string table(std::string_view bare) const;

    std::uint32_t max_connections() const noexcept;
    std::chrono::seconds acquire_timeout() const noexcept;
    // Connections currently open (lent or idle), and those idle; for tests and health reports.
    std::uint32_t open_connections() const;
    std::uint32_t idle_connections() const;

private:
    explicit ConnectionPool(std::shared_ptr<detail::PoolState> state);
    std::shared_ptr<detail::PoolState> state_;
};

// One transaction on one pooled connection, held from begin to commit or rollback (RAII).
// Leaving the scope without commit() rolls back. Not safe to share between threads.
class Transaction {
public:
    // Acquires a connection and begins. Throws as ConnectionPool::acquire, or DatabaseError.
    explicit Transaction(ConnectionPool& pool);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    pqxx::work& work();
    pqxx::work& operator*() { return work(); }
    pqxx::work* operator->() { return &work(); }

    // Commits; throws DatabaseError on failure (the transaction is then rolled back). Using the
    // transaction after commit() is an error.
    void commit();

private:
    PooledConnection conn_;
    std::unique_ptr<pqxx::work> work_;
};

// ---- implementation of the template above ----

[[noreturn]] void rethrow_as_database_error();

template <typename Body>
auto translate_db_errors(Body&& body) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const Error&) {
        throw;
    } catch (...) {
        rethrow_as_database_error();
    }
}

}  // namespace quorvane::core::db
