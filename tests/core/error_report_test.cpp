// test-labels: core workbench server
#include "core/error_report.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace {

using quorvane::Error;
using quorvane::core::error_report;

// Pins the exact text error_report makes of an exception and its causes. Each with_context call
// puts a new message on top and turns the former one into a cause, so the report runs from the
// latest context down to the root. The layout depends on the number of causes: none gives a single
// line, one an unnumbered block, several a numbered list.
TEST(ErrorReport, TopMessageAloneWithoutCauses) {
    EXPECT_EQ(error_report(Error("Video not found: abc")), "Error: Video not found: abc\n");
    EXPECT_EQ(error_report(std::runtime_error("plain failure")), "Error: plain failure\n");
}

TEST(ErrorReport, OneCauseIsIndentedAndNotNumbered) {
    Error e = Error("connection refused").with_context("Failed to open the store");
    EXPECT_EQ(error_report(e),
              "Error: Failed to open the store\n"
              "\n"
              "Caused by:\n"
              "    connection refused\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedInOrder) {
    Error e = Error("connection refused")
                  .with_context("could not connect to 127.0.0.1:5432")
                  .with_context("Failed to open the pool")
                  .with_context("worker start-up failed");
    EXPECT_EQ(error_report(e),
              "Error: worker start-up failed\n"
              "\n"
              "Caused by:\n"
              "    0: Failed to open the pool\n"
              "    1: could not connect to 127.0.0.1:5432\n"
              "    2: connection refused\n");
}

TEST(ErrorReport, CauseNumbersAreRightAlignedInFiveColumns) {
    Error e("cause 10");
    // Counting down makes each cause's text equal its number in the report: the root is 10, and
    // the last one added before "top" is 0.
    for (int i = 9; i >= 0; --i) e = e.with_context("cause " + std::to_string(i));
    e = e.with_context("top");
    const std::string report = error_report(e);
    // The padding shrinks from four spaces to three when the number gains a digit, which keeps the
    // colons aligned.
    EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
    EXPECT_TRUE(report.starts_with("Error: top\n\nCaused by:\n    0: cause 0\n")) << report;
}

TEST(ErrorReport, LinesOfAMultiLineCauseLineUpWithItsFirst) {
    Error one = Error("line one\nline two").with_context("top");
    EXPECT_EQ(error_report(one), "Error: top\n\nCaused by:\n    line one\n    line two\n");
    Error two = Error("root").with_context("first\nsecond").with_context("top");
    // Continuation lines are indented by seven spaces here, five for the number column and two for
    // the colon and space; an unnumbered cause needs four.
    EXPECT_EQ(error_report(two),
              "Error: top\n\nCaused by:\n    0: first\n       second\n    1: root\n");
}

}  // namespace
