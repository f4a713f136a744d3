// test-labels: core
// The result files this system writes itself, on a full disk: a child process whose files may
// not grow past a few hundred bytes (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write past the
// limit fails with EFBIG as one on a full disk fails with ENOSPC).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/processor_types.hpp"
#include "core/error.hpp"
#include "core/storage/file_manager.hpp"
#include "support/test_env.hpp"
#include "worker/job_worker.hpp"

namespace fs = std::filesystem;
namespace st = quorvane::core::storage;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

namespace {

constexpr rlim_t kLimit = 300;  // bytes a file may hold in the child

// Runs `body` in a forked child under the file size limit; returns its exit status (99 when it
// threw). The test process itself keeps no limit.
int under_size_limit(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kLarge(4000, 'x');

}  // namespace

TEST(ResultFiles, AWriteThatDoesNotFitLeavesTheOldFileOrNone) {
    TempDir dir;
    const fs::path fresh = dir.path() / "a.probe.json";
    const fs::path kept = dir.path() / "b.probe.json";
    write_file(kept, "{\"old\":true}");

    // 1: the write failed with EFBIG (the child's only way to end with 1).
    auto failing_write = [](const fs::path& p) {
        return under_size_limit([&] {
            try {
                st::write_file_atomically(p, "{\"data\":\"" + kLarge + "\"}");
            } catch (const quorvane::Error& e) {
                return std::string(e.what()) == std::strerror(EFBIG) ? 1 : 2;
            }
            return 0;
        });
    };
    EXPECT_EQ(failing_write(fresh), 1);
    EXPECT_EQ(failing_write(kept), 1);
    EXPECT_FALSE(fs::exists(fresh)) << "a write cut short left a file under the final name";
    EXPECT_EQ(read_file(kept), "{\"old\":true}");
    // No temporary file stays behind either.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.probe.json"}));

    // What fits is written whole.
    EXPECT_EQ(under_size_limit([&] {
                  st::write_file_atomically(fresh, "{}");
                  return 0;
              }),
              0);
    EXPECT_EQ(read_file(fresh), "{}");
}

TEST(ResultFiles, ACopyIsWholeOrAbsentAndNeverReplacesAFile) {
    TempDir dir;
    const fs::path big = dir.path() / "big.json";
    const fs::path small = dir.path() / "small.json";
    write_file(big, kLarge);
    write_file(small, "{\"small\":1}");

    EXPECT_EQ(under_size_limit([&] {
                  st::copy_file_atomically(big, dir.path() / "big.copy.json");
                  return 0;
              }),
              99);
    EXPECT_FALSE(fs::exists(dir.path() / "big.copy.json"));

    st::copy_file_atomically(small, dir.path() / "small.copy.json");
    EXPECT_EQ(read_file(dir.path() / "small.copy.json"), "{\"small\":1}");
    // An existing copy stays as it is.
    write_file(dir.path() / "taken.json", "mine");
    EXPECT_THROW(st::copy_file_atomically(small, dir.path() / "taken.json"), quorvane::Error);
    EXPECT_EQ(read_file(dir.path() / "taken.json"), "mine");
    EXPECT_THROW(st::copy_file_atomically(dir.path() / "missing.json", dir.path() / "x.json"), quorvane::Error);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.json", "small.copy.json", "small.json", "taken.json"}));
}

TEST(ResultFiles, TheWorkersBackupOfAResultFileIsWholeOrAbsent) {
    TempDir dir;
    const std::string uuid = "0123456789abcdef0123456789abcdef";
    write_file(dir.path() / (uuid + ".asr.json"), "{\"segments\":\"" + kLarge + "\"}");
    write_file(dir.path() / (uuid + ".asr.json.partial"), "{}");
    const auto at = std::chrono::system_clock::from_time_t(1718452800);  // 2024-06-15 12:00:00 UTC

    // In the child: the number of backups made, the small one only.
    EXPECT_EQ(under_size_limit([&] {
                  return static_cast<int>(
                      quorvane::worker::backup_result_files(dir.path(), uuid, quorvane::core::db::ProcessorType::asr, at)
                          .size());
              }),
              1);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{uuid + ".asr.20240615_120000.json.partial", uuid + ".asr.json",
                                        uuid + ".asr.json.partial"}))
        << "a backup cut short was left behind";
    EXPECT_EQ(read_file(dir.path() / (uuid + ".asr.20240615_120000.json.partial")), "{}");
}
