// The `n8n` command against the local PostgreSQL and the n8n stand-in.
// test-labels: workbench

#include "workbench/n8n.hpp"

#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/api_key/n8n_client.hpp"
#include "core/db/postgres_db.hpp"
#include "core/text/display.hpp"
#include "support/standin.hpp"
#include "support/store_fixture.hpp"
#include "support/token_standins.hpp"
#include "support/what_of.hpp"

namespace db = quorvane::core::db;
namespace commands = quorvane::workbench;
using commands::N8nAction;
using nlohmann::json;
using quorvane::core::api_key::N8nClient;
using quorvane::testing::ScopedEnv;
using quorvane::testing::what_of;
using namespace std::chrono;

namespace {

std::string times(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

struct Printed {
    std::string out;
    std::string err;
};

class N8nCommand : public quorvane::testing::StoreFixture {
protected:
    // Captures both streams and lets exceptions through, so a test that expects a thrown error
    // wraps the call in what_of. The input text stands for standard input and matters only when an
    // option is "-".
    Printed run(commands::N8nArgs args, const std::string& input = "") const {
        ScopedEnv env("N8N_URL", base());
        std::ostringstream out, err;
        std::istringstream in(input);
        // The opener connects to the schema that store_ uses, so tests can prepare rows for the
        // command and read back what it wrote.
        commands::n8n_command(args, out, err, in, [this] {
            return db::PostgresDb::open(schema_->url(), schema_->name());
        });
        return {out.str(), err.str()};
    }

    commands::N8nArgs args(N8nAction action,
                           std::optional<std::string> label = std::nullopt) const {
        commands::N8nArgs a;
        a.action = action;
        a.api_key = standin_.api_key();
        a.label = std::move(label);
        return a;
    }

    std::string base() const { return standin_.server().url() + "/" + tag_; }
    // Returns requests of all methods, including those made while setting up, so expected counts
    // must include earlier runs in the same test.
    std::vector<json> requests() const {
        return quorvane::testing::requests_matching(standin_.server().log_path(), tag_);
    }

    quorvane::testing::N8nStandin standin_{quorvane::testing::unique_name("caller_key")};
    std::string tag_ = quorvane::testing::unique_name("t");
};

TEST_F(N8nCommand, CreateWithoutExpiryShowsTheKeyOnceAndVerifyShowsNoExpiry) {
    const Printed p = run(args(N8nAction::Create, "ci"));
    EXPECT_EQ(p.err, "");
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Comparing the whole body shows that expiresAt is left out altogether, not sent as null.
    EXPECT_EQ(reqs[0]["json"], json({{"label", "ci"}})) << "no expiry is sent";
    std::smatch m;
    // The key's format is not assumed: the pattern takes the run of non-space characters up to the
    // line end. The ASSERT keeps m[1] from being read without a match.
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("\nAPI Key:   (\\S+)\n"))) << p.out;
    const std::string key = m[1];
    const auto row = store_->get_n8n_api_key_by_label("ci");
    ASSERT_TRUE(row.has_value());

    EXPECT_EQ(p.out, "\n✅ n8n API Key created successfully!\n"
                     "\n┌" + times("─", 77) + "┐\n"
                     "│  ⚠️  IMPORTANT: Save this API key now - it will not be shown again!       │\n"
                     "└" + times("─", 77) + "┘\n"
                     "\nKey ID:    " + row->n8n_key_id + "\n"
                     "Label:     ci\n"
                     "API Key:   " + key + "\n"
                     "\nUsage:\n"
                     "  curl -H 'X-N8N-API-KEY: " + key + "' " + base() + "/api/v1/workflows\n");
    // The row keeps just the tail of the key, so the printed text is the only place where the
    // whole key can be checked.
    EXPECT_EQ(row->api_key_last_eight, key.substr(key.size() - 8));
    EXPECT_FALSE(row->expires_at.has_value());
    EXPECT_FALSE(row->quorvane_api_key_id.has_value());

    // No API key is given, since verify reads the local row alone. With no expiry stored, the
    // expected text has no Expires line at all.
    commands::N8nArgs v;
    v.action = N8nAction::Verify;
    v.label = "ci";
    const Printed verified = run(v);
    EXPECT_EQ(verified.out, "\n📋 n8n API Key: ci\n"
                            "  Key ID:        " + row->n8n_key_id + "\n"
                            "  Last 8:        " + row->api_key_last_eight + "\n"
                            "  Created:       " + db::utc_text(row->created_at) + "\n"
                            "  Last Verified: never\n");
    EXPECT_EQ(requests().size(), 1u) << "verify does not contact n8n";
}

TEST_F(N8nCommand, CreateWithExpirySendsAndStoresIt) {
    auto a = args(N8nAction::Create, "monthly");
    a.expires_in_days = 30;
    run(a);
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto sent = quorvane::core::api_key::parse_rfc3339(
        reqs[0]["json"]["expiresAt"].get<std::string>());
    // The clock is read again after the run, so the two instants differ slightly. Ten minutes
    // absorbs a slow run yet still catches an expiry that is a day out.
    EXPECT_LT(abs(sent - (system_clock::now() + days(30))), minutes(10));
    const auto row = store_->get_n8n_api_key_by_label("monthly");
    ASSERT_TRUE(row.has_value() && row->expires_at.has_value());
    // PostgreSQL timestamps hold microseconds, so finer digits are cut before comparing: .1234567
    // seconds would be stored as .123456.
    EXPECT_EQ(*row->expires_at, floor<microseconds>(sent));

    commands::N8nArgs v;
    v.action = N8nAction::Verify;
    v.label = "monthly";
    EXPECT_NE(run(v).out.find("  Expires:       " + db::utc_text(*row->expires_at) +
                              "\n  Last Verified: never\n"),
              std::string::npos);
}

TEST_F(N8nCommand, CreateOfAKnownLabelAsksNothingOfN8n) {
    // Puts the label in the local table only. The command must stop there, because asking n8n
    // first would create a key that could not be recorded under this label.
    store_->create_n8n_api_key("other-id", "taken", "abcdefgh", std::nullopt, std::nullopt);
    const Printed p = run(args(N8nAction::Create, "taken"));
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "\n❌ API key 'taken' already exists in local database\n");
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM n8n_api_keys"), "1");
}

TEST_F(N8nCommand, CreateFailuresArePrinted) {
    // Refused by n8n: nothing stored.
    auto a = args(N8nAction::Create, "refused");
    a.api_key = "wrong-key";
    Printed p = run(a);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("\n❌ Failed to create n8n API key: ")) << p.err;
    EXPECT_NE(p.err.find("401"), std::string::npos) << p.err;
    EXPECT_EQ(scalar("SELECT count(*) FROM n8n_api_keys"), "0");

    // An expiry no instant can hold: refused before any request.
    a = args(N8nAction::Create, "forever");
    // The shift needs a 64-bit operand, as a 32-bit int cannot be shifted by 40. The result is
    // 1099511627776 days, about 9.5e22 microseconds, far beyond the 9.2e18 a signed 64-bit count
    // can hold.
    a.expires_in_days = std::int64_t{1} << 40;
    EXPECT_NE(what_of([&] { run(a); }).find("--expires-in-days 1099511627776 puts the expiry"),
              std::string::npos);
    // The one request is the refused create above, so the oversized expiry added none.
    EXPECT_TRUE(requests().size() == 1u);
}

TEST_F(N8nCommand, ListShowsWhatN8nHolds) {
    EXPECT_EQ(run(args(N8nAction::List)).out, "\n📋 n8n API Keys\n  (no API keys found)\n");

    // The pointer lets the client outlive the block in which N8N_URL is set, so the client must
    // take the URL during construction.
    std::unique_ptr<N8nClient> client;
    {
        ScopedEnv env("N8N_URL", base());
        client = std::make_unique<N8nClient>(standin_.api_key());
    }
    // Neither key gets a local row, yet both must be listed, which shows that list asks n8n and
    // not the store. This label has 30 characters, of which the table keeps 24, padded to a column
    // of 27.
    const auto a = client->create_api_key({"a-label-of-thirty-characters!!", std::nullopt});
    const auto b = client->create_api_key({"short", std::nullopt});

    const Printed p = run(args(N8nAction::List));
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out,
              "\n📋 n8n API Keys\n"
              "\n┌" + times("─", 76) + "┐\n"
              "│ Label                       │ ID                                      │\n"
              "├" + times("─", 76) + "┤\n"
              "│ a-label-of-thirty-charac    │ " + quorvane::core::text::pad_right(a.id, 39) + " │\n"
              "│ short                       │ " + quorvane::core::text::pad_right(b.id, 39) + " │\n"
              "└" + times("─", 76) + "┘\n"
              "\nTotal: 2 key(s)\n");
}

TEST_F(N8nCommand, DeleteRemovesTheKeyAtN8nAndItsRecord) {
    run(args(N8nAction::Create, "gone"));
    const Printed p = run(args(N8nAction::Delete, "gone"));
    EXPECT_EQ(p.out, "\n🗑️  API key 'gone' deleted successfully\n");
    EXPECT_EQ(p.err, "");
    EXPECT_FALSE(store_->get_n8n_api_key_by_label("gone").has_value());
    // Listing again confirms that the key is gone at n8n as well as in the table.
    EXPECT_EQ(run(args(N8nAction::List)).out, "\n📋 n8n API Keys\n  (no API keys found)\n");
}

TEST_F(N8nCommand, DeleteOfAnUnknownLabelAsksNothingOfN8n) {
    const Printed p = run(args(N8nAction::Delete, "never-made"));
    // The local row is what links a label to its n8n key id, so without one there is nothing to
    // send. This message goes to out, unlike the failures reported on err.
    EXPECT_EQ(p.out, "\n❌ API key 'never-made' not found in local database\n");
    EXPECT_TRUE(requests().empty());
}

TEST_F(N8nCommand, DeleteRefusedByN8nKeepsTheRecord) {
    store_->create_n8n_api_key("not-at-n8n", "stale", "abcdefgh", std::nullopt, std::nullopt);
    const Printed p = run(args(N8nAction::Delete, "stale"));
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("\n❌ Failed to delete n8n API key: ")) << p.err;
    EXPECT_TRUE(store_->get_n8n_api_key_by_label("stale").has_value());
}

TEST_F(N8nCommand, DeleteWhoseRecordCannotBeRemovedSaysSo) {
    run(args(N8nAction::Create, "stuck"));
    // Every DELETE on the table fails, so the removal fails after its lookup worked.
    sql("CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
        "EXCEPTION 'deletes refused'; END $$");
    // The function above must exist first. Raising before the delete aborts the statement, so the
    // row stays in place.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON n8n_api_keys FOR EACH ROW EXECUTE FUNCTION "
        "refuse_delete()");
    const Printed p = run(args(N8nAction::Delete, "stuck"));
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with(
        "\n⚠️  Deleted remotely, but the local record could not be removed: "))
        << p.err;
    EXPECT_NE(p.err.find("deletes refused"), std::string::npos) << p.err;
    // The empty listing proves that the key really was deleted at n8n, as the warning says,
    // although its local row remains.
    EXPECT_EQ(run(args(N8nAction::List)).out, "\n📋 n8n API Keys\n  (no API keys found)\n");
}

TEST_F(N8nCommand, StoreLookupFailuresFailTheCommand) {
    // The store still opens, but each lookup by label now throws. Create must not read that
    // failure as a free label, so it too has to stop before it sends a request.
    sql("DROP TABLE n8n_api_keys");
    commands::N8nArgs v;
    v.action = N8nAction::Verify;
    v.label = "x";
    EXPECT_NE(what_of([&] { run(v); }), "<no error>");
    EXPECT_NE(what_of([&] { run(args(N8nAction::Delete, "x")); }), "<no error>");
    EXPECT_NE(what_of([&] { run(args(N8nAction::Create, "x")); }), "<no error>");
    EXPECT_TRUE(requests().empty());
}

TEST_F(N8nCommand, RequiredOptionsAreCheckedInOrderAfterTheStoreIsOpened) {
    struct Case {
        N8nAction action;
        bool api_key, label;
        std::string error;
    };
    // The key is checked before the label, so create without a key gives the same error whether or
    // not a label is present. Verify needs only the label.
    const Case cases[] = {
        {N8nAction::Create, false, true, "--api-key required for create (existing n8n API key)"},
        {N8nAction::Create, false, false, "--api-key required for create (existing n8n API key)"},
        {N8nAction::Create, true, false, "--label required for create"},
        {N8nAction::List, false, true, "--api-key required for list"},
        {N8nAction::Delete, false, true, "--api-key required for delete"},
        {N8nAction::Delete, true, false, "--label required for delete"},
        {N8nAction::Verify, true, false, "--label required for verify"},
    };
    for (const Case& c : cases) {
        commands::N8nArgs a;
        a.action = c.action;
        if (c.api_key) a.api_key = standin_.api_key();
        if (c.label) a.label = "l";
        EXPECT_EQ(what_of([&] { run(a); }), c.error);
        std::ostringstream out, err;
        std::istringstream in;
        // Repeats the incomplete arguments with an opener that throws. "store down" wins over the
        // option error only if the store is opened before the options are checked.
        EXPECT_EQ(what_of([&] {
                      commands::n8n_command(a, out, err, in,
                                            []() -> std::shared_ptr<db::PostgresDb> {
                                                throw std::runtime_error("store down");
                                            });
                  }),
                  "store down");
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(N8nCommand, DashReadsTheCallersKeyFromStandardInput) {
    auto a = args(N8nAction::Create, "piped");
    a.api_key = "-";
    const Printed p = run(a, standin_.api_key() + "\n");
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(store_->get_n8n_api_key_by_label("piped").has_value());
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The input had a newline after the key, so an exact match shows that it was stripped before
    // the header was sent.
    EXPECT_EQ(reqs[0]["headers"]["x-n8n-api-key"], standin_.api_key());
}

}  // namespace
