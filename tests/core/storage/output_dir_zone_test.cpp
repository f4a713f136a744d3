// test-labels: workbench
//
// Backup names and their cleanup in several local zones. Each test sets TZ before it does
// anything else, and this executable starts no thread, so changing the variable is safe. The
// expected instants come from plain calendar arithmetic and the zone's fixed offset, not from
// the C library's local-time functions under test.
#include "core/storage/output_dir.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "core/storage/backup_fixtures.hpp"
#include "support/test_env.hpp"

namespace st = quorvane::core::storage;
namespace fs = std::filesystem;
using quorvane::testing::civil_date_text;
using quorvane::testing::days_from_civil;
using quorvane::testing::read_all;
using quorvane::testing::TempDir;
using quorvane::testing::write_all;
using std::chrono::system_clock;

namespace {

const std::string kUuid = "3c027bfd26d566e7a938016b88064fff";

struct Zone {
    const char* tz;             // POSIX form, so no zone database is needed
    long long offset_seconds;   // local time minus UTC
};

// UTC, east of it by a half hour, and west of it by most of a day.
void PrintTo(const Zone& zone, std::ostream* os) { *os << zone.tz; }

const Zone kZones[] = {{"UTC0", 0}, {"IST-5:30", 5 * 3600 + 1800}, {"HST10", -10 * 3600}};

class ZoneTest : public ::testing::TestWithParam<Zone> {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("TZ", GetParam().tz, 1), 0);
        ::tzset();
    }

    // The instant at which local wall-clock time reads the given date and time.
    std::time_t local_instant(long long y, unsigned m, unsigned d, int h, int min, int s) const {
        long long utc_seconds = days_from_civil(y, m, d) * 86400 + h * 3600 + min * 60 + s;
        return static_cast<std::time_t>(utc_seconds - GetParam().offset_seconds);
    }

    st::OutputDir dir_at(std::time_t now) const {
        return st::OutputDir(tmp_.path() / "out", tmp_.path() / "backups", true,
                             [now] { return system_clock::from_time_t(now); });
    }

    fs::path backups() const { return tmp_.path() / "backups"; }

    TempDir tmp_;
};

std::string backup_name(const std::string& date) {
    return "quorvane_data_" + date + "_235959_" + kUuid + ".asr.json";
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST_P(ZoneTest, BackupNameAndChecksumLineAtAFixedLocalTime) {
    std::time_t at = local_instant(2024, 3, 14, 9, 30, 5);
    EXPECT_EQ(st::get_timestamp(system_clock::from_time_t(at)), "20240314_093005");
    // Fractions of a second are cut, never rounded up.
    EXPECT_EQ(st::get_timestamp(system_clock::from_time_t(at) + std::chrono::milliseconds(999)),
              "20240314_093005");

    st::OutputDir d = dir_at(at);
    d.ensure_dir();
    const std::string content = R"({"segments":[{"text":"hello"}]})";
    write_all(d.get_output_path(kUuid, "asr.json"), content);
    auto backup = d.backup_file(kUuid, "asr.json");
    ASSERT_TRUE(backup);
    const std::string name = "quorvane_data_20240314_093005_" + kUuid + ".asr.json";
    EXPECT_EQ(*backup, backups() / name);
    EXPECT_EQ(read_all(*backup), content);
    EXPECT_EQ(read_all(backups() / (name + ".sha256")),
              st::md5_hex(content) + "  " + name + "\n");
    EXPECT_EQ(names_in(backups()), (std::set<std::string>{name, name + ".sha256"}));
}

TEST_P(ZoneTest, CleanupAtNoonWithThirtyDays) {
    // 2024-03-01 crosses the leap day: 30 days back is 2024-01-31, 29 days back 2024-02-01.
    const long long today = days_from_civil(2024, 3, 1);
    st::OutputDir d = dir_at(local_instant(2024, 3, 1, 12, 0, 0));
    fs::create_directories(backups());
    for (int back : {31, 30, 29, 0}) {
        std::string name = backup_name(civil_date_text(today - back));
        write_all(backups() / name, "x");
        write_all(backups() / (name + ".sha256"), "x");
    }
    EXPECT_EQ(civil_date_text(today - 30), "20240131");
    EXPECT_EQ(d.cleanup_old_backups(30), 2u) << "checksum files are not counted";
    std::set<std::string> want;
    for (int back : {29, 0}) {
        std::string name = backup_name(civil_date_text(today - back));
        want.insert(name);
        want.insert(name + ".sha256");
    }
    EXPECT_EQ(names_in(backups()), want);
}

TEST_P(ZoneTest, CleanupJudgesEachBackupByItsLocalMidnight) {
    struct Case {
        int hour, minute, second;  // local time on 2024-07-10
        unsigned days;
        std::set<int> dated_back;   // days before 2024-07-10 (negative: after it)
        std::set<int> deleted;
    };
    const Case cases[] = {
        // Half a minute after midnight, one day: yesterday's midnight is a day and 30 s ago.
        {0, 0, 30, 1, {2, 1, 0}, {2, 1}},
        // Half a minute before midnight, no days: today's midnight has passed, tomorrow's not.
        {23, 59, 30, 0, {1, 0, -1}, {1, 0}},
        // Exactly midnight, one day: yesterday's midnight is the cutoff itself, not before it.
        {0, 0, 0, 1, {2, 1}, {2}},
    };
    const long long today = days_from_civil(2024, 7, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hour << ":" << c.minute << ":" << c.second
                                          << " days " << c.days);
        fs::remove_all(backups());
        fs::create_directories(backups());
        for (int back : c.dated_back) write_all(backups() / backup_name(civil_date_text(today - back)), "x");
        st::OutputDir d = dir_at(local_instant(2024, 7, 10, c.hour, c.minute, c.second));
        EXPECT_EQ(d.cleanup_old_backups(c.days), c.deleted.size());
        std::set<std::string> want;
        for (int back : c.dated_back) {
            if (!c.deleted.count(back)) want.insert(backup_name(civil_date_text(today - back)));
        }
        EXPECT_EQ(names_in(backups()), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest, ::testing::ValuesIn(kZones),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                             std::string name;
                             for (const char* p = info.param.tz; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });
