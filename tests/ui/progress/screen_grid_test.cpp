// test-labels: workbench
// The dashboard's layout, drawn into a plain cell grid without a terminal.
#include "ui/progress/screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/progress/grid.hpp"
#include "ui/progress/state.hpp"

namespace {

using namespace quorvane::ui::progress;

// Checks the text and colours of the progress dashboard by rendering into an in-memory grid and
// reading its cells back. The whole-frame tests build a ProgressState, pass it through draw, and
// compare row_text with lines put together by bar, pad and table_line; the others call a single
// renderer or the grid itself with chosen values. Expected strings encode exact column widths, so
// a layout change has to be carried into these helpers too.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// `text` padded with spaces to `width` columns (ASCII and the bar characters only).
std::string pad(const std::string& text, int width) {
    // Width is counted in columns because a bar character takes several bytes but one column. The
    // text must not be wider than the width: a negative difference would become a huge size_t and
    // the string constructor would throw.
    return text + std::string(static_cast<std::size_t>(width - display_width(text)), ' ');
}

// The filled count has to lie between 0 and 20 to give 22 columns with the brackets; above 20 the
// second repeat adds nothing and the bar grows too long. bar(9) has nine full and eleven light
// blocks.
std::string bar(int filled) { return "[" + repeat("█", filled) + repeat("░", 20 - filled) + "]"; }
const std::string kDashedBar = "[--------------------]";

Grid draw(const ProgressState& state, int width = 100, int height = 30) {
    Grid grid(width, height);
    ProgressUi::render_frame_static(grid, state);
    return grid;
}

// The run is started but no processor is, so the rows stay fresh while the footer shows the
// progress text instead of Ready.
ProgressState started_state() {
    ProgressState state = ProgressState::create("clip.mp4");
    state.start();
    return state;
}

// The table line of one row in a 100-column frame: name 9, bar 22, counts 52, percent 12.
std::string table_line(const std::string& name, const std::string& bar_text,
                       const std::string& counts, const std::string& percent) {
    // Borders, columns and the single spaces between them add up to the frame: 1 + 9 + 1 + 22 + 1
    // + 52 + 1 + 12 + 1 = 100.
    return "│" + pad(" " + name + " ", 9) + " " + bar_text + " " + pad(counts, 52) + " " +
           pad(percent, 12) + "│";
}

// The 30 lines split into a header of 3, a table of 24 and a footer of 3. The table's inner lines
// are 4 to 25, and the nine processors take 4 to 12.
TEST(ProgressScreenGrid, FreshStartedStateFillsTheWholeFrame) {
    const Grid grid = draw(started_state());
    const std::vector<std::string> names = {"ASR", "CUT", "ASRX", "YOLO", "OCR",
                                            "Face", "Pose", "Story", "Caption"};

    EXPECT_EQ(grid.row_text(0), "┌ Processing: clip.mp4 " + repeat("─", 76) + "┐");
    EXPECT_EQ(grid.row_text(1), "│" + std::string(98, ' ') + "│");
    EXPECT_EQ(grid.row_text(2), "└" + repeat("─", 98) + "┘");
    EXPECT_EQ(grid.row_text(3), "┌ Processors " + repeat("─", 86) + "┐");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(grid.row_text(4 + static_cast<int>(i)),
                  table_line(names[i], kDashedBar, " - -", "   0.0% "));
    }
    for (int y = 13; y < 26; ++y) EXPECT_EQ(grid.row_text(y), "│" + std::string(98, ' ') + "│");
    EXPECT_EQ(grid.row_text(26), "└" + repeat("─", 98) + "┘");
    EXPECT_EQ(grid.row_text(27), "┌" + repeat("─", 98) + "┐");
    EXPECT_EQ(grid.row_text(28),
              "│" + pad(" Progress: 0/9 (0.0%) | Press Ctrl+C to cancel ", 98) + "│");
    EXPECT_EQ(grid.row_text(29), "└" + repeat("─", 98) + "┘");
}

TEST(ProgressScreenGrid, BandsAndBarsAreDrawnInTheirColours) {
    ProgressState state = started_state();
    state.get_processor(ProcessorType::CUT).start(10);
    state.get_processor(ProcessorType::ASRX).start(1);
    state.get_processor(ProcessorType::ASRX).complete("done");
    state.update_from_redis("ERROR", "yolo", std::nullopt, std::nullopt, "boom");
    const Grid grid = draw(state);

    EXPECT_EQ(grid.at(0, 0).fg, Color::Cyan);   // header border
    EXPECT_EQ(grid.at(5, 0).fg, Color::Cyan);   // header title
    EXPECT_EQ(grid.at(0, 3).fg, Color::Reset);  // table border
    EXPECT_EQ(grid.at(1, 4).fg, Color::Reset);  // name cell
    EXPECT_EQ(grid.at(0, 28).fg, Color::Green);  // footer border
    EXPECT_EQ(grid.at(5, 28).fg, Color::Green);  // footer text
    // Left border, name column and one space come first, so the bar, brackets included, covers
    // columns 11 to 32.
    const int bar_x = 1 + 9 + 1;
    const struct {
        int line;
        Color colour;
    } kBars[] = {{4, Color::DarkGray}, {5, Color::Yellow}, {6, Color::Green}, {7, Color::Red}};
    for (const auto& b : kBars) {
        for (int x = bar_x; x < bar_x + 22; ++x) {
            EXPECT_EQ(grid.at(x, b.line).fg, b.colour) << "line " << b.line << " column " << x;
        }
        EXPECT_EQ(grid.at(bar_x + 22, b.line).fg, Color::Reset) << "line " << b.line;
    }
}

TEST(ProgressScreenGrid, RowCells) {
    struct Case {
        const char* what;
        ProcessorProgress row;
        TableRow expected;
    };
    // Sets the fields directly instead of going through start and complete, so a case can pair a
    // status with an elapsed time without a clock.
    auto row = [](ProcessorType type, ProcessorStatus status, std::uint32_t current,
                  std::uint32_t total, std::uint64_t elapsed) {
        ProcessorProgress p = ProcessorProgress::create(type);
        p.status = status;
        p.current = current;
        p.total = total;
        p.elapsed_secs = elapsed;
        return p;
    };
    using S = ProcessorStatus;
    using T = ProcessorType;
    // The time left is elapsed * (total - current) / current, so at 1/2 it equals the elapsed
    // time: 60 is written as 60s, 61 as 1m and 125 as 2m, with part minutes dropped. The bar drops
    // fractions too: 99% of 20 cells is 19.8, drawn as 19. At 150/100 the bar stops at 20 cells
    // and the time at 0s, but the percentage is not capped.
    const Case kCases[] = {
        {"fresh row", ProcessorProgress::create(T::ASR),
         {{{" ASR ", Color::Reset}, {kDashedBar, Color::DarkGray}, {" - -", Color::Reset},
           {"   0.0% ", Color::Reset}}}},
        {"started with total 1 and completed", row(T::CUT, S::Completed, 1, 1, 4),
         {{{" CUT ", Color::Reset}, {bar(20), Color::Green}, {" 1/1 -", Color::Reset},
           {" 100.0% ", Color::Reset}}}},
        {"running at 45%", row(T::Caption, S::Running, 45, 100, 0),
         {{{" Caption ", Color::Reset}, {bar(9), Color::Yellow}, {" 45/100 0s", Color::Reset},
           {"  45.0% ", Color::Reset}}}},
        {"failed keeps counts and percentage", row(T::OCR, S::Failed, 30, 100, 0),
         {{{" OCR ", Color::Reset}, {bar(6), Color::Red}, {" 30/100 0s", Color::Reset},
           {"  30.0% ", Color::Reset}}}},
        {"more done than planned", row(T::Face, S::Running, 150, 100, 9),
         {{{" Face ", Color::Reset}, {bar(20), Color::Yellow}, {" 150/100 0s", Color::Reset},
           {" 150.0% ", Color::Reset}}}},
        {"60 s left is written in seconds", row(T::Pose, S::Running, 1, 2, 60),
         {{{" Pose ", Color::Reset}, {bar(10), Color::Yellow}, {" 1/2 60s", Color::Reset},
           {"  50.0% ", Color::Reset}}}},
        {"61 s left is one minute", row(T::Pose, S::Running, 1, 2, 61),
         {{{" Pose ", Color::Reset}, {bar(10), Color::Yellow}, {" 1/2 1m", Color::Reset},
           {"  50.0% ", Color::Reset}}}},
        {"125 s left is two minutes", row(T::Story, S::Running, 1, 2, 125),
         {{{" Story ", Color::Reset}, {bar(10), Color::Yellow}, {" 1/2 2m", Color::Reset},
           {"  50.0% ", Color::Reset}}}},
        {"a bar cell is filled only when wholly reached", row(T::YOLO, S::Running, 99, 100, 0),
         {{{" YOLO ", Color::Reset}, {bar(19), Color::Yellow}, {" 99/100 0s", Color::Reset},
           {"  99.0% ", Color::Reset}}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const TableRow cells = ProgressUi::processor_to_row_static(c.row);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(cells[i].text, c.expected[i].text) << "cell " << i;
            EXPECT_EQ(cells[i].fg, c.expected[i].fg) << "cell " << i;
        }
    }
}

TEST(ProgressScreenGrid, CompletedRowShowsTheWholeBarAndCaptionItsWholeName) {
    ProgressState state = started_state();
    auto& caption = state.get_processor(ProcessorType::Caption);
    // Completing copies the total into current, so a total of 1 is needed for 1/1 and a full bar;
    // with total 0 the ratio would stay 0.
    caption.start(1);
    caption.complete("done");
    const Grid grid = draw(state);
    EXPECT_EQ(grid.row_text(12), table_line("Caption", bar(20), " 1/1 -", " 100.0% "));
}

TEST(ProgressScreenGrid, FooterTexts) {
    struct Case {
        const char* what;
        std::size_t completed;
        bool running;
        double overall;
        std::string text;
    };
    // While running, the overall ratio is shown as a percentage: 3.5 / 9 = 0.3889 gives 38.9%.
    // Once stopped, the completed count against the total of 9 chooses the text.
    const Case kCases[] = {
        {"running, nothing done", 0, true, 0.0,
         " Progress: 0/9 (0.0%) | Press Ctrl+C to cancel "},
        {"running, rounded to one decimal", 3, true, 3.5 / 9,
         " Progress: 3/9 (38.9%) | Press Ctrl+C to cancel "},
        {"stopped with all completed", 9, false, 1.0, " ✓ All processors completed! "},
        {"stopped with fewer completed", 5, false, 0.6, " Ready "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Grid grid(60, 3);
        ProgressUi::render_footer_static(grid, grid.area(), c.completed, 9, c.running,
                                         c.overall);
        EXPECT_EQ(grid.row_text(1), "│" + pad(c.text, 58) + "│");
    }
}

TEST(ProgressScreenGrid, ThreeDoneAndOneAtHalfGive38Point9) {
    ProgressState state = started_state();
    for (ProcessorType type : {ProcessorType::ASR, ProcessorType::CUT, ProcessorType::ASRX}) {
        state.get_processor(type).start(1);
        state.get_processor(type).complete("done");
    }
    // YOLO adds half a row to the mean without counting as done: (3 + 0.5) / 9 gives 38.9% beside
    // 3/9.
    state.update_from_redis("PROGRESS", "yolo", 5, 10, std::nullopt);
    const Grid grid = draw(state);
    EXPECT_EQ(grid.row_text(28),
              "│" + pad(" Progress: 3/9 (38.9%) | Press Ctrl+C to cancel ", 98) + "│");
}

TEST(ProgressScreenGrid, VideoNamesCannotSteerTheTerminalOrBreakTheBorder) {
    struct Case {
        const char* what;
        std::string name;
        std::string top_line;  // of a 40-column frame
    };
    // Of an escape sequence just the control byte goes; its printable rest, [2J, stays as text.
    // The dashes fill what the title leaves in columns, not bytes: with two wide characters the
    // title takes 22, and 22 + 16 + 2 corners make 40. The long name gets 38 - 13 = 25 columns and
    // loses its closing space.
    const Case kCases[] = {
        {"control characters are dropped", "a\x1b[2Jb\r\n\a.mp4",
         "┌ Processing: a[2Jb.mp4 " + repeat("─", 15) + "┐"},
        {"invalid UTF-8 shows as U+FFFD", "x\xff\xfe.mp4",
         "┌ Processing: x\uFFFD\uFFFD.mp4 " + repeat("─", 17) + "┐"},
        {"wide characters take two columns", "\u7247\u6BB5.mp4",
         "┌ Processing: \u7247\u6BB5.mp4 " + repeat("─", 16) + "┐"},
        {"a long name is cut at the border", std::string(60, 'n'),
         "┌ Processing: " + std::string(25, 'n') + "┐"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Grid grid(40, 3);
        ProgressUi::render_header_static(grid, grid.area(), c.name);
        EXPECT_EQ(grid.row_text(0), c.top_line);
        for (int x = 0; x < grid.width(); ++x) {
            for (char ch : grid.at(x, 0).symbol) {
                // The cast matters where char is signed: bytes of a multi-byte character would be
                // negative there and count as below 0x20.
                EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                    << "control byte in column " << x;
            }
        }
    }
}

TEST(ProgressScreenGrid, AWideCharacterThatDoesNotFitIsNotHalfDrawn) {
    Grid grid(6, 1);
    // The limit is 5 columns: a, b and the first wide character use 4, and the second would end at
    // 6. The unused cells stay blank.
    EXPECT_EQ(grid.put_text(0, 0, "ab\u7247\u6BB5", 5, Color::Reset), 4);
    EXPECT_EQ(grid.row_text(0), "ab\u7247  ");
}

TEST(ProgressScreenGrid, SmallFramesKeepTheirBordersAndCutTheTable) {
    const Grid narrow = draw(started_state(), 50, 30);
    // 48 inner columns: name, bar and the counts column's first 15 cells.
    EXPECT_EQ(narrow.row_text(4), "│" + pad(" ASR ", 9) + " " + kDashedBar + " " +
                                      pad(" - -", 15) + "│");
    EXPECT_EQ(narrow.row_text(29), "└" + repeat("─", 48) + "┘");

    const Grid short_frame = draw(started_state(), 100, 10);  // table gets 4 lines: 2 rows
    EXPECT_EQ(short_frame.row_text(4), table_line("ASR", kDashedBar, " - -", "   0.0% "));
    EXPECT_EQ(short_frame.row_text(5), table_line("CUT", kDashedBar, " - -", "   0.0% "));
    EXPECT_EQ(short_frame.row_text(6), "└" + repeat("─", 98) + "┘");
    EXPECT_EQ(short_frame.row_text(8),
              "│" + pad(" Progress: 0/9 (0.0%) | Press Ctrl+C to cancel ", 98) + "│");

    // These sizes have no cells, no interior, a single inner column, or less height than the 6
    // lines that header and footer take in a larger frame.
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 40}, {120, 2}}) {
        Grid tiny = draw(started_state(), w, h);  // must not write outside the grid
        EXPECT_EQ(tiny.width(), w);
    }
}

}  // namespace
