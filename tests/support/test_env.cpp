/*
 * Supplies tests with service settings, whole-file reads and writes, and temporary directories and
 * database schemas that last as long as the objects owning them. Directories and schemas draw
 * their names from one helper, so test processes can run side by side. TestSchema keeps no
 * connection open: each operation connects anew and runs in its own transaction.
 */
#include "support/test_env.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include <pqxx/pqxx>

namespace quorvane::testing {
namespace {

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream out;
    out << getpid() << "_" << counter++ << "_" << (rd() % 100000);
    return out.str();
}

}  // namespace

std::optional<std::string> service_env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool services_required() {
    const char* v = std::getenv("QUORVANE_REQUIRE_SERVICES");
    return v && std::string(v) == "1";
}

std::filesystem::path source_dir() { return QUORVANE_SOURCE_DIR; }

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir() {
    auto base = std::filesystem::path(QUORVANE_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(base);
    path_ = base / ("t_" + unique_suffix());
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestSchema::TestSchema() {
    auto url = service_env("DATABASE_URL");
    if (!url) throw std::runtime_error("DATABASE_URL is not set: start tools/services.sh");
    url_ = *url;
    name_ = "t_" + unique_suffix();
    std::ifstream in(source_dir() / "db" / "schema.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    pqxx::connection conn(url_);
    pqxx::work tx(conn);
    tx.exec("CREATE SCHEMA " + tx.quote_name(name_));
    // Unqualified names in the script are created in the new schema because it comes first; public
    // stays reachable behind it. LOCAL ends the setting with the transaction.
    tx.exec("SET LOCAL search_path TO " + tx.quote_name(name_) + ", public");
    tx.exec(sql.str());
    tx.commit();
}

TestSchema::~TestSchema() {
    try {
        pqxx::connection conn(url_);
        pqxx::work tx(conn);
        // CASCADE takes the tables inside along, and IF EXISTS accepts a schema the test has
        // already dropped.
        tx.exec("DROP SCHEMA IF EXISTS " + tx.quote_name(name_) + " CASCADE");
        tx.commit();
    } catch (...) {
        // A schema left behind lives only in the throw-away test cluster.
    }
}

void TestSchema::exec(const std::string& sql) const {
    pqxx::connection conn(url_);
    pqxx::work tx(conn);
    // Needed on every call, since the new connection knows nothing of earlier settings.
    tx.exec("SET LOCAL search_path TO " + tx.quote_name(name_) + ", public");
    tx.exec(sql);
    tx.commit();
}

}  // namespace quorvane::testing
