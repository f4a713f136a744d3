// test-labels: core media
#include "core/storage/stored_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/process/child.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace st = quorvane::core::storage;
namespace process = quorvane::core::process;

namespace {

// Checks that a stored file opens only as a regular file reached without a symbolic link at its
// name or in the directory above it, and that the opened file stays readable whatever later
// happens to the path. The fixture builds an upload tree with a secret beside it. Each case alters
// a fresh tree, then opens one path both through StoredFile::open and through the fallback walk,
// and the two must agree. The last tests pass descriptors to child processes.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A registered file in an upload directory, and what an upload user could put in its place.
class StoredFileTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_upload(); }

    // Removes the old tree first, since a case may leave a link, a directory or a FIFO at the
    // video's path. remove_all deletes links themselves without following them, so their targets
    // outside the tree survive.
    void fresh_upload() {
        fs::remove_all(tmp_.path() / "upload");
        upload_ = tmp_.path() / "upload";
        fs::create_directories(upload_ / "sub");
        video_ = upload_ / "sub" / "video.mp4";
        write(video_, "the registered video");
        secret_ = tmp_.path() / "secret";
        write(secret_, "nobody may read this");
    }

    quorvane::testing::TempDir tmp_;
    fs::path upload_;
    fs::path video_;
    fs::path secret_;
};

// How a path opens: its bytes, or "not found" / "failed".
std::string outcome(const fs::path& path) {
    try {
        const auto file = st::StoredFile::open(path);
        // Numbers 0 to 2 would be refused by process::run when the descriptor is handed to a
        // child.
        EXPECT_GT(file.fd(), 2);
        std::string bytes(file.size(), '\0');
        EXPECT_EQ(::pread(file.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    } catch (const st::StoredFileError& e) {
        // Both kinds of failure must name the path in their message.
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        return e.not_found() ? "not found" : "failed";
    }
}

// The fallback walk's verdict on the same path: the bytes, or "not found" for an error that
// names nothing (what StoredFile::open makes of it), or "not regular".
std::string walk_outcome(const fs::path& path) {
    const int fd = st::detail::open_by_walk(path.string());
    if (fd < 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int code = errno;
        // ELOOP is what a refused link yields and ENOTDIR a non-directory on the way. Other codes
        // are returned by number, so they show up in the failed comparison.
        return code == ENOENT || code == ENOTDIR || code == ELOOP ? "not found" : "errno " + std::to_string(code);
    }
    struct stat s {};
    ::fstat(fd, &s);
    std::string bytes(static_cast<std::size_t>(s.st_size), '\0');
    const bool regular = S_ISREG(s.st_mode);
    // The type test comes first: pread cannot read a directory or a FIFO.
    const bool read = regular && ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!regular) return "not found";
    return read ? bytes : "unreadable";
}

TEST_F(StoredFileTest, OnlyTheRegularFileAtThePathItselfOpens) {
    struct Case {
        const char* what;
        // Runs after fresh_upload, so the change lands on the new tree and not on the one present
        // when the table was built.
        std::function<fs::path()> make;  // the path to open, after changing what lies there
        std::string expected;
    };
    const Case kCases[] = {
        {"the registered file", [&] { return video_; }, "the registered video"},
        {"a path with . and ..", [&] { return upload_ / "." / "sub" / ".." / "sub" / "video.mp4"; },
         "the registered video"},
        {"the file swapped for a link to a file",
         [&] {
             fs::remove(video_);
             // The target is readable, so following the link would return the secret's text
             // instead of "not found".
             fs::create_symlink(secret_, video_);
             return video_;
         },
         "not found"},
        {"the file swapped for a link to a directory",
         [&] {
             fs::remove(video_);
             fs::create_directory_symlink(tmp_.path(), video_);
             return video_;
         },
         "not found"},
        {"a directory on the way swapped for a link",
         [&] {
             fs::create_directories(tmp_.path() / "elsewhere");
             write(tmp_.path() / "elsewhere" / "video.mp4", "nobody may read this");
             // The last name is now a regular file and only its parent is a link, so refusing
             // links at the final component alone would miss this.
             fs::rename(upload_ / "sub", upload_ / "old");
             fs::create_directory_symlink(tmp_.path() / "elsewhere", upload_ / "sub");
             return video_;
         },
         "not found"},
        {"a dangling link", [&] {
             fs::remove(video_);
             fs::create_symlink(tmp_.path() / "nothing", video_);
             return video_;
         },
         "not found"},
        {"a directory", [&] {
             fs::remove(video_);
             fs::create_directory(video_);
             return video_;
         },
         "not found"},
        {"a FIFO (refused at once, not waited for)", [&] {
             fs::remove(video_);
             // A plain open for reading would block until a writer came, and the test would hang
             // with it.
             EXPECT_EQ(::mkfifo(video_.c_str(), 0600), 0);
             return video_;
         },
         "not found"},
        {"nothing", [&] {
             fs::remove(video_);
             return video_;
         },
         "not found"},
        {"a file below a file", [&] { return video_ / "x"; }, "not found"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        fresh_upload();
        const fs::path path = c.make();
        EXPECT_EQ(outcome(path), c.expected);
        EXPECT_EQ(walk_outcome(path), c.expected) << "the fallback walk disagrees";
    }
}

TEST_F(StoredFileTest, AFileThatCannotBeReadFailsWithoutSayingNotFound) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // Opening fails on permissions while the file is still there, so callers can tell this from a
    // missing file. Root bypasses these bits, hence the skip.
    fs::permissions(video_, fs::perms::none);
    EXPECT_EQ(outcome(video_), "failed");
}

TEST_F(StoredFileTest, AChildReadsTheOpenedFileWhateverIsAtThePathLater) {
    const auto file = st::StoredFile::open(video_);
    // Swapped after the check, as an upload user could do while the request runs.
    fs::remove(video_);
    // The path now leads to the secret. The removed video lives on through the open descriptor,
    // and the child's output shows that child_path refers to that descriptor and not to the name.
    fs::create_symlink(secret_, video_);
    auto r = process::run({.argv = {"cat", file.child_path()}, .inherit_fds = {file.fd()}});
    ASSERT_TRUE(r.success()) << r.err;
    EXPECT_EQ(r.out, "the registered video");
    // The descriptor is close-on-exec: a child not given it cannot reach it.
    auto other = process::run({.argv = {"cat", file.child_path()}});
    EXPECT_FALSE(other.success());
    EXPECT_EQ(other.out, "");
}

// These numbers are the child's own input, output and error streams, so asking to inherit one
// throws.
TEST(InheritFds, AStandardStreamNumberIsRefused) {
    for (int fd : {0, 1, 2}) {
        EXPECT_THROW(process::run({.argv = {"true"}, .inherit_fds = {fd}}), quorvane::Error) << fd;
    }
}

}  // namespace
