// test-labels: workbench
#include "core/storage/output_dir.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/storage/backup_fixtures.hpp"
#include "support/test_env.hpp"
#include "support/what_of.hpp"

namespace st = quorvane::core::storage;
namespace fs = std::filesystem;
using quorvane::testing::read_all;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::what_of;
using quorvane::testing::write_all;
using std::chrono::system_clock;

namespace {

// Exercises an output directory with dated, checksummed backups: reading settings from the
// environment, creating the directories, copying a result file, then verifying, listing and
// cleaning up the copies. Many tests start from a Dirs, whose out and backups paths do not exist
// yet, so a test has to call ensure_dir or create_directories before writing there. Time comes in
// through an injected clock, so backup names and cleanup cutoffs do not depend on the day of the
// run. Expected error texts are compared whole, through what_of.
const std::string kUuid = "3c027bfd26d566e7a938016b88064fff";
// The MD5 of zero bytes, which the Md5 test at the end confirms. With an empty backup, a matching
// checksum file can be written by hand. The checksum files hold this 32-digit MD5 although their
// suffix is .sha256.
const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A fixed "now": 2024-06-15 around noon, whatever the zone.
constexpr std::time_t kNow = 1718452800;

// Captures the instant by value, so the clock can outlive this call and gives the same time
// however often it is read.
st::Clock fixed_clock(std::time_t t) {
    return [t] { return system_clock::from_time_t(t); };
}

// Member order matters: out and backups are initialised from tmp, so tmp has to be declared first.
// Neither directory is created here.
struct Dirs {
    TempDir tmp;
    fs::path out = tmp.path() / "out";
    fs::path backups = tmp.path() / "backups";

    // Builds a new object per call over the same two paths. What carries over from one call to the
    // next is what lies on disk.
    st::OutputDir enabled(std::time_t now = kNow) const {
        return st::OutputDir(out, backups, true, fixed_clock(now));
    }
};

// Returns a set because directory iteration has no defined order; comparisons then depend on the
// names alone. Throws if the directory is missing.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The date goes in unchecked, so tests can pass impossible ones. For example, "20240301" gives
// "quorvane_data_20240301_101500_" followed by kUuid and ".asr.json".
std::string backup_name(const std::string& date, const std::string& uuid = kUuid,
                        const std::string& type = "asr.json") {
    return "quorvane_data_" + date + "_101500_" + uuid + "." + type;
}

}  // namespace

TEST(OutputDirSettings, ReadAtEachConstructionWithTheirDefaults) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("QUORVANE_OUTPUT_DIR", std::nullopt);
    env.set("QUORVANE_BACKUP_DIR", std::nullopt);
    env.set("QUORVANE_BACKUP_ENABLED", std::nullopt);
    st::OutputDir d = st::OutputDir::create();
    EXPECT_EQ(d.get_base_path(), fs::path("./output"));
    EXPECT_EQ(d.get_backup_dir(), home.path() / "quorvane" / "backups");
    EXPECT_FALSE(d.backup_enabled());

    // Without HOME the default backup directory hangs below a fixed home path instead of failing.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(st::OutputDir::create().get_backup_dir(),
              fs::path("/Users/quorvane/quorvane/backups"));

    // Changed settings count for the next construction; invalid UTF-8 is as if unset.
    env.set("QUORVANE_OUTPUT_DIR", "/data/results");
    // The byte 0xff cannot occur in UTF-8. HOME is still unset at this point, so the fallback
    // expected below is the fixed path again, while the other two settings take effect.
    env.set("QUORVANE_BACKUP_DIR", "/data/\xff");
    env.set("QUORVANE_BACKUP_ENABLED", "true");
    st::OutputDir e = st::OutputDir::create();
    EXPECT_EQ(e.get_base_path(), fs::path("/data/results"));
    EXPECT_EQ(e.get_backup_dir(), fs::path("/Users/quorvane/quorvane/backups"));
    EXPECT_TRUE(e.backup_enabled());
}

TEST(OutputDirSettings, BackupsOnlyForExactlyTrue) {
    // The comparison is byte for byte: other letter case, surrounding spaces, "1" and an empty
    // value leave backups off.
    const std::optional<std::string> kOff[] = {std::nullopt, "TRUE", "True", "1", "yes",
                                               " true", "true ", "", "\xff"};
    for (const auto& value : kOff) {
        SCOPED_TRACE(value.value_or("<unset>"));
        Dirs dirs;
        ScopedEnv env;
        env.set("QUORVANE_OUTPUT_DIR", dirs.out.string());
        env.set("QUORVANE_BACKUP_DIR", dirs.backups.string());
        env.set("QUORVANE_BACKUP_ENABLED", value);
        st::OutputDir d = st::OutputDir::create();
        EXPECT_FALSE(d.backup_enabled());
        d.ensure_dir();
        EXPECT_TRUE(fs::is_directory(dirs.out));
        // The output file exists, so the empty results below come from the flag and not from a
        // missing source.
        write_all(d.get_output_path(kUuid, "asr.json"), "{}");
        EXPECT_EQ(d.backup_file(kUuid, "asr.json"), std::nullopt);
        EXPECT_EQ(d.get_backup_path(kUuid, "asr.json"), std::nullopt);
        EXPECT_EQ(d.cleanup_old_backups(0), 0u);
        EXPECT_FALSE(fs::exists(dirs.backups)) << "nothing may be written when disabled";
    }
}

TEST(OutputDir, EnsureDirMakesBothTreesAndReportsFailures) {
    Dirs dirs;
    // Neither tree has its parent directories yet, so ensure_dir must create the intermediate
    // levels too.
    st::OutputDir d(dirs.out / "a" / "b", dirs.backups / "c", true);
    d.ensure_dir();
    d.ensure_dir();  // existing directories are fine
    EXPECT_TRUE(fs::is_directory(dirs.out / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dirs.backups / "c"));

    write_all(dirs.tmp.path() / "file", "x");
    // A path below a regular file cannot be created by any user, root included, which makes this
    // failure the same wherever the test runs.
    fs::path blocked = dirs.tmp.path() / "file" / "sub";
    EXPECT_EQ(what_of([&] { st::OutputDir(blocked, dirs.backups, true).ensure_dir(); }),
              "Failed to create output directory: \"" + blocked.string() + "\": Not a directory");
    EXPECT_EQ(what_of([&] { st::OutputDir(dirs.out, blocked, true).ensure_dir(); }),
              "Failed to create backup directory: \"" + blocked.string() + "\": Not a directory");
    // Disabled backups never touch the backup directory.
    EXPECT_EQ(what_of([&] { st::OutputDir(dirs.out, blocked, false).ensure_dir(); }), "<no error>");
}

// The type is appended after a dot exactly as given: "asr.json" keeps both parts and "probe" gets
// no ".json" added.
TEST(OutputDir, OutputPathTakesTheWholeType) {
    st::OutputDir d("/o", "/b", false);
    EXPECT_EQ(d.get_output_path(kUuid, "asr.json"), fs::path("/o/" + kUuid + ".asr.json"));
    EXPECT_EQ(d.get_output_path(kUuid, "probe"), fs::path("/o/" + kUuid + ".probe"));
}

TEST(OutputDir, EmptyOutputFileIsStillBackedUp) {
    Dirs dirs;
    st::OutputDir d = dirs.enabled();
    d.ensure_dir();
    write_all(d.get_output_path(kUuid, "cut.json"), "");
    auto backup = d.backup_file(kUuid, "cut.json");
    ASSERT_TRUE(backup);
    EXPECT_EQ(read_all(*backup), "");
    std::string name = backup->filename().string();
    // The checksum line is the digest, two spaces, the bare file name without its directory, and a
    // newline, the layout md5sum writes.
    EXPECT_EQ(read_all(dirs.backups / (name + ".sha256")), kEmptyMd5 + "  " + name + "\n");
    EXPECT_TRUE(d.verify_backup(*backup));
}

// Both directories exist here, so the empty result can only mean the missing output file. It is
// not an error, and no stray checksum file may appear.
TEST(OutputDir, NoOutputFileMeansNoBackup) {
    Dirs dirs;
    st::OutputDir d = dirs.enabled();
    d.ensure_dir();
    EXPECT_EQ(d.backup_file(kUuid, "asr.json"), std::nullopt);
    EXPECT_TRUE(names_in(dirs.backups).empty());
}

TEST(OutputDir, MissingBackupDirectoryFailsTheCopy) {
    Dirs dirs;
    st::OutputDir d = dirs.enabled();
    // Creates the output directory alone; ensure_dir would make the backup directory as well and
    // the copy would succeed.
    fs::create_directories(dirs.out);
    write_all(d.get_output_path(kUuid, "asr.json"), "{}");
    // Computes the name without copying. The fixed clock makes backup_file aim at the same name,
    // so the exact message can be predicted.
    auto path = *d.get_backup_path(kUuid, "asr.json");
    EXPECT_EQ(what_of([&] { d.backup_file(kUuid, "asr.json"); }),
              "Failed to backup file to: \"" + path.string() + "\": No such file or directory");
}

TEST(OutputDir, VerifyTellsGoodEditedAndUnchecksummedBackups) {
    Dirs dirs;
    st::OutputDir d = dirs.enabled();
    d.ensure_dir();
    write_all(d.get_output_path(kUuid, "asr.json"), R"({"segments":[]})");
    fs::path backup = *d.backup_file(kUuid, "asr.json");
    fs::path checksum = backup.string() + ".sha256";
    EXPECT_TRUE(d.verify_backup(backup));
    // verify_backup answers yes for Verified alone; check_backup also tells an edited backup from
    // one whose checksum file is gone.
    EXPECT_EQ(d.check_backup(backup), st::BackupCheck::Verified);

    write_all(backup, R"({"segments":{})");  // one byte changed
    EXPECT_FALSE(d.verify_backup(backup));
    EXPECT_EQ(d.check_backup(backup), st::BackupCheck::Mismatch);

    fs::remove(checksum);
    EXPECT_FALSE(d.verify_backup(backup));
    EXPECT_EQ(d.check_backup(backup), st::BackupCheck::MissingChecksum);
}

TEST(OutputDir, VerifyReadsTheFirstWordOfTheChecksumFile) {
    Dirs dirs;
    fs::create_directories(dirs.backups);
    fs::path backup = dirs.backups / backup_name("20240614");
    // An empty backup makes kEmptyMd5 the digest that has to match in the cases below.
    write_all(backup, "");
    struct Case {
        std::string content;
        st::BackupCheck expected;
    };
    // The first whitespace-delimited word must equal the lowercase digest in full, so dropping one
    // digit (31 left) is a mismatch. An empty or blank checksum file also counts as Mismatch, not
    // MissingChecksum, because the file is there.
    const Case cases[] = {
        {kEmptyMd5 + "  other-name\n", st::BackupCheck::Verified},  // the name is not compared
        {kEmptyMd5, st::BackupCheck::Verified},
        {" \t\n" + kEmptyMd5 + "\xc2\xa0" "x", st::BackupCheck::Verified},  // Unicode spaces
        {"D41D8CD98F00B204E9800998ECF8427E  n\n", st::BackupCheck::Mismatch},  // case counts
        {kEmptyMd5.substr(1) + "  n\n", st::BackupCheck::Mismatch},
        {"", st::BackupCheck::Mismatch},
        {" \n ", st::BackupCheck::Mismatch},
    };
    for (const auto& c : cases) {
        write_all(backup.string() + ".sha256", c.content);
        EXPECT_EQ(dirs.enabled().check_backup(backup), c.expected) << c.content;
    }
    // Undecodable content raises an error instead of counting as a mismatch.
    write_all(backup.string() + ".sha256", "\xff\xfe");
    EXPECT_EQ(what_of([&] { dirs.enabled().check_backup(backup); }),
              "stream did not contain valid UTF-8");
    // With a good checksum file but no backup, the check throws; none of the BackupCheck values
    // stands for a missing backup.
    fs::remove(backup);
    write_all(backup.string() + ".sha256", kEmptyMd5);
    EXPECT_EQ(what_of([&] { dirs.enabled().check_backup(backup); }), "No such file or directory");
}

// The checksum describes the bytes of the copy even while the result file is being replaced
// (as a rerun of the module does): reading the output file a second time for the digest would
// leave backups that never verify.
TEST(OutputDir, ChecksumComesFromTheCopiedBytes) {
    Dirs dirs;
    st::OutputDir d = dirs.enabled();
    d.ensure_dir();
    fs::path output = d.get_output_path(kUuid, "asr.json");
    write_all(output, "seed");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop; ++i) {
            // Written under another name and renamed over the output, because rename replaces the
            // target in one step: a reader opens either the old version or the new one, not a
            // half-written file.
            fs::path tmp = dirs.out / "next.tmp";
            // Sizes run from 1 to 4096 and letters cycle through a to z, so successive versions
            // differ. At i = 4096, for instance, the size is back to 1 and the letter is 'o'.
            write_all(tmp, std::string(1 + i % 4096, static_cast<char>('a' + i % 26)));
            fs::rename(tmp, output);
        }
    });
    // Failures are counted and checked after the join. A fatal assertion inside the loop would
    // return with the thread still joinable, and its destructor would end the process.
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        // The clock stands still, so all rounds aim at the same backup name.
        auto backup = d.backup_file(kUuid, "asr.json");
        if (!backup || !d.verify_backup(*backup)) ++failures;
    }
    // Must come before the join, or the writer would loop forever.
    stop = true;
    writer.join();
    EXPECT_EQ(failures, 0);
}

TEST(OutputDir, ListKeepsBackupsNewestFirst) {
    Dirs dirs;
    fs::create_directories(dirs.backups);
    // Deliberately not in date order, so the expected order has to come from sorting. To be
    // listed, a name needs the exact lowercase prefix and at least eight characters after it;
    // checksum files are left out.
    const std::string kFiles[] = {
        backup_name("20240101"),
        backup_name("20240301"),
        backup_name("20240301") + ".sha256",
        backup_name("20231231", "b" + kUuid.substr(1)),
        "quorvane_data_",                 // prefix only
        "quorvane_data_2024031",          // seven characters where the date goes
        "quorvane_data_20240401",         // just long enough
        "other_20240501_101500_x.asr.json",
        "Quorvane_data_20240601_101500_x.asr.json",
        "quorvane_data_20240201_101500_\xff.asr.json",
    };
    for (const auto& f : kFiles) write_all(dirs.backups / f, "x");
    // This directory and the link below carry the newest dates, so they would head the list if
    // accepted. The link leads to a real backup, so a type check that followed links would let it
    // in.
    fs::create_directory(dirs.backups / backup_name("20240701"));  // not a regular file
    fs::create_symlink(dirs.backups / backup_name("20240101"), dirs.backups / backup_name("20240801"));

    // The name has the invalid byte replaced by U+FFFD (ef bf bd), while the path keeps the raw
    // byte and still reaches the file.
    std::vector<st::BackupInfo> want = {
        {"quorvane_data_20240401", "20240401", dirs.backups / "quorvane_data_20240401"},
        {backup_name("20240301"), "20240301", dirs.backups / backup_name("20240301")},
        {"quorvane_data_20240201_101500_\xef\xbf\xbd.asr.json", "20240201",
         dirs.backups / "quorvane_data_20240201_101500_\xff.asr.json"},
        {backup_name("20240101"), "20240101", dirs.backups / backup_name("20240101")},
        {backup_name("20231231", "b" + kUuid.substr(1)), "20231231",
         dirs.backups / backup_name("20231231", "b" + kUuid.substr(1))},
    };
    // Listing does not depend on the flag.
    EXPECT_EQ(st::OutputDir(dirs.out, dirs.backups, false).list_backups(), want);
    EXPECT_EQ(dirs.enabled().list_backups(), want);
}

// A missing directory is an empty list, but a file in its place is an error.
TEST(OutputDir, ListOfAMissingOrUnreadableDirectory) {
    Dirs dirs;
    EXPECT_TRUE(dirs.enabled().list_backups().empty());
    write_all(dirs.backups, "a file, not a directory");
    EXPECT_EQ(what_of([&] { dirs.enabled().list_backups(); }), "Not a directory");
}

TEST(OutputDir, CleanupKeepsWhatItCannotDate) {
    Dirs dirs;
    fs::create_directories(dirs.backups);
    // "+2024011" and " 2024011" fill the eight date positions and would pass a lenient number
    // parser, yet they are no dates and must stay.
    const std::string kKept[] = {
        "quorvane_data_",
        "quorvane_data_2024031",
        backup_name("20230229"),  // no leap day in 2023
        backup_name("20241301"),
        backup_name("20240100"),
        backup_name("2024ab14"),
        backup_name("+2024011"),
        backup_name(" 2024011"),
        backup_name("20230101") + ".sha256",  // its backup is gone: left alone
        "other_20230101_101500_x.asr.json",
    };
    for (const auto& f : kKept) write_all(dirs.backups / f, "x");
    // The control: 2024 has a leap day, so this date is valid and old enough. Backup and checksum
    // both go, but the count is 1. The "x" contents show that cleanup goes by name without
    // verifying.
    write_all(dirs.backups / backup_name("20240229"), "x");
    write_all(dirs.backups / (backup_name("20240229") + ".sha256"), "x");

    EXPECT_EQ(dirs.enabled().cleanup_old_backups(0), 1u);
    std::set<std::string> want(std::begin(kKept), std::end(kKept));
    EXPECT_EQ(names_in(dirs.backups), want);
}

TEST(OutputDir, CleanupDaysZeroTakesTodayAndEarlierButNotTomorrow) {
    Dirs dirs;
    fs::create_directories(dirs.backups);
    // Dates in names are local, so they are derived from kNow in the local zone; in UTC they are
    // 20240615 and 20240616.
    std::string today = quorvane::testing::local_date_text(kNow);
    std::string tomorrow = quorvane::testing::local_date_text(kNow + 86400);
    for (const auto& date : {std::string("19991231"), today, tomorrow}) {
        write_all(dirs.backups / backup_name(date), "x");
    }
    EXPECT_EQ(dirs.enabled().cleanup_old_backups(0), 2u);
    EXPECT_EQ(names_in(dirs.backups), std::set<std::string>{backup_name(tomorrow)});
}

TEST(OutputDir, CleanupWithAnUnrepresentableCutoffDeletesNothing) {
    Dirs dirs;
    fs::create_directories(dirs.backups);
    for (const char* date : {"00000101", "00010101", "19700101", "20240101"}) {
        write_all(dirs.backups / backup_name(date), "x");
    }
    // About 11.8 million years of days, while a 64-bit nanosecond count spans some 292 years
    // either side of its epoch. A wrapped subtraction could put the cutoff in the future and
    // delete everything, so the count must be 0.
    constexpr auto kMaxDays = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(dirs.enabled().cleanup_old_backups(kMaxDays), 0u);
    // A clock at the far end of the time type: the subtraction itself would overflow.
    st::OutputDir far(dirs.out, dirs.backups, true,
                      [] { return system_clock::time_point::min(); });
    EXPECT_EQ(far.cleanup_old_backups(kMaxDays), 0u);
    EXPECT_EQ(names_in(dirs.backups).size(), 4u);
}

TEST(OutputDir, CleanupOfAMissingDirectoryOrDisabledBackups) {
    Dirs dirs;
    EXPECT_EQ(dirs.enabled().cleanup_old_backups(0), 0u);
    fs::create_directories(dirs.backups);
    write_all(dirs.backups / backup_name("20200101"), "x");
    // The 2020 backup is past the cutoff, so its survival is due to the flag. Listing, by
    // contrast, ignores the flag.
    EXPECT_EQ(st::OutputDir(dirs.out, dirs.backups, false).cleanup_old_backups(0), 0u);
    EXPECT_TRUE(fs::exists(dirs.backups / backup_name("20200101")));
}

// Fixed reference values, so md5_hex is checked against something other than itself.
TEST(Md5, KnownDigests) {
    EXPECT_EQ(st::md5_hex(""), kEmptyMd5);
    EXPECT_EQ(st::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}
