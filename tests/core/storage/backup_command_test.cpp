// test-labels: workbench
#include "core/storage/backup_command.hpp"

#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "core/storage/backup_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"

namespace st = quorvane::core::storage;
namespace fs = std::filesystem;
using quorvane::testing::local_date_text;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::what_of;
using quorvane::testing::write_all;
using std::chrono::system_clock;

namespace {

const std::string kUuid = "3c027bfd26d566e7a938016b88064fff";
constexpr std::time_t kNow = 1718452800;  // 2024-06-15, around noon in most zones

// The order of the members matters: out and backups are built from tmp.path(), so tmp has to be
// declared, and so initialised, before them. Bench makes neither of the two directories; tests
// that write into them first create them or have ensure_dir do it.
struct Bench {
    TempDir tmp;
    fs::path out = tmp.path() / "out";
    fs::path backups = tmp.path() / "backups";

    // The clock is frozen at `now`, which the lambda holds by value, so the returned object
    // doesn't depend on this call's argument. Passing an earlier time gives an OutputDir that
    // dates its backups on an earlier day.
    st::OutputDir dir(bool enabled, std::time_t now = kNow) const {
        return st::OutputDir(out, backups, enabled, [now] { return system_clock::from_time_t(now); });
    }
    std::string dir_line() const { return "\n📁 Backup directory: \"" + backups.string() + "\"\n"; }
};

// EXPECT is used because gtest's fatal ASSERT macros can't stand in a function that returns a
// value. The status must be 0 for every action run through here, even when verify reports failed
// backups.
std::string run(const st::OutputDir& dir, std::string_view action,
                std::optional<std::uint32_t> days = std::nullopt) {
    std::ostringstream out;
    EXPECT_EQ(st::run_backup_command(dir, action, days, out), 0);
    return out.str();
}

}  // namespace

// Disabling backups stops only the creation of the backup directory. The output directory is still
// made, and a backup directory that doesn't exist lists as empty instead of failing.
TEST(BackupCommand, ListWithBackupsDisabledMakesNoBackupDirectory) {
    Bench b;
    EXPECT_EQ(run(b.dir(false), "list"),
              b.dir_line() + "\n📦 Available backups:\n  (no backups found)\n\nTotal: 0 backup(s)\n");
    EXPECT_TRUE(fs::is_directory(b.out));
    EXPECT_FALSE(fs::exists(b.backups));
}

TEST(BackupCommand, ListNamesEachBackupNewestFirst) {
    Bench b;
    // Made by hand because the command won't make it with backups disabled, and write_all neither
    // creates directories nor reports a failed open.
    fs::create_directories(b.backups);
    write_all(b.backups / ("quorvane_data_20240101_000000_" + kUuid + ".cut.json"), "x");
    write_all(b.backups / ("quorvane_data_20240301_000000_" + kUuid + ".asr.json"), "x");
    // The checksum file is neither listed nor counted: three files on disk give a total of 2.
    write_all(b.backups / ("quorvane_data_20240301_000000_" + kUuid + ".asr.json.sha256"), "x");
    EXPECT_EQ(run(b.dir(false), "list"),
              b.dir_line() + "\n📦 Available backups:\n" +
                  "  - quorvane_data_20240301_000000_" + kUuid + ".asr.json\n" +
                  "  - quorvane_data_20240101_000000_" + kUuid + ".cut.json\n" +
                  "\nTotal: 2 backup(s)\n");
}

TEST(BackupCommand, CleanupUsesTheGivenDaysOrThirty) {
    Bench b;
    fs::create_directories(b.backups);
    // The files are all written at the moment of the test, so their age can come only from the
    // date in the name set against the frozen clock. At 10 and 3 days they lie well to either side
    // of the 7-day limit, and the time zone can't tip the result.
    const std::string old_name =
        "quorvane_data_" + local_date_text(kNow - 10 * 86400) + "_120000_" + kUuid + ".asr.json";
    const std::string recent_name =
        "quorvane_data_" + local_date_text(kNow - 3 * 86400) + "_120000_" + kUuid + ".asr.json";
    write_all(b.backups / old_name, "x");
    write_all(b.backups / recent_name, "x");

    // The default has to run first, while both files exist: 10 and 3 days are both within 30, so
    // the count is 0. With 7 days only the ten-day-old file goes.
    EXPECT_EQ(run(b.dir(true), "cleanup"),
              b.dir_line() + "\n🗑️  Cleaned up 0 old backup(s) (older than 30 days)\n");
    EXPECT_EQ(run(b.dir(true), "cleanup", 7),
              b.dir_line() + "\n🗑️  Cleaned up 1 old backup(s) (older than 7 days)\n");
    EXPECT_FALSE(fs::exists(b.backups / old_name));
    EXPECT_TRUE(fs::exists(b.backups / recent_name));
    // Disabled: nothing is deleted.
    EXPECT_EQ(run(b.dir(false), "cleanup", 0),
              b.dir_line() + "\n🗑️  Cleaned up 0 old backup(s) (older than 0 days)\n");
    // A limit of 0 days would cover this three-day-old file, so its survival shows that the
    // disabled flag is what prevents the deletion.
    EXPECT_TRUE(fs::exists(b.backups / recent_name));
}

TEST(BackupCommand, UnknownActionsAreNamedAndSucceed) {
    // Actions match exactly: other letter case, a trailing space or an empty string all count as
    // unknown.
    for (const char* action : {"LIST", "Verify", "", "list "}) {
        Bench b;
        EXPECT_EQ(run(b.dir(true), action, 7),
                  b.dir_line() + "\n⚠️  Unknown action: " + action +
                      "\nAvailable actions: list, cleanup, verify\n")
            << action;
        // Each round has a fresh Bench, so the directory can't be left over from an earlier
        // action.
        EXPECT_TRUE(fs::is_directory(b.backups)) << "the directories are made for every action";
    }
}

TEST(BackupCommand, VerifyTellsEachKindOfFailure) {
    Bench b;
    // Replacing the first character keeps 32 hex digits, so the second uuid is still valid.
    const std::string uuid2 = "b" + kUuid.substr(1);
    // Three days, so the lines come in a known order.
    fs::path first, second, third;
    // The pointers let the loop fill the three paths declared outside it. The newest comes first,
    // matching the order in which verify prints, and the differing dates let first and third share
    // a uuid without sharing a name.
    for (auto [now, uuid, slot] : {std::tuple{kNow, kUuid, &first},
                                   std::tuple{kNow - 86400, uuid2, &second},
                                   std::tuple{kNow - 2 * 86400, kUuid, &third}}) {
        st::OutputDir d = b.dir(true, now);
        // The directories must exist before write_all puts the output file there, and backup_file
        // then needs that file to copy.
        d.ensure_dir();
        write_all(d.get_output_path(uuid, "asr.json"), "{\"segments\":[]}");
        *slot = *d.backup_file(uuid, "asr.json");
    }
    auto name = [](const fs::path& p) { return p.filename().string(); };
    const std::string heading = "\n🔍 Verifying backups...\n";
    EXPECT_EQ(run(b.dir(true), "verify"),
              b.dir_line() + heading + "  ✓ " + name(first) + "\n  ✓ " + name(second) +
                  "\n  ✓ " + name(third) + "\n\nVerified: 3 OK, 0 failed\n");

    // The .sha256 file keeps the sum of the old content, so the sum computed from the new content
    // no longer matches.
    write_all(first, "{\"segments\":{}");  // one byte changed
    fs::remove(second.string() + ".sha256");
    fs::remove(third.string() + ".sha256");
    // The regular file has to be removed first, or its name would be taken. As the path exists,
    // this is reported with the system's error text and not as a missing checksum.
    fs::create_directory(third.string() + ".sha256");  // a checksum that cannot be read
    EXPECT_EQ(run(b.dir(true), "verify"),
              b.dir_line() + heading + "  ✗ " + name(first) + " (checksum mismatch)\n  ✗ " +
                  name(second) + " (missing checksum)\n  ✗ " + name(third) +
                  " (Is a directory)\n\nVerified: 0 OK, 3 failed\n");
}

TEST(BackupCommand, VerifyThroughTheSettings) {
    TempDir work;
    TempDir backups;
    // Declared after the temporary directories, so it is destroyed first and the old variables are
    // back before those directories go.
    ScopedEnv env;
    env.set("QUORVANE_OUTPUT_DIR", (work.path() / "output").string());
    env.set("QUORVANE_BACKUP_ENABLED", "true");
    env.set("QUORVANE_BACKUP_DIR", backups.path().string());
    std::ostringstream out;
    EXPECT_EQ(st::run_backup_command("verify", std::nullopt, out), 0);
    EXPECT_EQ(out.str(), "\n📁 Backup directory: \"" + backups.path().string() +
                             "\"\n\n🔍 Verifying backups...\n\nVerified: 0 OK, 0 failed\n");

    // One prepared backup, then a one-byte edit.
    st::OutputDir d = st::OutputDir::create();
    // Nothing in this test calls ensure_dir, so the write relies on the calls above having made
    // the output directory.
    write_all(d.get_output_path(kUuid, "asr.json"), "{}");
    fs::path backup = *d.backup_file(kUuid, "asr.json");
    std::ostringstream ok;
    st::run_backup_command("verify", std::nullopt, ok);
    // This OutputDir has no frozen clock, so the date in the name isn't known beforehand and only
    // the fixed parts are searched for.
    EXPECT_NE(ok.str().find("  ✓ quorvane_data_"), std::string::npos) << ok.str();
    EXPECT_NE(ok.str().find("Verified: 1 OK, 0 failed"), std::string::npos) << ok.str();
    // The new content is as long as the old, so a comparison of sizes wouldn't notice it; the
    // checksum does.
    write_all(backup, "[]");
    std::ostringstream bad;
    st::run_backup_command("verify", std::nullopt, bad);
    EXPECT_NE(bad.str().find("  ✗ " + backup.filename().string() + " (checksum mismatch)\n"),
              std::string::npos)
        << bad.str();
    EXPECT_NE(bad.str().find("\nVerified: 0 OK, 1 failed\n"), std::string::npos) << bad.str();
}

TEST(BackupCommand, FailuresEndTheCommandAfterTheLinesPrinted) {
    Bench b;
    write_all(b.tmp.path() / "file", "x");
    // The directories cannot be made: nothing is printed.
    st::OutputDir blocked(b.tmp.path() / "file" / "out", b.backups, false);
    std::ostringstream none;
    EXPECT_EQ(what_of([&] { st::run_backup_command(blocked, "list", std::nullopt, none); }),
              "Failed to create output directory: \"" + (b.tmp.path() / "file" / "out").string() +
                  "\": Not a directory");
    // The directories are made before the first line is printed, so a failure there leaves the
    // stream empty.
    EXPECT_EQ(none.str(), "");

    // The backup "directory" is a file: the directory line stays, then the listing fails.
    st::OutputDir unreadable(b.out, b.tmp.path() / "file", false);
    // Backups are disabled here, so the command doesn't try to create the backup directory and the
    // error comes from reading it.
    for (const char* action : {"list", "verify"}) {
        std::ostringstream out;
        EXPECT_EQ(what_of([&] { st::run_backup_command(unreadable, action, std::nullopt, out); }),
                  "Not a directory");
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(out.str().rfind("\n📁 Backup directory: ", 0), 0u) << out.str();
    }
}
