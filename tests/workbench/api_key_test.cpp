// The `api-key` command against the local PostgreSQL: what each action prints and stores, and
// that validation refuses what the HTTP access layer refuses.
// test-labels: workbench

#include "workbench/api_key.hpp"

#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/api_key/api_key_service.hpp"
#include "core/db/postgres_db.hpp"
#include "support/log_capture.hpp"
#include "support/store_fixture.hpp"
#include "support/what_of.hpp"

namespace db = quorvane::core::db;
namespace commands = quorvane::workbench;
using commands::ApiKeyAction;
using quorvane::core::api_key::ApiKeyType;
using quorvane::testing::what_of;
using namespace std::chrono;

namespace {

// Box-drawing characters take several bytes in UTF-8, so the string constructor that repeats one
// char cannot build a border; appending the whole piece n times can. An n of zero or less gives an
// empty string.
std::string times(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The leading newline leaves a blank line above each box, so text placed before a box ends its own
// line and adds no further break.
const std::string kSmallTop = "\n┌" + times("─", 41) + "┐\n";
const std::string kSmallRule = "├" + times("─", 41) + "┤\n";
const std::string kSmallBottom = "└" + times("─", 41) + "┘\n";
// Built from the three borders above. Non-local objects in one source file are initialised in the
// order of their definitions, so moving this above them would join strings that are not yet
// constructed.
const std::string kThresholds = kSmallTop +
                                "│  Anomaly Detection Thresholds           │\n" + kSmallRule +
                                "│  Requests/minute:     1000              │\n"
                                "│  Requests/hour:      10000              │\n"
                                "│  Error rate:          50.0%            │\n"
                                "│  Unique IPs/hour:        5              │\n"
                                "│  Lockout threshold:      3              │\n" +
                                kSmallBottom;

// The two streams stay apart because the tests tell a result, such as a refused key on out, from a
// failure of the operation, which goes to err.
struct Printed {
    std::string out;
    std::string err;
};

// The command opens its own store on the fixture's schema, while row_of, sql and scalar work on
// the same tables from the test's side. A test can therefore compare what was printed with what
// was stored, or alter a row between two commands.
class ApiKeyCommand : public quorvane::testing::StoreFixture {
protected:
    // The lambda captures this, so the opener must not outlive the fixture object. Each call opens
    // another PostgresDb on the schema that store_ uses.
    commands::StoreOpener opener() const {
        return [this] { return db::PostgresDb::open(schema_->url(), schema_->name()); };
    }

    // The input text stands in for standard input and matters only when the key is "-". Exceptions
    // from the command are not caught here; tests that expect one wrap the call in what_of, and
    // the text printed up to then is lost.
    Printed run(commands::ApiKeyArgs args, const std::string& input = "") const {
        std::ostringstream out, err;
        std::istringstream in(input);
        commands::api_key_command(args, out, err, in, opener());
        return {out.str(), err.str()};
    }

    // Only the action and key are set; the other fields keep their defaults, and a caller can
    // still change them, as the rotation test does with key_type.
    static commands::ApiKeyArgs with_key(ApiKeyAction action, const std::string& key) {
        commands::ApiKeyArgs a;
        a.action = action;
        a.key = key;
        return a;
    }

    // Creates a key through the command and returns the key text it printed.
    std::string create(const std::optional<std::string>& name = std::nullopt,
                       ApiKeyType type = ApiKeyType::user,
                       std::optional<std::int64_t> ttl = std::nullopt) const {
        commands::ApiKeyArgs a;
        a.action = ApiKeyAction::Create;
        a.name = name;
        a.key_type = type;
        a.ttl = ttl;
        const Printed p = run(a);
        std::smatch m;
        // The pattern needs the line break on both sides, so it captures the whole key up to the
        // end of its line. The match points into p.out, which has to stay alive until the group is
        // copied out.
        if (!std::regex_search(p.out, m, std::regex("\nAPI Key:  (\\S+)\n"))) {
            // An exception is used because the ASSERT macros return without a value and so do not
            // compile in a function that returns a string. Including both streams shows why the
            // create failed.
            throw std::runtime_error("create printed no key: " + p.out + p.err);
        }
        return m[1];
    }

    // The table holds a digest and not the key, so the key is hashed again to find its row. Tests
    // also call this after a revocation, so the lookup has to return rows of any status.
    db::ApiKeyRecord row_of(const std::string& key) const {
        auto row = store_->get_api_key_by_hash(quorvane::core::api_key::hash_key(key));
        if (!row) throw std::runtime_error("no row for the key");
        return *row;
    }
};


// Key, id and expiry differ on each run, so the expected text is put together from the printed key
// and the row found through it. Comparing the full output also catches an extra or missing line.
TEST_F(ApiKeyCommand, CreatePrintsTheKeyOnceAndStoresOnlyItsDigest) {
    commands::ApiKeyArgs a;
    a.action = ApiKeyAction::Create;
    a.name = "ci-key";
    const Printed p = run(a);
    EXPECT_EQ(p.err, "");
    std::smatch m;
    // A fatal assertion is needed here: without a match the key would be empty and the row lookup
    // after it would throw a less helpful error.
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("\nAPI Key:  (\\S+)\n"))) << p.out;
    const std::string key = m[1];
    const db::ApiKeyRecord row = row_of(key);

    EXPECT_EQ(p.out, "\n✅ API Key created successfully!\n"
                     "\n┌" + times("─", 77) + "┐\n"
                     "│  ⚠️  IMPORTANT: Save this key now - it will not be shown again!           │\n"
                     "└" + times("─", 77) + "┘\n"
                     "\nKey ID:   " + row.key_id + "\n"
                     "API Key:  " + key + "\n"
                     "Expires:  " + db::utc_text(*row.expires_at) + "\n");
    // Ties the stored id to the printed key: the id must be the one that can be worked out from
    // the key text alone, which is how a full key can later name its row.
    EXPECT_EQ(row.key_id, quorvane::core::api_key::ApiKeyService::extract_key_id(key));
    EXPECT_EQ(row.name, "ci-key");
    EXPECT_EQ(row.key_type, "user");
    EXPECT_EQ(row.key_prefix, "quser_");
    EXPECT_EQ(row.permissions, nlohmann::json({"read", "write"}));
    EXPECT_EQ(row.status, "active");
    // The command reads the clock before the test does, so the two times cannot be equal. Ten
    // minutes absorbs a slow run yet still tells 90 days from any other lifetime in whole days.
    EXPECT_LT(abs(*row.expires_at - (system_clock::now() + days(90))), minutes(10));
    // Searches for the full key in both columns where it could be stored by mistake, in place of
    // the digest or of the shortened id.
    EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE key_hash = '" + key + "' OR key_id = '" +
                     key + "'"),
              "0")
        << "the key itself is never stored";
}

TEST_F(ApiKeyCommand, CreateTakesTypeLifetimeAndWarning) {
    struct Case {
        std::optional<std::string> name;
        ApiKeyType type;
        std::optional<std::int64_t> ttl;
        std::string stored_name, stored_type, prefix;
        days lifetime;
        std::string warning;  // the line after the expiry, empty for none
    };
    // The first three rows give no ttl, so the lifetime follows from the type: 90, 365 and 1 days.
    // The last two give it in days, and there 7 brings a warning while 30 does not.
    const Case cases[] = {
        {std::nullopt, ApiKeyType::user, std::nullopt, "unnamed-key", "user", "quser_", days(90), ""},
        {"sys", ApiKeyType::system, std::nullopt, "sys", "system", "qsys_", days(365), ""},
        {"em", ApiKeyType::emergency, std::nullopt, "em", "emergency", "qemg_", days(1),
         "\n⚠️  警告：緊急 Key 將在 24 小時後自動過期，請及時更新\n"},
        {"short", ApiKeyType::service, 7, "short", "service", "qsvc_", days(7),
         "\n⚠️  警告：Key 有效期僅 7 天，建議使用更長的有效期\n"},
        {"month", ApiKeyType::integration, 30, "month", "integration", "qint_", days(30), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_name);
        commands::ApiKeyArgs a;
        a.action = ApiKeyAction::Create;
        a.name = c.name;
        a.key_type = c.type;
        a.ttl = c.ttl;
        const Printed p = run(a);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(p.out, m, std::regex("\nAPI Key:  (\\S+)\n"))) << p.out;
        const db::ApiKeyRecord row = row_of(m[1]);
        EXPECT_EQ(row.name, c.stored_name);
        EXPECT_EQ(row.key_type, c.stored_type);
        EXPECT_EQ(row.key_prefix, c.prefix);
        // Starting rfind at position 0 lets it match only at the very beginning, so a result of 0
        // means that the key starts with the prefix.
        EXPECT_EQ(std::string(m[1]).rfind(c.prefix, 0), 0u);
        EXPECT_LT(abs(*row.expires_at - (system_clock::now() + c.lifetime)), minutes(10));
        const std::string expiry_line = "Expires:  " + db::utc_text(*row.expires_at) + "\n";
        // With an empty warning the expiry line itself has to end the output, so this also fails
        // when a warning is printed for a case that expects none.
        EXPECT_TRUE(p.out.ends_with(expiry_line + c.warning)) << p.out;
    }
}

// Two separate failures are forced, first in making the key and then in storing its row. Each has
// its own message, and in both cases out must stay empty.
TEST_F(ApiKeyCommand, CreateWhoseKeyOrRowFailsPrintsTheFailureAndNoKey) {
    commands::ApiKeyArgs a;
    a.action = ApiKeyAction::Create;
    a.ttl = std::int64_t{4'000'000};  // past the year 9999
    Printed p = run(a);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("\n❌ Failed to create API key: Key lifetime of 4000000 days"))
        << p.err;
    // This count has to come before the table is dropped below, since the query needs the table to
    // exist.
    EXPECT_EQ(scalar("SELECT count(*) FROM api_keys"), "0");

    sql("DROP TABLE api_keys");
    // Without this reset the excessive lifetime would fail again first, and the run would never
    // get as far as storing a row.
    a.ttl = std::nullopt;
    p = run(a);
    EXPECT_EQ(p.out, "") << "a key that has no row can never be used, so it is not shown";
    EXPECT_TRUE(p.err.starts_with("\n❌ Failed to store API key: ")) << p.err;
    EXPECT_TRUE(p.err.ends_with("\n")) << p.err;
}

// The printed usage includes the use being made: a fresh key shows 1, and the stored count must
// agree with it.
TEST_F(ApiKeyCommand, ValidateCountsAnAcceptedUse) {
    const std::string key = create("ci-key");
    const db::ApiKeyRecord row = row_of(key);
    const std::string valid = "\n✅ API Key is valid\nKey ID:  " + row.key_id +
                              "\nName:    ci-key\nType:    user\n";

    Printed p = run(with_key(ApiKeyAction::Validate, key));
    EXPECT_EQ(p.out, valid + "Usage:   1 times\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(row_of(key).usage_count, 1);

    // Setting the count to 4 directly shows that the next use builds on the stored value: the
    // command prints 5 and the row holds 5.
    sql("UPDATE api_keys SET usage_count = 4");
    p = run(with_key(ApiKeyAction::Validate, key));
    EXPECT_EQ(p.out, valid + "Usage:   5 times\n");
    EXPECT_EQ(row_of(key).usage_count, 5);

    // Marked for rotation, grace period still running: valid, with the reason.
    sql("UPDATE api_keys SET rotation_required = true, grace_period_end = now() + interval '1 "
        "hour'");
    // The update above sets no rotation reason, and the expected line reads "unknown" in its
    // place. The use is still counted, taking the total from 5 to 6.
    p = run(with_key(ApiKeyAction::Validate, key));
    EXPECT_EQ(p.out, valid + "Usage:   6 times\n⚠️  Rotation required: unknown\n");
}

TEST_F(ApiKeyCommand, ValidateRefusesWhatTheAccessLayerRefusesAndCountsNothing) {
    struct Case {
        std::string what;
        std::string update;  // SQL applied to the key's row
        std::string printed;
    };
    // The last two cases leave the status at active; there the refusal depends only on a time that
    // lies one second in the past.
    const Case cases[] = {
        {"revoked", "status = 'revoked'", "\n❌ API Key is revoked\n"},
        {"suspended", "status = 'suspended'", "\n❌ API Key is suspended\n"},
        {"expired", "expires_at = now() - interval '1 second'", "\n❌ API Key is expired\n"},
        {"grace ended",
         "rotation_required = true, grace_period_end = now() - interval '1 second'",
         "\n❌ API Key rotation grace period has ended\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = create(c.what);
        const std::string id = row_of(key).key_id;
        // Limiting the update to one key id keeps the rows of earlier cases as they were, so each
        // key is refused for its own reason only.
        sql("UPDATE api_keys SET " + c.update + " WHERE key_id = '" + id + "'");
        const Printed p = run(with_key(ApiKeyAction::Validate, key));
        // A refusal is an answer and not an error, so it is expected on out with err empty.
        EXPECT_EQ(p.out, c.printed);
        EXPECT_EQ(p.err, "");
        // A refused key must leave both traces of use alone, the counter and the time of last use.
        EXPECT_EQ(row_of(key).usage_count, 0);
        EXPECT_FALSE(row_of(key).last_used_at.has_value());
    }
    const Printed unknown = run(with_key(ApiKeyAction::Validate, "quser_nothing"));
    EXPECT_EQ(unknown.out, "\n❌ API Key is invalid or not found\n");
}

// A lookup that fails must not look like a key that is unknown: the message goes to err, and
// nothing on out says that the key is invalid.
TEST_F(ApiKeyCommand, ValidateLookupFailureIsPrinted) {
    sql("DROP TABLE api_keys");
    const Printed p = run(with_key(ApiKeyAction::Validate, "quser_x"));
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("\n❌ Validation error: ")) << p.err;
}

TEST_F(ApiKeyCommand, RevokeByKeyOrKeyIdHitsOneRow) {
    const std::string first = create("first");
    const std::string second = create("second");
    const std::string untouched = create("untouched");
    const std::string second_id = row_of(second).key_id;

    // The first key is given in full and the second by its id. Both print the id, so the full key
    // is not echoed back.
    Printed p = run(with_key(ApiKeyAction::Revoke, first));
    EXPECT_EQ(p.out, "\n🔴 API Key " + row_of(first).key_id + " revoked successfully\n");
    p = run(with_key(ApiKeyAction::Revoke, second_id));
    EXPECT_EQ(p.out, "\n🔴 API Key " + second_id + " revoked successfully\n");
    EXPECT_EQ(p.err, "");

    EXPECT_EQ(row_of(first).status, "revoked");
    EXPECT_EQ(row_of(second).status, "revoked");
    EXPECT_EQ(row_of(untouched).status, "active");
    EXPECT_EQ(run(with_key(ApiKeyAction::Validate, first)).out, "\n❌ API Key is revoked\n");
    // The second key was revoked by id alone, yet its full key is refused as well, because both
    // forms lead to the same row.
    EXPECT_EQ(run(with_key(ApiKeyAction::Validate, second)).out, "\n❌ API Key is revoked\n");
}

TEST_F(ApiKeyCommand, RevokeOrRotateOfAnUnknownIdSaysSo) {
    create("present");
    for (ApiKeyAction action : {ApiKeyAction::Revoke, ApiKeyAction::Rotate}) {
        // The text has the form of a full key, and the message names only its id part:
        // quser_0000_1234_abcd is reported as quser_0000.
        const Printed p = run(with_key(action, "quser_0000_1234_abcd"));
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "\n❌ No API key with id quser_0000 found\n");
    }
    // The unrelated key must remain active and unmarked after both actions, so an update that
    // ignored the id would be noticed here.
    EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE status = 'active' AND NOT "
                     "rotation_required"),
              "1");
}

TEST_F(ApiKeyCommand, RotateTakesTheGracePeriodOfTheStoredType) {
    const std::string system_key = create("sys", ApiKeyType::system);
    const std::string emergency_key = create("emg", ApiKeyType::emergency);
    struct Case {
        std::string key;
        hours grace;
    };
    for (const Case& c : {Case{system_key, hours(72)}, Case{emergency_key, hours(0)}}) {
        // --key-type says user (24 h); the stored type wins.
        commands::ApiKeyArgs a = with_key(ApiKeyAction::Rotate, c.key);
        a.key_type = ApiKeyType::user;
        const Printed p = run(a);
        const db::ApiKeyRecord row = row_of(c.key);
        ASSERT_TRUE(row.rotation_required);
        EXPECT_EQ(row.rotation_reason, "manual rotation requested");
        // Rotation only marks the row and sets a deadline; it does not change the status.
        EXPECT_EQ(row.status, "active");
        ASSERT_TRUE(row.grace_period_end.has_value());
        // With a grace of zero hours an end time is still stored, close to the present moment, and
        // not left null.
        EXPECT_LT(abs(*row.grace_period_end - (system_clock::now() + c.grace)), minutes(10));
        EXPECT_EQ(p.out, "\n🔄 Rotation requested for key: " + row.key_id +
                             "\nGrace period ends: " + db::utc_text(*row.grace_period_end) + "\n");
        EXPECT_EQ(p.err, "");
    }
}

TEST_F(ApiKeyCommand, KeyIsRequiredAfterTheStoreIsOpened) {
    // Deducing std::pair from its arguments turns each literal into a const char*, so entries with
    // messages of different lengths share one type and can form a single list.
    for (auto [action, message] : {std::pair{ApiKeyAction::Validate, "--key required for validate"},
                                   std::pair{ApiKeyAction::Revoke, "--key required for revoke"},
                                   std::pair{ApiKeyAction::Rotate, "--key required for rotate"}}) {
        commands::ApiKeyArgs a;
        a.action = action;
        EXPECT_EQ(what_of([&] { run(a); }), message);
        std::ostringstream out, err;
        std::istringstream in;
        // The key is still missing here, but the opener fails first. Seeing "store down" and not
        // the message about --key proves the order of the two checks for each action.
        EXPECT_EQ(what_of([&] {
                      commands::api_key_command(
                          a, out, err, in, []() -> std::shared_ptr<db::PostgresDb> {
                              // The explicit return type on this lambda is required: a body that
                              // only throws would be deduced as void, which does not fit the
                              // opener's type.
                              throw std::runtime_error("store down");
                          });
                  }),
                  "store down");
    }
}

TEST_F(ApiKeyCommand, DashReadsTheKeyFromTheFirstLineOfStandardInput) {
    const std::string key = create("piped");
    // Position 1 is just after the leading newline, so nothing such as a prompt may come before
    // the result.
    EXPECT_EQ(run(with_key(ApiKeyAction::Validate, "-"), key + "\nsecond line\n").out.find(
                  "✅ API Key is valid"),
              1u);
    EXPECT_NE(run(with_key(ApiKeyAction::Validate, "-"), key + "\r\n").out.find("Usage:   2 times"),
              std::string::npos)
        << "a carriage return before the line feed is not part of the key";
    // This input has no line break at all, so the end of the input must also end the key.
    EXPECT_NE(run(with_key(ApiKeyAction::Revoke, "-"), key).out.find("revoked successfully"),
              std::string::npos);
    EXPECT_EQ(row_of(key).status, "revoked");
    // Empty input is an error of its own and is not passed on as an empty key.
    EXPECT_EQ(what_of([&] { run(with_key(ApiKeyAction::Validate, "-"), ""); }),
              "No value for --key on standard input");
}

TEST_F(ApiKeyCommand, ListShowsStatusCutNamesAndLastUse) {
    commands::ApiKeyArgs a;
    a.action = ApiKeyAction::List;
    EXPECT_EQ(run(a).out, "\n📋 API Key List\n  (no API keys found)\n");

    create("used", ApiKeyType::service);
    // The name has 25 characters and is listed as its first 17, followed by spaces up to the
    // column's 20. The name created next has exactly 20 and is shown whole.
    run(with_key(ApiKeyAction::Revoke, create("a-name-of-25-characters!!")));
    create("twenty-chars-exactly");
    // The time is listed to the minute and cut, not rounded: 05:06:59.9 appears as 05:06.
    sql("UPDATE api_keys SET usage_count = 12, last_used_at = '2025-03-04 05:06:59.9+00' "
        "WHERE name = 'used'");
    // Moving two creation times an hour back and an hour ahead fixes the order of the list, newest
    // first, without relying on how quickly the inserts ran.
    sql("UPDATE api_keys SET created_at = now() - interval '1 hour' WHERE name = 'used'");
    sql("UPDATE api_keys SET created_at = now() + interval '1 hour' WHERE name = "
        "'twenty-chars-exactly'");

    const Printed p = run(a);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out,
              "\n📋 API Key List\n"
              "\n┌" + times("─", 76) + "┐\n"
              "│ Status   │ Name                 │ Type         │ Usage    │ Last Used       │\n"
              "├" + times("─", 76) + "┤\n"
              "│ ✓ active │ twenty-chars-exactly │ user         │        0 │ never           │\n"
              "│ revoked  │ a-name-of-25-char    │ user         │        0 │ never           │\n"
              "│ ✓ active │ used                 │ service      │       12 │ 2025-03-04 05:06 │\n"
              "└" + times("─", 76) + "┘\n"
              "\nTotal: 3 key(s)\n");
}

// The counts overlap. The key "two" is past its expiry but its status is still active, and "three"
// is marked for rotation but also active, so three keys give 3 active, 1 expired and 1 awaiting
// rotation.
TEST_F(ApiKeyCommand, StatsShowsCountsAndThresholds) {
    create("one");
    create("two");
    sql("UPDATE api_keys SET expires_at = now() - interval '1 minute' WHERE name = 'two'");
    run(with_key(ApiKeyAction::Rotate, create("three")));
    // Of the two anomalies only the one created now lies inside the 24 hours, hence the expected
    // count of 1.
    sql("INSERT INTO api_key_anomalies (created_at) VALUES (now()), (now() - interval '2 days')");
    commands::ApiKeyArgs a;
    a.action = ApiKeyAction::Stats;
    const Printed p = run(a);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, "\n📊 API Key Statistics\n" + kSmallTop +
                         "│  Total Keys:           3              │\n"
                         "│  Active Keys:          3              │\n"
                         "│  Expired Keys:         1              │\n"
                         "│  Rotation Required:    1              │\n"
                         "│  Anomalies (24h):      1              │\n" +
                         kSmallBottom + kThresholds);
}

// Failing to read the statistics costs only the first box and its heading; the thresholds must be
// printed exactly as in a successful run.
TEST_F(ApiKeyCommand, StatsWithoutTheAnomalyTableStillShowsTheThresholds) {
    create("one");
    sql("DROP TABLE api_key_anomalies");
    commands::ApiKeyArgs a;
    a.action = ApiKeyAction::Stats;
    const Printed p = run(a);
    EXPECT_TRUE(p.err.starts_with("\n⚠️  Failed to get stats: ")) << p.err;
    EXPECT_EQ(p.out, kThresholds);
}

TEST_F(ApiKeyCommand, NoKeyOrKeyIdReachesTheLog) {
    // The capture has to exist before the key is created, or messages logged during creation would
    // be missed.
    quorvane::testing::LogCapture log;
    const std::string key = create("logged?");
    const std::string id = row_of(key).key_id;
    // Revocation runs last so that validation and rotation still act on an active key and pass
    // through their successful paths.
    run(with_key(ApiKeyAction::Validate, key));
    run(with_key(ApiKeyAction::Rotate, key));
    run(with_key(ApiKeyAction::Revoke, id));
    for (const auto& e : log.entries()) {
        // Searching for the part after the type prefix also catches a logged full key, which
        // contains that part too. If an id had no underscore, npos + 1 would wrap to 0 and the
        // whole id would be searched for.
        EXPECT_EQ(e.message.find(id.substr(id.find('_') + 1)), std::string::npos) << e.message;
    }
}

TEST(ParseKeyType, CaseDoesNotMatterAndEverythingElseIsUser) {
    struct Case {
        std::optional<std::string> text;
        ApiKeyType type;
    };
    // Unknown words, empty text and an absent value all give user without an error. The last row
    // shows that spaces are not trimmed: " service" is not taken as service.
    const Case cases[] = {
        {"SERVICE", ApiKeyType::service},
        {"Integration", ApiKeyType::integration},
        {"system", ApiKeyType::system},
        {"EmErGeNcY", ApiKeyType::emergency},
        {"user", ApiKeyType::user},
        {"admin", ApiKeyType::user},
        {"", ApiKeyType::user},
        {std::nullopt, ApiKeyType::user},
        {" service", ApiKeyType::user},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::parse_key_type(c.text), c.type) << c.text.value_or("<absent>");
    }
}

}  // namespace
