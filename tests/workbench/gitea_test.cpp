// The `gitea` command against the local PostgreSQL and the Gitea stand-in.
// test-labels: workbench

#include "workbench/gitea.hpp"

#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/postgres_db.hpp"
#include "core/text/display.hpp"
#include "support/standin.hpp"
#include "support/store_fixture.hpp"
#include "support/token_standins.hpp"
#include "support/what_of.hpp"

namespace db = quorvane::core::db;
namespace commands = quorvane::workbench;
using commands::GiteaAction;
using nlohmann::json;
using quorvane::core::api_key::GiteaClient;
using quorvane::core::api_key::GiteaScope;
using quorvane::testing::ScopedEnv;
using quorvane::testing::what_of;

namespace {

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "s3cret pass";

// Repeats a whole string rather than a char because the box-drawing "─" takes several bytes in
// UTF-8. A count of zero or less gives an empty string.
std::string times(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The streams are kept apart because the choice of stream is part of what is tested: verify
// reports a missing token on out, while a refused create or delete reports on err.
struct Printed {
    std::string out;
    std::string err;
};

class GiteaCommand : public quorvane::testing::StoreFixture {
protected:
    // An exception thrown by the command passes straight through, so tests that expect one wrap
    // this call in what_of and get no Printed back. The environment setting stays in place until
    // the command has returned.
    Printed run(commands::GiteaArgs args, const std::string& input = "") const {
        ScopedEnv env("GITEA_URL", base());
        std::ostringstream out, err;
        std::istringstream in(input);
        // The command receives an opener, not an open store, so it makes its own connection to the
        // schema that store_ also reads. Rows it writes must therefore be committed before a test
        // can see them.
        commands::gitea_command(args, out, err, in, [this] {
            return db::PostgresDb::open(schema_->url(), schema_->name());
        });
        return {out.str(), err.str()};
    }

    static commands::GiteaArgs args(GiteaAction action,
                                    std::optional<std::string> token_name = std::nullopt) {
        commands::GiteaArgs a;
        a.action = action;
        a.username = kUser;
        a.password = kPassword;
        a.token_name = std::move(token_name);
        return a;
    }

    // The tag becomes a path segment of the server URL, so it appears in the logged path of each
    // request and requests() can select on it.
    std::string base() const { return standin_.server().url() + "/" + tag_; }

    // Makes every DELETE on `table` fail, so a local removal fails after its lookup worked.
    void refuse_deletes(const std::string& table) const {
        // Raising inside a BEFORE DELETE row trigger aborts the whole statement, while SELECT and
        // INSERT keep working. The function has to exist before the trigger that names it.
        sql("CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "RAISE EXCEPTION 'deletes refused'; END $$");
        sql("CREATE TRIGGER refuse BEFORE DELETE ON " + table +
            " FOR EACH ROW EXECUTE FUNCTION refuse_delete()");
    }
    // Reads the log afresh on each call, so the result covers everything sent since the test
    // began, narrowed first by tag and then by HTTP method.
    std::vector<json> requests(const std::string& method) const {
        std::vector<json> out;
        for (auto& r : quorvane::testing::requests_matching(standin_.server().log_path(), tag_)) {
            if (r["method"] == method) out.push_back(r);
        }
        return out;
    }

    // Built with the same two constants that args() sends, so a changed credential here must
    // change there too.
    quorvane::testing::GiteaStandin standin_{kUser, kPassword};
    // GoogleTest builds a new fixture object for each test, so each test gets a tag of its own.
    std::string tag_ = quorvane::testing::unique_name("t");
};

TEST(GiteaScopes, ArePickedExactlyAndInOrder) {
    using S = GiteaScope;
    struct Case {
        // Absent and empty are different inputs: no text selects the two repository defaults,
        // while empty text selects nothing.
        std::optional<std::string> text;
        std::vector<GiteaScope> scopes;
    };
    // Text is split at commas, pieces are trimmed, and unknown ones are dropped without an error.
    // " read:issue , bogus ,write:misc" thus gives two scopes. Matching is case-sensitive, input
    // order is kept, and "read:issue,,read:issue" loses its empty piece but keeps the duplicate.
    const Case cases[] = {
        {std::nullopt, {S::ReadRepository, S::WriteRepository}},
        {" read:issue , bogus ,write:misc", {S::ReadIssue, S::WriteMisc}},
        {"write:admin,read:admin", {S::WriteAdmin, S::ReadAdmin}},
        {"\tread:user\n", {S::ReadUser}},
        {"READ:ISSUE", {}},
        {"bogus,other", {}},
        {"", {}},
        {"read:issue,,read:issue", {S::ReadIssue, S::ReadIssue}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(commands::parse_scopes(c.text), c.scopes) << c.text.value_or("(absent)");
    }
}

TEST_F(GiteaCommand, CreateShowsTheTokenOnceAndRecordsItsTail) {
    const Printed p = run(args(GiteaAction::Create, "ci"));
    EXPECT_EQ(p.err, "");
    std::smatch m;
    // The token is not known beforehand, so it is taken from the output. The newlines in the
    // pattern force the 40 hex digits to fill the rest of their line, and the ASSERT stops the
    // test before an unmatched group is read.
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("\nSHA1:       ([0-9a-f]{40})\n"))) << p.out;
    const std::string sha1 = m[1];
    const auto row = store_->get_gitea_token_by_name(kUser, "ci");
    ASSERT_TRUE(row.has_value());

    // Comparing the whole text also catches additional or reordered lines. Of the 40 digits,
    // substr(32) leaves the last 8.
    EXPECT_EQ(p.out, "\n✅ Gitea Token created successfully!\n"
                     "\n┌" + times("─", 77) + "┐\n"
                     "│  ⚠️  IMPORTANT: Save this token now - it will not be shown again!         │\n"
                     "└" + times("─", 77) + "┘\n"
                     "\nToken ID:   " + std::to_string(row->gitea_token_id) + "\n"
                     "Token Name: ci\n"
                     "SHA1:       " + sha1 + "\n"
                     "Last 8:     " + sha1.substr(32) + "\n"
                     "\nAuthorization Header:\n"
                     "  Authorization: token " + sha1 + "\n");
    EXPECT_EQ(row->token_last_eight, sha1.substr(32));
    EXPECT_EQ(row->scopes, json({"read:repository", "write:repository"}));
    EXPECT_FALSE(row->api_key_id.has_value());
    const auto posts = requests("POST");
    // Must be an ASSERT, since indexing posts[0] in an empty vector would be undefined behaviour.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["json"]["scopes"], json({"read:repository", "write:repository"}));
}

TEST_F(GiteaCommand, CreateSendsAndStoresOnlyTheScopesThatParse) {
    auto a = args(GiteaAction::Create, "picked");
    a.scopes = " read:issue , bogus ,write:misc";
    run(a);
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    // The unknown name between the two valid ones must be missing from both the request and the
    // row, so that the record matches what Gitea was asked for.
    EXPECT_EQ(posts[0]["json"]["scopes"], json({"read:issue", "write:misc"}));
    EXPECT_EQ(store_->get_gitea_token_by_name(kUser, "picked")->scopes,
              json({"read:issue", "write:misc"}));
}

TEST_F(GiteaCommand, CreateRefusedByGiteaStoresNothing) {
    run(args(GiteaAction::Create, "twice"));
    const Printed p = run(args(GiteaAction::Create, "twice"));
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("\n❌ Failed to create Gitea token: ")) << p.err;
    EXPECT_NE(p.err.find("400"), std::string::npos) << p.err;
    EXPECT_EQ(scalar("SELECT count(*) FROM gitea_tokens"), "1");
}

TEST_F(GiteaCommand, CreateNotRecordedStillShowsTheToken) {
    // With the table gone the insert fails only after Gitea has issued the token. The token must
    // still be printed, because this output is the one chance to save it.
    sql("DROP TABLE gitea_tokens");
    const Printed p = run(args(GiteaAction::Create, "unrecorded"));
    EXPECT_TRUE(p.err.starts_with("\n⚠️  Token created but failed to store: ")) << p.err;
    EXPECT_TRUE(p.out.starts_with("\n✅ Gitea Token created successfully!\n")) << p.out;
}

TEST_F(GiteaCommand, ListMarksTheTokensRecordedHere) {
    EXPECT_EQ(run(args(GiteaAction::List)).out,
              "\n📋 Gitea Tokens for user: ann\n  (no tokens found)\n");

    run(args(GiteaAction::Create, "made-here"));
    // Held by pointer so that the client can be built inside the block and used after it. This
    // relies on the client taking GITEA_URL when it is constructed.
    std::unique_ptr<GiteaClient> elsewhere;
    {
        ScopedEnv env("GITEA_URL", base());
        elsewhere = std::make_unique<GiteaClient>();
    }
    // Created through the client and not the command, so no local row exists and the Registered
    // column shows "-". The name has 25 characters, and the table keeps 17 of them, padded to a
    // column of 20.
    const auto outside =
        elsewhere->create_token({kUser, kPassword, "made-elsewhere-by-hand-25", {}});
    const auto here = store_->get_gitea_token_by_name(kUser, "made-here");
    ASSERT_TRUE(here.has_value());

    const Printed p = run(args(GiteaAction::List));
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out,
              "\n📋 Gitea Tokens for user: ann\n"
              "\n┌" + times("─", 76) + "┐\n"
              "│ ID       │ Name                 │ Last 8    │ Registered                  │\n"
              "├" + times("─", 76) + "┤\n"
              "│ " + quorvane::core::text::pad_left(std::to_string(here->gitea_token_id), 8) +
                  " │ made-here            │ " + here->token_last_eight +
                  "  │ ✓                           │\n"
              "│ " + quorvane::core::text::pad_left(std::to_string(outside.id), 8) +
                  " │ made-elsewhere-by    │ " + outside.token_last_eight +
                  "  │ -                           │\n"
              "└" + times("─", 76) + "┘\n"
              "\nTotal: 2 token(s)\n");
}

TEST_F(GiteaCommand, DeleteRemovesTheTokenAndItsRecord) {
    run(args(GiteaAction::Create, "gone"));
    const Printed p = run(args(GiteaAction::Delete, "gone"));
    EXPECT_EQ(p.out, "\n🗑️  Token 'gone' deleted successfully\n");
    EXPECT_EQ(p.err, "");
    EXPECT_FALSE(store_->get_gitea_token_by_name(kUser, "gone").has_value());
    // The deletion at Gitea and the removal of the row are checked separately, since either could
    // happen without the other.
    EXPECT_EQ(requests("DELETE").size(), 1u);
}

TEST_F(GiteaCommand, DeleteOfATokenGiteaDoesNotKnowKeepsTheRecord) {
    store_->create_gitea_token(7, kUser, "stale", "abcdefgh", json::array(), std::nullopt);
    const Printed p = run(args(GiteaAction::Delete, "stale"));
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("\n❌ Failed to delete Gitea token: ")) << p.err;
    EXPECT_NE(p.err.find("404"), std::string::npos) << p.err;
    EXPECT_TRUE(store_->get_gitea_token_by_name(kUser, "stale").has_value());
}

TEST_F(GiteaCommand, DeleteWhoseRecordCannotBeRemovedSaysSo) {
    run(args(GiteaAction::Create, "stuck"));
    // Installed after the create, so the remote deletion succeeds and only the local step fails.
    // The text raised by the trigger must reach the user.
    refuse_deletes("gitea_tokens");
    const Printed p = run(args(GiteaAction::Delete, "stuck"));
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with(
        "\n⚠️  Deleted remotely, but the local record could not be removed: "))
        << p.err;
    EXPECT_NE(p.err.find("deletes refused"), std::string::npos) << p.err;
    EXPECT_TRUE(p.err.ends_with("\n"));
}

TEST_F(GiteaCommand, VerifyShowsTheLocalRecordOnly) {
    run(args(GiteaAction::Create, "ci"));
    const auto row = store_->get_gitea_token_by_name(kUser, "ci");
    ASSERT_TRUE(row.has_value());
    // The create above has already sent a POST, so verify is checked against this baseline and not
    // against zero.
    const auto requests_before = requests("GET").size() + requests("POST").size();

    // Starts without credentials because verify needs only a token name. The row belongs to "ann",
    // so the lookup under the fallback user finds nothing.
    commands::GiteaArgs a;
    a.action = GiteaAction::Verify;
    a.token_name = "ci";
    EXPECT_EQ(run(a).out, "\n❌ Token not found in local database\n")
        << "without --username the user is \"unknown\"";

    a.username = kUser;
    // Shared by both checks below, which differ only in the last line.
    const std::string head = "\n📋 Gitea Token: ci\n"
                             "  User:         ann\n"
                             "  Token ID:     " + std::to_string(row->gitea_token_id) + "\n"
                             "  Last 8:       " + row->token_last_eight + "\n"
                             "  Scopes:       [\"read:repository\",\"write:repository\"]\n"
                             "  Created:      " + db::utc_text(row->created_at) + "\n";
    EXPECT_EQ(run(a).out, head + "  Last Verified: never\n");
    // Half a second is stored as .5 and must print with three digits, as 10.500.
    sql("UPDATE gitea_tokens SET last_verified = '2025-06-07 08:09:10.5+00'");
    EXPECT_EQ(run(a).out, head + "  Last Verified: 2025-06-07 08:09:10.500 UTC\n");
    EXPECT_EQ(requests("GET").size() + requests("POST").size(), requests_before);

    sql("DROP TABLE gitea_tokens");
    // The message comes from the database, so the test only asks that something was thrown;
    // what_of gives "<no error>" otherwise.
    EXPECT_NE(what_of([&] { run(a); }), "<no error>") << "a failed lookup fails the command";
}

TEST_F(GiteaCommand, RequiredOptionsAreCheckedInOrderAfterTheStoreIsOpened) {
    struct Case {
        GiteaAction action;
        bool username, password, token_name;
        std::string error;
    };
    // The flags say which options are supplied, and the error names the first missing one in the
    // order username, password, token name. With all three missing, create complains about the
    // username alone.
    const Case cases[] = {
        {GiteaAction::Create, false, false, false, "--username required for create"},
        {GiteaAction::Create, true, false, false, "--password required for create"},
        {GiteaAction::Create, true, true, false, "--token-name required for create"},
        {GiteaAction::List, false, true, true, "--username required for list"},
        {GiteaAction::List, true, false, true, "--password required for list"},
        {GiteaAction::Delete, true, false, true, "--password required for delete"},
        {GiteaAction::Delete, true, true, false, "--token-name required for delete"},
        {GiteaAction::Verify, true, true, false, "--token-name required for verify"},
    };
    for (const Case& c : cases) {
        commands::GiteaArgs a;
        a.action = c.action;
        if (c.username) a.username = kUser;
        if (c.password) a.password = kPassword;
        if (c.token_name) a.token_name = "t";
        EXPECT_EQ(what_of([&] { run(a); }), c.error);
        std::ostringstream out, err;
        std::istringstream in;
        // Runs the same incomplete arguments with an opener that throws. Getting "store down"
        // instead of the option error proves that the store is opened first. The lambda spells out
        // its return type because a body that only throws would otherwise deduce void.
        EXPECT_EQ(what_of([&] {
                      commands::gitea_command(a, out, err, in,
                                              []() -> std::shared_ptr<db::PostgresDb> {
                                                  throw std::runtime_error("store down");
                                              });
                  }),
                  "store down");
    }
    EXPECT_TRUE(requests("GET").empty() && requests("POST").empty() && requests("DELETE").empty());
}

TEST_F(GiteaCommand, DashReadsThePasswordFromStandardInput) {
    run(args(GiteaAction::Create, "piped"));
    auto a = args(GiteaAction::List);
    a.password = "-";
    // The newline after the password mimics piped input and must not break the login.
    const Printed p = run(a, std::string(kPassword) + "\n");
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.out.find("│ piped "), std::string::npos) << p.out;
    // Empty input is an error and is not taken as an empty password.
    EXPECT_EQ(what_of([&] { run(a, ""); }), "No value for --password on standard input");
}

}  // namespace
