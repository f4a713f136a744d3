// Connection pool, schema handling and store construction against the local PostgreSQL.
// test-labels: store

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/table_name.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace db = quorvane::core::db;
using quorvane::testing::TestSchema;

namespace {

// Runs one statement on a connection borrowed from the pool and returns the first column of the
// first row as text. A result without rows makes at(0) throw, which fails the calling test. With
// the pool's connections all held elsewhere, the call waits up to the acquire time-out.
std::string scalar(db::ConnectionPool& pool, const std::string& sql) {
    return db::exec(pool, sql).at(0)[0].c_str();
}

// Fields not named here keep their defaults; a test that needs another one, such as
// check_idle_after, sets it on the returned value.
db::PoolOptions options(const std::string& url, const std::string& schema, std::uint32_t max,
                        int timeout_secs) {
    db::PoolOptions o;
    o.url = url;
    o.schema = schema;
    o.max_connections = max;
    o.acquire_timeout = std::chrono::seconds(timeout_secs);
    return o;
}

// Sets an environment variable for one test and restores it afterwards. Tests run before any
// thread of their own starts, so changing the environment is safe here.
class ScopedEnv {
public:
    // The name is kept as a pointer, not copied, so it must outlive this object; string literals
    // do. A null value removes the variable for the duration of the test.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty optional means the variable did not exist, so it is removed again. One that
        // existed with an empty value is set back to empty.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A PostgreSQL cluster of the test's own (initdb in a fresh directory, one loopback port), so
// the test may restart it without disturbing anything else. As root it belongs to the postgres
// user, since PostgreSQL refuses to run as root. Stopped and removed on destruction.
class PrivateCluster {
public:
    // The steps depend on each other: the directory must exist and belong to the right user before
    // initdb writes into it, and pg_ctl needs the data directory that initdb makes. Any step that
    // fails throws, so a constructed object has a running server.
    PrivateCluster() {
        // mkdtemp replaces the X characters in place, hence a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/quorvane-pg-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // Chosen once and kept, so that url() stays the same across restart() and a pool opened
        // earlier can reconnect.
        port_ = quorvane::testing::unused_port();
        // mkdtemp creates the directory with access for its owner alone, so the postgres user
        // could not enter it without the change of owner. For any other user as_owner_ stays empty
        // and the commands run directly.
        if (geteuid() == 0) {
            as_owner_ = "runuser -u postgres -- ";
            run("chown postgres '" + dir_.string() + "'");
        }
        // With trust authentication url() needs no password. --no-sync skips flushing the new
        // files to disk, which does not matter for a cluster that is thrown away.
        run(as_owner_ + bin("initdb") + " -D '" + data() + "' -U quorvane --auth=trust -E UTF8 "
            "--no-sync >'" + dir_.string() + "/initdb.log' 2>&1");
        pg_ctl("start");
    }
    ~PrivateCluster() {
        // An immediate stop skips the orderly shutdown, since the data is deleted next, and -w
        // waits for the server to end before its directory goes. The exit status is ignored
        // because a destructor should not throw.
        std::system((as_owner_ + bin("pg_ctl") + " -D '" + data() +
                     "' -m immediate -w stop >/dev/null 2>&1").c_str());
        std::filesystem::remove_all(dir_);
    }
    // Two copies would both stop the same server and delete the same directory.
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    // Names the "postgres" database, which initdb creates, so no database has to be made first.
    std::string url() const {
        return "postgres://quorvane@127.0.0.1:" + std::to_string(port_) + "/postgres";
    }
    // A fast restart: every backend, and so every pooled connection, is closed by the server.
    void restart() { pg_ctl("-m fast restart"); }

private:
    // The path is that of PostgreSQL 15 in the Debian layout. On a machine without it the first
    // command fails and the constructor throws.
    static std::string bin(const char* name) {
        return std::string("/usr/lib/postgresql/15/bin/") + name;
    }
    // A subdirectory, because initdb wants an empty directory while the logs and the Unix socket
    // live beside the data.
    std::string data() const { return (dir_ / "data").string(); }
    // The command goes through the shell, which the quotes and redirections rely on. A non-zero
    // status becomes an exception that carries the whole command.
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void pg_ctl(const std::string& action) {
        // The action comes last, so it can bring options of its own, as in "-m fast restart". -w
        // with -t 60 waits up to a minute for the server, so callers may connect as soon as this
        // returns. The server options are given on each call, so a restart keeps the same port; -k
        // puts the socket into the private directory.
        run(as_owner_ + bin("pg_ctl") + " -D '" + data() + "' -l '" + dir_.string() +
            "/server.log' -w -t 60 -o '-p " + std::to_string(port_) + " -k " + dir_.string() +
            " -c listen_addresses=127.0.0.1 -c fsync=off' " + action + " >/dev/null");
    }

    std::filesystem::path dir_;
    std::string as_owner_;
    int port_ = 0;
};

// A loopback port that completes the TCP handshake and then never answers: the peer that
// drops packets after connecting. Closing it resets every connection still waiting.
class SilentListener {
public:
    // Nothing calls accept: the kernel completes the handshake for connections in the listen
    // queue, so a client believes it is connected and waits for a reply that does not come.
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The address was zeroed, so its port is 0 and bind lets the kernel choose one.
        // getsockname then writes the chosen port back into addr; the calls run left to right and
        // stop at the first failure.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on the loopback");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    // Resetting fd_ to -1 makes a second call harmless. A test may close early, and the destructor
    // then does not close a descriptor number that has since been given to something else.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

TEST(TableName, QualifiesWithTheSchemaExceptExactlyPublic) {
    struct Case {
        const char* schema;
        const char* expected;
    };
    const Case cases[] = {
        {"public", "videos"},
        {"dev", "dev.videos"},
        {"Public", "Public.videos"},  // the comparison is case-sensitive
        {"PUBLIC", "PUBLIC.videos"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::qualify_table(c.schema, "videos"), c.expected) << "schema " << c.schema;
    }
}

TEST(TableName, AcceptsOnlyPlainIdentifiers) {
    for (const char* ok : {"public", "dev", "_x", "t_1$a", "Public"}) {
        EXPECT_TRUE(db::is_sql_identifier(ok)) << ok;
    }
    // The last entry is a letter, but not an ASCII one. The dot is refused too, so "a.b" cannot
    // pass as a schema and table in one name.
    for (const char* bad : {"", "1abc", "$x", "a b", "a;drop", "a.b", "\"a\"", "a-b", "é"}) {
        EXPECT_FALSE(db::is_sql_identifier(bad)) << bad;
    }
    // PostgreSQL cuts longer identifiers to 63 bytes, so two long names could end up meaning the
    // same schema; 64 is refused and 63 accepted.
    EXPECT_FALSE(db::is_sql_identifier(std::string(64, 'a')));
    EXPECT_TRUE(db::is_sql_identifier(std::string(63, 'a')));
}

TEST(TableName, FillsTheFirstPlacesInOrderAndLeavesALaterLiteral) {
    EXPECT_EQ(db::with_table("SELECT 1 FROM {} WHERE id = $1", "dev.videos"), "SELECT 1 FROM dev.videos WHERE id = $1");
    EXPECT_EQ(db::with_tables("SELECT * FROM {} a JOIN {} b ON true", {"x", "y"}), "SELECT * FROM x a JOIN y b ON true");
    // A name that itself holds "{}" is not filled again, and the JSON literal stays.
    EXPECT_EQ(db::with_tables("UPDATE {} SET m = COALESCE(m, '{}'::jsonb)", {"t{}"}),
              "UPDATE t{} SET m = COALESCE(m, '{}'::jsonb)");
    // More names than places is an error in the calling code, hence std::logic_error. Places left
    // over are allowed, since a '{}' may be a JSON literal, as above.
    EXPECT_THROW(db::with_tables("SELECT 1 FROM {}", {"a", "b"}), std::logic_error);
}

TEST(PoolOptions, ReadsBothSettingsAfreshWithDefaults) {
    struct Case {
        const char* max;
        const char* timeout;
        std::uint32_t expected_max;
        std::int64_t expected_timeout;
    };
    // 4294967296 is 2^32, one more than std::uint32_t holds, and gives the default 10 instead of
    // wrapping to 0. A time-out of "0" is kept as zero, whereas a maximum of "0" is raised to 1.
    const Case cases[] = {
        {nullptr, nullptr, 10, 60}, {"abc", "1.5", 10, 60}, {"-5", "-1", 10, 60},
        {"", "", 10, 60},           {"+20", "+7", 20, 7},   {"3", "0", 3, 0},
        {"4294967296", "x", 10, 60},
        {"0", "5", 1, 5},  // a pool of zero could never lend a connection
    };
    for (const auto& c : cases) {
        // Both variables are restored at the end of each round, so no case sees the values of the
        // one before. This works in one process because the options are read from the environment
        // on each call.
        ScopedEnv max("DB_MAX_CONNECTIONS", c.max);
        ScopedEnv timeout("DB_ACQUIRE_TIMEOUT", c.timeout);
        auto o = db::pool_options_from_env("postgres://x", "public");
        EXPECT_EQ(o.max_connections, c.expected_max) << (c.max ? c.max : "unset");
        EXPECT_EQ(o.acquire_timeout.count(), c.expected_timeout) << (c.timeout ? c.timeout : "unset");
    }
}

TEST(PostgresDbOpen, PublicSchemaSetsSearchPathPublicTwiceAndQualifiesNothing) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    auto store = db::PostgresDb::open(url, "public");
    EXPECT_EQ(store->schema(), "public");
    EXPECT_EQ(store->table("videos"), "videos");
    // The path is the store's schema followed by "public", so for the public schema the name
    // appears twice.
    EXPECT_EQ(scalar(store->pool(), "SHOW search_path"), "public, public");
}

TEST(PostgresDbOpen, OtherSchemaSetsSearchPathOnEveryConnectionAndBareNamesResolveThere) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    auto store = db::PostgresDb::open(url, schema.name());
    EXPECT_EQ(store->table("videos"), schema.name() + ".videos");

    // Hold several connections at once so that more than the first one is checked.
    std::vector<db::PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(store->pool().acquire());
    for (auto& conn : held) {
        // The transaction is declared inside the loop so that it ends before its connection goes
        // back to the pool.
        pqxx::nontransaction tx(conn.get());
        EXPECT_EQ(std::string(tx.exec("SHOW search_path").at(0)[0].c_str()),
                  schema.name() + ", public");
    }
    // Destroying the guards returns the three connections, leaving them free for the store calls
    // below.
    held.clear();

    // A row written into the schema is found by the statements that name the table bare.
    schema.exec("INSERT INTO videos (file_uuid, file_path, file_name, duration) "
                "VALUES ('u-bare', '/v/a.mp4', 'a.mp4', 1.0)");
    auto file = store->get_file_by_uuid("u-bare");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->file_name, "a.mp4");
    // ...and by the qualified statements.
    EXPECT_TRUE(store->get_video_by_uuid("u-bare").has_value());
    // The public table has no such row.
    auto in_public = db::PostgresDb::open(url, "public");
    // Shows that the row was found through the search path of the first store and not in a table
    // both stores share.
    EXPECT_FALSE(in_public->get_file_by_uuid("u-bare").has_value());
}

TEST(PostgresDbOpen, CreatesAMissingSchemaNamespace) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // A schema name of our own that no TestSchema holds; dropped at the end.
    const std::string name = "qv_created_" + std::to_string(::getpid());
    // This store uses the public schema, so it can drop the test's schema without depending on it.
    auto check = db::PostgresDb::open(url, "public");
    // Process ids are reused, so an earlier run that ended early may have left a schema of this
    // name behind.
    db::exec(check->pool(), "DROP SCHEMA IF EXISTS " + name + " CASCADE");
    {
        // The inner scope ends the store before the schema it works in is dropped.
        auto store = db::PostgresDb::open(url, name);
        EXPECT_EQ(scalar(store->pool(), "SELECT count(*) FROM pg_namespace WHERE nspname = '" + name + "'"),
                  "1");
        // A second store on the existing schema succeeds as well.
        EXPECT_NO_THROW(db::PostgresDb::open(url, name));
    }
    db::exec(check->pool(), "DROP SCHEMA IF EXISTS " + name + " CASCADE");
}

TEST(PostgresDbOpen, CapitalisedPublicStillRunsTheSchemaCreation) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    // Unquoted, Public folds to public, so the creation is a no-op that must not fail.
    auto store = db::PostgresDb::open(url, "Public");
    // The comparison with "public" is exact, so the prefix appears with its capital letter.
    // Unquoted in a statement it folds to lower case and reaches the public tables, which
    // list_files below confirms.
    EXPECT_EQ(store->table("videos"), "Public.videos");
    EXPECT_EQ(scalar(store->pool(), "SHOW search_path"), "public, public");
    EXPECT_NO_THROW(store->list_files(1, 0));
}

TEST(PostgresDbOpen, RefusesASchemaThatIsNotAnIdentifier) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    EXPECT_THROW(db::PostgresDb::open(url, "x; DROP TABLE videos"), quorvane::Error);
    // The empty name is refused here, although the settings parser turns an empty DATABASE_SCHEMA
    // into "public" before it gets this far.
    EXPECT_THROW(db::PostgresDb::open(url, ""), quorvane::Error);
}

TEST(PostgresDbOpen, UnreachableServerFailsAtOnceWithTheClientError) {
    // Port 1 on the loopback: nothing listens there.
    try {
        db::PostgresDb::open("postgresql://quorvane@127.0.0.1:1/quorvane?connect_timeout=5",
                             "public");
        FAIL() << "expected a connection error";
    } catch (const db::DatabaseError& e) {
        // The client library's own text has to come through, since it names the host that could
        // not be reached.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
}

TEST(PostgresDbFromPool, RunsNoStatementAndKeepsItsOwnCache) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    auto pool = db::ConnectionPool::open(options(url, schema.name(), 2, 5));
    // Opening the pool may already have made connections, so the count is remembered and compared
    // instead of assuming zero.
    const auto opened = pool->open_connections();
    auto a = db::PostgresDb::from_pool(pool);
    auto b = db::PostgresDb::from_pool(pool);
    EXPECT_EQ(pool->open_connections(), opened);
    EXPECT_EQ(&a->pool(), &b->pool());
    EXPECT_EQ(a->table("videos"), schema.name() + ".videos");

    schema.exec("INSERT INTO videos (file_uuid, file_path, file_name, duration, status) "
                "VALUES ('u1', '/p', 'n', 1.0, 'pending')");
    ASSERT_TRUE(a->get_video_by_uuid("u1").has_value());  // cached in a only
    // This write goes past both stores, so the entry cached in a is not refreshed.
    schema.exec("UPDATE videos SET status = 'failed' WHERE file_uuid = 'u1'");
    // The old status proves that a answers from its cache; b reads the row for the first time and
    // sees the new one. With a cache shared through the pool, b would say pending too.
    EXPECT_EQ(a->get_video_by_uuid("u1")->status, db::VideoStatus::pending);
    EXPECT_EQ(b->get_video_by_uuid("u1")->status, db::VideoStatus::failed);
}

TEST(ConnectionPool, ExhaustionTimesOutWithThePoolError) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    auto pool = db::ConnectionPool::open(options(url, "public", 1, 1));
    {
        // Holds the single connection, so the next acquire can only wait out its one second.
        auto held = pool->acquire();
        try {
            pool->acquire();
            FAIL() << "expected the acquire time-out";
        } catch (const db::PoolTimeoutError& e) {
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        }
        // The waiter must not have opened a connection beyond the maximum of 1.
        EXPECT_EQ(pool->open_connections(), 1u);
    }
    // Once returned, the connection is lent again.
    EXPECT_EQ(scalar(*pool, "SELECT 1"), "1");
}

TEST(ConnectionPool, StoreOperationsReportTheTimeOutAsTheirError) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    // Both variables must be set before open(), which takes the pool's limits from the
    // environment.
    ScopedEnv max("DB_MAX_CONNECTIONS", "1");
    ScopedEnv timeout("DB_ACQUIRE_TIMEOUT", "1");
    auto store = db::PostgresDb::open(url, schema.name());
    EXPECT_EQ(store->pool().max_connections(), 1u);
    // Declared after the store, so it is destroyed first and the connection goes back while the
    // pool still exists.
    auto held = store->pool().acquire();
    // A read and a write are both tried: the time-out must surface as an exception and not as "no
    // such video" or an update that did nothing.
    EXPECT_THROW(store->get_video_by_uuid("nope"), db::PoolTimeoutError);
    EXPECT_THROW(store->update_video_status("nope", db::VideoStatus::failed), db::PoolTimeoutError);
}

TEST(ConnectionPool, WaiterGetsTheConnectionAReturnFrees) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    auto pool = db::ConnectionPool::open(options(url, "public", 1, 60));
    // Held through a pointer so that the test can return the connection at a chosen moment instead
    // of at the end of the scope.
    auto held = std::make_unique<db::PooledConnection>(pool->acquire());
    std::string got;
    std::thread waiter([&] { got = scalar(*pool, "SELECT 'served'"); });
    // Whether the waiter is already waiting or not, it must be served once the guard returns.
    held.reset();
    // The join comes before got is read; without it the two threads would race on the string.
    waiter.join();
    EXPECT_EQ(got, "served");
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(ConnectionPool, BrokenConnectionIsDroppedNotLentAgain) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    auto pool = db::ConnectionPool::open(options(url, "public", 1, 5));
    // The pool under test has a single connection and must not replace it yet, so the kill is sent
    // through a separate pool.
    auto killer = db::ConnectionPool::open(options(url, "public", 1, 5));
    std::string first_pid;
    {
        auto conn = pool->acquire();
        pqxx::nontransaction tx(conn.get());
        // The process id identifies the server side of this one connection; a different id later
        // proves that a new connection was made.
        first_pid = tx.exec("SELECT pg_backend_pid()").at(0)[0].c_str();
    }
    db::exec(*killer, "SELECT pg_terminate_backend(" + first_pid + ")");
    // The idle connection is dead now; the statement on it fails...
    std::string pid_after;
    // Two attempts are enough: the first may fail on the dead connection, and that failure must
    // make the pool discard it, so the second gets a new one. The loop ends as soon as an id
    // arrives.
    for (int attempt = 0; attempt < 2 && pid_after.empty(); ++attempt) {
        try {
            pid_after = scalar(*pool, "SELECT pg_backend_pid()");
        } catch (const db::DatabaseError&) {
            // ...and the broken connection must not come back.
        }
    }
    ASSERT_FALSE(pid_after.empty()) << "the pool kept lending the broken connection";
    EXPECT_NE(pid_after, first_pid);
    // The replacement must be set up like the first connection; without its search path, bare
    // table names could resolve elsewhere.
    EXPECT_EQ(scalar(*pool, "SHOW search_path"), "public, public");
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(ConnectionPool, FirstStatementAfterAServerRestartSucceeds) {
    // Only a server of the test's own is restarted; it is independent of the shared services.
    PrivateCluster cluster;
    auto o = options(cluster.url(), "public", 2, 30);
    // Connections idle for longer than this are checked before they are lent. One second keeps the
    // test short.
    o.check_idle_after = std::chrono::seconds(1);
    auto pool = db::ConnectionPool::open(o);
    EXPECT_EQ(scalar(*pool, "SELECT 1"), "1");
    cluster.restart();
    // 1.5 s of idling is past the 1 s limit, so the next acquire has to check the connection and
    // find it closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // One call without a retry: unlike after a killed backend in the test above, the caller must
    // not see an error here.
    EXPECT_EQ(scalar(*pool, "SELECT 'after restart'"), "after restart")
        << "the pool lent a connection the server had closed";
    EXPECT_EQ(scalar(*pool, "SHOW search_path"), "public, public");
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(ConnectionPool, OpeningAConnectionIsBoundedByTheAcquireTimeOut) {
    SilentListener peer;
    const std::string url =
        "postgres://quorvane@127.0.0.1:" + std::to_string(peer.port()) + "/quorvane";
    // Runs on another thread so that the test can stop waiting by itself if the pool's 2 s limit
    // does not take effect.
    auto opening = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        try {
            db::ConnectionPool::open(options(url, "public", 1, 2));
        } catch (const db::DatabaseError&) {
        }
        return std::chrono::steady_clock::now() - start;
    });
    const bool done = opening.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Must come before opening.get(), which blocks until the attempt ends; the future's destructor
    // would block as well.
    peer.close();  // frees a connection attempt that is still waiting
    EXPECT_TRUE(done) << "opening against a silent peer waited more than 60 s";
    // The bound is far above the configured 2 s, so a slow machine does not fail the test, while
    // an attempt without a limit does.
    EXPECT_LT(opening.get(), std::chrono::seconds(60));
}

TEST(ConnectionPool, ConnectTimeoutIsAddedUnlessTheUrlSetsOne) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // The separator follows the form of the input: '?' for a URL without a query, '&' for one that
    // has a query, and a blank for the key=value form. A time-out that is already there stays as
    // it is, whether shorter (3) or longer (30) than the pool's.
    const Case cases[] = {
        {"postgres://u@h/db", "postgres://u@h/db?connect_timeout=7"},
        {"postgresql://u@h/db?sslmode=disable",
         "postgresql://u@h/db?sslmode=disable&connect_timeout=7"},
        {"postgres://u@h/db?connect_timeout=3", "postgres://u@h/db?connect_timeout=3"},
        {"host=h dbname=db", "host=h dbname=db connect_timeout=7"},
        {"host=h connect_timeout=30", "host=h connect_timeout=30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::with_connect_timeout(c.url, std::chrono::seconds(7)), c.expected) << c.url;
    }
    // Zero would mean "no limit" to libpq.
    EXPECT_EQ(db::with_connect_timeout("host=h", std::chrono::seconds(0)),
              "host=h connect_timeout=1");
}

TEST(Transaction, RollsBackUnlessCommitted) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    auto pool = db::ConnectionPool::open(options(url, schema.name(), 2, 5));
    const std::string insert =
        "INSERT INTO chunk_vectors (chunk_id, uuid, chunk_type) VALUES ($1, 'u', 'sentence')";
    {
        // Leaves the scope without commit(), so the destructor rolls the insert back.
        db::Transaction tx(*pool);
        db::exec(*tx, insert, db::Params().add("dropped"));
    }
    {
        db::Transaction tx(*pool);
        db::exec(*tx, insert, db::Params().add("kept"));
        tx.commit();
        // A transaction can be committed once; the second call must report the misuse.
        EXPECT_THROW(tx.commit(), quorvane::Error);
    }
    EXPECT_EQ(scalar(*pool, "SELECT string_agg(chunk_id, ',') FROM chunk_vectors"), "kept");
    // A failed statement leaves the transaction to roll back; the connection is usable after.
    {
        db::Transaction tx(*pool);
        db::exec(*tx, insert, db::Params().add("lost"));
        // The error aborts the transaction on the server, so the valid insert before it is lost
        // too, and the count below stays at 1.
        EXPECT_THROW(db::exec(*tx, "SELECT no_such_column FROM chunk_vectors"), db::DatabaseError);
    }
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM chunk_vectors"), "1");
}

TEST(Params, ValuesTravelBoundAndReadBackUnchanged) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    auto pool = db::ConnectionPool::open(options(url, "public", 1, 5));
    // Holds characters that are special in SQL literals, in array text, in format strings and in
    // escapes. It would come back changed, or break the statement, if a value were pasted into the
    // SQL.
    const std::string tricky = "it's a \"quote\", a {brace} and a \\ backslash; DROP TABLE x";
    auto r = db::exec(*pool,
                      "SELECT $1::text AS t, $2::int4 AS i, $3::int8 AS l, $4::float8 AS d, "
                      "$5::bool AS b, $6::jsonb AS j, $7::int4[] AS ia, $8::text[] AS ta, "
                      "$9::text AS n, $10::float8 AS inf",
                      db::Params()
                          .add(tricky)
                          .add(std::int32_t{-7})
                          .add(std::int64_t{1} << 40)
                          .add(0.1)
                          .add(true)
                          .add_json(nlohmann::json{{"k", "v"}})
                          .add_array(std::vector<std::int32_t>{1, -2, 3})
                          .add_array(std::vector<std::string>{tricky, "NULL", ""})
                          .add(std::optional<std::string>{})
                          .add(std::numeric_limits<double>::infinity()))
                 .at(0);
    EXPECT_EQ(db::row::text(r, "t"), tricky);
    EXPECT_EQ(db::row::int32(r, "i"), -7);
    EXPECT_EQ(db::row::int64(r, "l"), std::int64_t{1} << 40);
    EXPECT_EQ(db::row::float64(r, "d"), 0.1);
    EXPECT_TRUE(db::row::boolean(r, "b"));
    EXPECT_EQ(db::row::json(r, "j"), (nlohmann::json{{"k", "v"}}));
    EXPECT_EQ(db::row::int32_array(r, "ia"), (std::vector<std::int32_t>{1, -2, 3}));
    // In PostgreSQL's array text an unquoted NULL is a null element, and an empty string needs
    // quotes to exist at all. Both must come back as ordinary strings.
    EXPECT_EQ(db::row::text_array(r, "ta"), (std::vector<std::string>{tricky, "NULL", ""}));
    EXPECT_FALSE(db::row::opt_text(r, "n").has_value());
    // A null needs the optional reader; the plain one throws instead of returning an empty string.
    EXPECT_THROW(db::row::text(r, "n"), db::DatabaseError);
    EXPECT_THROW(db::row::int32(r, "no_such_column"), db::DatabaseError);
    EXPECT_TRUE(std::isinf(db::row::float64(r, "inf")));
    // A NUL byte would cut the text short on its way to the server: refused instead.
    EXPECT_THROW(db::Params().add(std::string("a\0b", 3)), db::DatabaseError);
}

TEST(PreparedStatements, RunOnEveryConnectionAndFollowTheTableTheyName) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    TestSchema schema;
    auto pool = db::ConnectionPool::open(options(url, schema.name(), 2, 5));
    schema.exec("CREATE TABLE prepared_rows (id int PRIMARY KEY, v text)");
    schema.exec("INSERT INTO prepared_rows VALUES (1, 'one'), (2, 'two')");
    const std::string sql = "SELECT v FROM prepared_rows WHERE id = $1";
    // No matching row gives an empty optional, so the lambda can be compared directly with an
    // expected value or with std::nullopt.
    auto value = [&](std::int32_t id) -> std::optional<std::string> {
        auto rows = db::exec_prepared(*pool, sql, db::Params().add(id));
        if (rows.empty()) return std::nullopt;
        return db::row::text(rows[0], "v");
    };
    auto on_both_connections = [&](const std::optional<std::string>& expected) {
        EXPECT_EQ(value(1), expected);
        // With one connection held, the second run has to use another; the pool's maximum of 2
        // allows exactly one more.
        auto held = pool->acquire();  // the next run goes to the other connection
        EXPECT_EQ(value(1), expected);
    };
    EXPECT_EQ(value(1), "one");
    EXPECT_EQ(value(2), "two");
    EXPECT_EQ(value(3), std::nullopt);
    on_both_connections("one");
    // Confirms that on_both_connections really made the pool open its second connection.
    EXPECT_EQ(pool->open_connections(), 2u);

    // Rows are read afresh; a table dropped and made again is found again on both connections.
    schema.exec("UPDATE prepared_rows SET v = 'uno' WHERE id = 1");
    on_both_connections("uno");
    schema.exec("DROP TABLE prepared_rows");
    // The table is missing, so the run must fail; the same statement text has to work again once
    // the table is back, on both connections.
    EXPECT_THROW(value(1), db::DatabaseError);
    schema.exec("CREATE TABLE prepared_rows (id int PRIMARY KEY, v text)");
    schema.exec("INSERT INTO prepared_rows VALUES (1, 'again')");
    on_both_connections("again");

    // A run that fails leaves the statement usable; another text is another statement.
    EXPECT_THROW(db::exec_prepared(*pool, sql, db::Params().add("not a number")), db::DatabaseError);
    EXPECT_EQ(value(1), "again");
    auto other = db::exec_prepared(*pool, "SELECT $1::text || 'x' AS t", db::Params().add("a"));
    EXPECT_EQ(db::row::text(other.at(0), "t"), "ax");
    // Concatenating null gives null in SQL, so an empty result shows that the parameter arrived as
    // null and not as an empty string, which would give "x".
    auto null = db::exec_prepared(*pool, "SELECT $1::text || 'x' AS t", db::Params().add(std::nullopt));
    EXPECT_FALSE(db::row::opt_text(null.at(0), "t").has_value());
}

TEST(RowReaders, TimestampsReadAsUtcInstants) {
    QV_REQUIRE_SERVICE(url, "DATABASE_URL");
    auto pool = db::ConnectionPool::open(options(url, "public", 1, 5));
    using namespace std::chrono;
    const auto expected = sys_days(2024y / 5 / 1) + 10h + 0min + 0s + 500000us;
    // The time zone belongs to the session, so the SET and the SELECT must run on the same
    // connection.
    auto conn = pool->acquire();
    pqxx::nontransaction tx(conn.get());
    // The two zones besides UTC have half-hour offsets. In Kolkata the instant is shown as
    // 15:30:00.5+05:30 and in St. John's, on summer time, as 07:30:00.5-02:30; a reader that
    // ignored the minutes of the offset would be wrong by 30 minutes.
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
        tx.exec(std::string("SET TIME ZONE '") + zone + "'");
        auto r = tx.exec("SELECT '2024-05-01 10:00:00.5+00'::timestamptz AS t, "
                         "'2024-05-01 10:00:00.5'::timestamp AS naive")
                     .at(0);
        EXPECT_EQ(db::row::timestamp(r, "t"), expected) << zone;
        // A timestamp without a zone carries no offset and is read as UTC, whatever the session's
        // zone.
        EXPECT_EQ(db::row::timestamp(r, "naive"), expected) << zone;
    }
}
