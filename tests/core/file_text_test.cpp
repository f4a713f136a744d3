// test-labels: core
#include "core/file_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json/io.hpp"
#include "support/what_of.hpp"

namespace fs = std::filesystem;
using quorvane::core::FileReadFailure;
using quorvane::core::read_file;

namespace {

class FileText : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvane-file-text-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FileText, ReadsWholeFilesWhateverTheirSize) {
    std::string big(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
    for (const std::string& content : {std::string(), std::string("x"), big}) {
        std::ofstream(dir_ / "f", std::ios::binary) << content;
        auto text = read_file(dir_ / "f");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, content);
    }
    // A file that reports no size comes whole.
    auto stat = read_file("/proc/self/status");
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->find("Name:"), std::string::npos);
}

TEST_F(FileText, MissingFilesAndDirectoriesFailWithTheSystemsReason) {
    FileReadFailure why;
    EXPECT_FALSE(read_file(dir_ / "absent", &why));
    EXPECT_EQ(why.code.value(), ENOENT);
    EXPECT_FALSE(why.opened);

    why = {};
    EXPECT_FALSE(read_file(dir_, &why));
    EXPECT_EQ(why.code.value(), EISDIR);
    EXPECT_TRUE(why.opened);
    EXPECT_FALSE(read_file(dir_));

    EXPECT_EQ(quorvane::testing::what_of([&] { quorvane::core::json::read_file_text(dir_ / "absent"); }),
              "cannot open " + (dir_ / "absent").string() + ": No such file or directory");
    EXPECT_EQ(quorvane::testing::what_of([&] { quorvane::core::json::read_file_text(dir_); }),
              "cannot read " + dir_.string());
}

}  // namespace
