// The box primitive and the fixed screens, cell by cell where a wrong place or colour would show.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "console/screens.hpp"
#include "program_fixture.hpp"

namespace okavin::testing {
namespace {

// A screen full of a marker, so any cell a drawing touches by mistake shows.
Screen marked_screen() {
  Screen s;
  // The current colours match the marker too, so text written without setting its own colours
  // would come out as 5 on 2.
  s.textcolor(5);
  s.textbackground(2);
  for (int y = 1; y <= Screen::kRows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x) s.put_cell(x, y, Cell{'#', attr(5, 2)});
  return s;
}

// Counts only the cells between the corners: columns 19 to 57 are 39 cells, hence bar(37).
std::string bar(int inner) { return "\xC0" + std::string(inner, '\xC4') + "\xD9"; }

TEST(WindowBox, OneRowBarChangesOnlyItsCellsAndLeavesItsColours) {
  Screen s = marked_screen();
  const Screen before = s;
  // The corners are given as left, top, right, bottom. With top equal to bottom, the single row
  // must show the bottom edge's corners, not the top's.
  draw_box(s, 19, 19, 57, 19, 1, 1);
  EXPECT_EQ(s.text(19, 19, 57), bar(37));
  EXPECT_TRUE(colours_are(s, 19, 19, 57, attr(1, 1)));
  for (int y = 1; y <= Screen::kRows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x)
      if (y != 19 || x < 19 || x > 57) {
        ASSERT_EQ(s.at(x, y), before.at(x, y)) << x << "," << y;
      }
  // The box does not restore the earlier 5 on 2, so code that writes after it has to choose its
  // own colours or its text is blue on blue.
  EXPECT_EQ(s.current(), attr(1, 1));
  EXPECT_EQ(s.wherex(), 58);
  EXPECT_EQ(s.wherey(), 19);
}

TEST(WindowBox, FramedBoxHasEdgesCornersBlankInsideAndOnlyLowBackgroundBits) {
  Screen s = marked_screen();
  // Background 11 is binary 1011; its low three bits, 011, give the 3 expected below.
  draw_box(s, 23, 9, 58, 20, 1, 11);
  EXPECT_EQ(s.text(9, 23, 58), "\xDA" + std::string(34, '\xC4') + "\xBF");
  EXPECT_EQ(s.text(20, 23, 58), bar(34));
  for (int y = 10; y <= 19; ++y) {
    EXPECT_EQ(s.text(y, 23, 58), "\xB3" + std::string(34, ' ') + "\xB3") << y;
    EXPECT_TRUE(colours_are(s, y, 23, 58, attr(1, 3))) << y;  // background 11 shows as cyan
  }
  // The markers directly left and right of the frame must survive.
  EXPECT_EQ(s.at(22, 15).ch, '#');
  EXPECT_EQ(s.at(59, 15).ch, '#');
  EXPECT_EQ(s.wherex(), 59);
  EXPECT_EQ(s.wherey(), 20);
}

TEST(WindowBox, BoxReachingColumn80LeavesTheCursorOnTheNextRow) {
  Screen s;
  draw_box(s, 1, 5, 80, 24, 1, 1);
  // Writing the corner in column 80 wraps the cursor to column 1 of row 25. The corner is still
  // found on row 24, so the wrap did not scroll the screen.
  EXPECT_EQ(s.wherex(), 1);
  EXPECT_EQ(s.wherey(), 25);
  EXPECT_EQ(s.at(80, 24).ch, 0xD9);
}

TEST(FixedScreens, LogoHeaderTitleAndMakerLinesWithRow25Untouched) {
  Screen s = marked_screen();
  logo(s);
  // Foreground equals background, so characters in these cells cannot be seen; the range checks
  // therefore compare colours only.
  const Attr grey = attr(7, 7);
  EXPECT_TRUE(colours_are(s, 1, 1, 80, grey));
  EXPECT_TRUE(colours_are(s, 4, 1, 80, grey));
  EXPECT_TRUE(colours_are(s, 2, 63, 80, grey));
  EXPECT_TRUE(colours_are(s, 3, 23, 26, grey));
  for (int y = 5; y <= 24; ++y) EXPECT_TRUE(colours_are(s, y, 1, 80, attr(1, 1))) << y;
  // Compares whole cells, so a blank written here in the marker's colours would fail as well.
  for (int x = 1; x <= 80; ++x) EXPECT_EQ(s.at(x, 25), (Cell{'#', attr(5, 2)})) << x;

  // Equality over a fixed column range also pins the lengths: 58 characters for the first line and
  // 18 for the second.
  EXPECT_EQ(s.text(2, 5, 62), std::string(kMakerLine1));
  EXPECT_EQ(s.text(3, 5, 22), std::string(kMakerLine2));
  EXPECT_TRUE(colours_are(s, 2, 5, 62, attr(11, 7)));
  EXPECT_TRUE(colours_are(s, 3, 5, 22, attr(11, 7)));
  // The maker's lines fill their columns exactly: non-blank at both ends, grey frame around them.
  for (auto [x, y] : {std::pair{5, 2}, {62, 2}, {5, 3}, {22, 3}}) EXPECT_NE(s.at(x, y).ch, ' ') << x;
  EXPECT_EQ(s.at(4, 2), (Cell{' ', attr(7, 7)}));
  EXPECT_EQ(s.at(63, 2), (Cell{' ', attr(7, 7)}));
  EXPECT_EQ(s.at(23, 3), (Cell{' ', attr(7, 7)}));

  // The 36 characters, outer blanks included, fill columns 27 to 62, which leaves grey gaps at 23
  // to 26 and from 63 on.
  EXPECT_EQ(s.text(3, 27, 62), " OKAVIN DIRECT CONTROL MONITOR V1.0 ");
  EXPECT_TRUE(colours_are(s, 3, 27, 62, attr(4, 7)));
  EXPECT_EQ(s.at(63, 3), (Cell{' ', attr(7, 7)}));
}

TEST(FixedScreens, MenuTextsColoursShadowAndCursor) {
  Screen s;
  // The menu is drawn over this blue field; the checks beside the shadow at the end expect to find
  // it unchanged.
  draw_box(s, 1, 5, 80, 24, 1, 1);
  menu(s);
  const char* labels[] = {"Exit",  "Polling data", "Check active", "Preset",
                          "Set devider", "Reset node", "Setup", "Control delay"};
  for (int i = 0; i < 8; ++i) {
    // Choice i sits on row 10 + i, so '0' Exit is on row 10 and '7' Control delay on row 17. A
    // label starts at column 32 and ends at 31 plus its length: Exit covers 32 to 35.
    const int y = 10 + i;
    EXPECT_EQ(s.at(29, y), (Cell{static_cast<std::uint8_t>('0' + i), attr(4, 7)})) << y;
    const std::string label = labels[i];
    EXPECT_EQ(s.text(y, 32, 31 + static_cast<int>(label.size())), label);
    EXPECT_TRUE(colours_are(s, y, 32, 31 + static_cast<int>(label.size()), attr(0, 7))) << y;
  }
  EXPECT_EQ(s.text(8, 32, 41), "\xC4[ MENU ]\xC4");
  // Only the word MENU is in the bright colour; the brackets and the blanks inside them stay
  // black.
  EXPECT_TRUE(colours_are(s, 8, 33, 34, attr(0, 7)));
  EXPECT_TRUE(colours_are(s, 8, 35, 38, attr(11, 7)));
  EXPECT_TRUE(colours_are(s, 8, 39, 40, attr(0, 7)));

  // The menu's own frame stands at columns 18 and 58 with the bar between them. Eleven line cells
  // on either side centre the 15-character prompt at 31 to 45, and the cursor waits right after it
  // at 46.
  EXPECT_EQ(s.text(19, 18, 58), "\xB3\xC0" + std::string(11, '\xC4') +
                                    "Select choice ?" + std::string(11, '\xC4') + "\xD9\xB3");
  EXPECT_TRUE(colours_are(s, 19, 31, 45, attr(11, 1)));
  EXPECT_TRUE(colours_are(s, 19, 19, 30, attr(1, 1)));
  EXPECT_EQ(s.wherex(), 46);
  EXPECT_EQ(s.wherey(), 19);

  // The shadow: two columns on the right and one row below, black on black.
  for (int y = 9; y <= 21; ++y) EXPECT_TRUE(colours_are(s, y, 59, 60, attr(0, 0))) << y;
  // The shadow is shifted from the box: its lower row starts at column 20, two right of the
  // frame's left edge, and its right part starts at row 9, so row 8 stays blue.
  EXPECT_TRUE(colours_are(s, 21, 20, 60, attr(0, 0)));
  EXPECT_TRUE(colours_are(s, 21, 1, 19, attr(1, 1)));
  EXPECT_TRUE(colours_are(s, 8, 59, 80, attr(1, 1)));
}

struct DialogCase {
  const char* title;
  int column;
};
inline std::ostream& operator<<(std::ostream& os, const DialogCase& c) { return os << "'" << c.title << "'"; }


class DialogBox : public ::testing::TestWithParam<DialogCase> {};

TEST_P(DialogBox, ReplacesTheMenuAndLeavesRedOnGrey) {
  const auto [title, column] = GetParam();
  Screen s;
  draw_box(s, 1, 5, 80, 24, 1, 1);
  // Drawn first so that menu text the dialog fails to cover would show up in the blank checks
  // below.
  menu(s);
  dialog_box(s, title, column);
  // Last column of the title: " POLLING DATA " has 14 characters and starts at 31, so it ends at
  // 44.
  const int end = column + static_cast<int>(std::string(title).size()) - 1;
  EXPECT_EQ(s.text(8, column, end), title);
  EXPECT_TRUE(colours_are(s, 8, column, end, attr(4, 7)));
  // The title is set into the top edge, so the line character must continue right up to it.
  EXPECT_EQ(s.at(column - 1, 8).ch, 0xC4);
  EXPECT_EQ(s.at(18, 8), (Cell{0xDA, attr(4, 7)}));
  // Row 19 is included because the menu left its prompt bar there; the dialog has to wipe that
  // too.
  for (int y = 9; y <= 19; ++y) {
    EXPECT_EQ(s.text(y, 19, 57), std::string(39, ' ')) << y;
    EXPECT_TRUE(colours_are(s, y, 19, 57, attr(4, 7))) << y;
  }
  // Text written next without a colour change appears in the dialog's red on grey.
  EXPECT_EQ(s.current(), attr(4, 7));
}

INSTANTIATE_TEST_SUITE_P(Titles, DialogBox,
                         ::testing::Values(DialogCase{" POLLING DATA ", 31},
                                           DialogCase{" SET DIVIDER ACTIVE ", 29},
                                           DialogCase{" SET RELAY ACTIVE ", 32}));

TEST(ResultLine, StatusAndBlinkingPromptOnTheBlueBar) {
  struct Case {
    const char* status;
    const char* shown;
    int bells;
  };
  // Both statuses show 12 characters. The second also carries a bell, which must ring once without
  // taking a cell, or the columns after it would shift.
  for (const Case& c : {Case{"Complet    :", "Complet    :", 0},
                        Case{"Not connect:\a", "Not connect:", 1}}) {
    Screen s;
    dialog_box(s, " RESET ACTIVE ", 32);
    result_line(s, c.status, "Type enter key");
    // The dialog blanked this row, so the bar seen here was drawn again by result_line.
    EXPECT_EQ(s.text(19, 19, 24), "\xC0\xC4\xC4\xC4\xC4\xC4");
    EXPECT_EQ(s.text(19, 25, 36), c.shown);
    EXPECT_TRUE(colours_are(s, 19, 25, 36, attr(10, 1)));
    EXPECT_EQ(s.text(19, 37, 39), "\xC4\xC4\xC4");  // the status takes exactly 12 cells
    EXPECT_EQ(s.text(19, 40, 53), "Type enter key");
    // Blink belongs to the prompt alone; the status above has the same colours without it.
    EXPECT_TRUE(colours_are(s, 19, 40, 53, attr(10, 1, true)));
    // The bar's right corner keeps its blue on blue, so the prompt's colours and blink did not
    // spread to the end of the row.
    EXPECT_EQ(s.at(57, 19), (Cell{0xD9, attr(1, 1)}));
    EXPECT_EQ(s.bells(), c.bells);
  }
}

}  // namespace
}  // namespace okavin::testing
