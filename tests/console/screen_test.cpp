/*
 * Checks an in-memory text screen of 80 by 25 cells, each a character with its colours. Writes go
 * to the cursor in the current colours and move it on; the tests then read back cells, cursor and
 * colours. Columns and rows count from 1. Mind the order of arguments: at() and gotoxy() take the
 * column first, text() the row.
 */
#include "console/screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace okavin {
namespace {

TEST(Screen, WritingInColumn80WrapsToTheNextRowWithoutScrolling) {
  Screen s;
  s.gotoxy(1, 1);
  s.cputs("top");
  s.gotoxy(79, 3);
  s.cputs("abc");
  EXPECT_EQ(s.text(3, 79, 80), "ab");
  EXPECT_EQ(s.at(1, 4).ch, 'c');
  EXPECT_EQ(s.wherex(), 2);
  EXPECT_EQ(s.wherey(), 4);
  EXPECT_EQ(s.text(1, 1, 3), "top");

  // The last cell but one of the screen does not scroll either.
  s.gotoxy(79, 25);
  s.putch('y');
  EXPECT_EQ(s.text(1, 1, 3), "top");
  EXPECT_EQ(s.wherex(), 80);
  EXPECT_EQ(s.wherey(), 25);
}

TEST(Screen, WritingTheLastCellScrollsUpOneRowAndBlanksRow25InTheCurrentColours) {
  Screen s;
  s.gotoxy(1, 1);
  s.cputs("first");
  s.gotoxy(1, 2);
  s.cputs("second");
  s.gotoxy(1, 25);
  s.cputs("bottom");
  s.textcolor(14);
  s.textbackground(1);
  s.gotoxy(80, 25);
  s.putch('z');

  EXPECT_EQ(s.text(1, 1, 6), "second");
  EXPECT_EQ(s.text(24, 1, 6), "bottom");
  // The z was written in row 25 and is found in row 24, because the scroll comes after the write
  // and carries it along.
  EXPECT_EQ(s.at(80, 24).ch, 'z');
  EXPECT_EQ(s.at(80, 24).attr, (Attr{14, 1, false}));
  EXPECT_EQ(s.text(25), std::string(80, ' '));
  // The new row takes the colours current at the scroll, not those of the text that stood there.
  for (int x = 1; x <= 80; ++x) ASSERT_EQ(s.at(x, 25).attr, (Attr{14, 1, false})) << x;
  EXPECT_EQ(s.wherex(), 1);
  EXPECT_EQ(s.wherey(), 25);
}

TEST(Screen, BellSoundsAndTakesNoCell) {
  Screen s;
  s.gotoxy(10, 5);
  const auto before = s.generation();
  s.cputs("a\ab\a");
  EXPECT_EQ(s.text(5, 10, 12), "ab ");
  EXPECT_EQ(s.bells(), 2);
  EXPECT_EQ(s.wherex(), 12);
  EXPECT_GT(s.generation(), before);
}

TEST(Screen, CarriageReturnAndLineFeedMoveTheCursorAndOnlyALineFeedAtTheBottomScrolls) {
  Screen s;
  s.gotoxy(1, 1);
  s.cputs("keep");
  s.gotoxy(30, 7);
  // The carriage return brings the y back to column 1, and the line feed takes it down to row 8.
  s.cputs("x\r\ny");
  EXPECT_EQ(s.at(30, 7).ch, 'x');
  EXPECT_EQ(s.at(1, 8).ch, 'y');

  s.gotoxy(5, 25);
  s.putch('\r');
  EXPECT_EQ(s.text(1, 1, 4), "keep");
  s.putch('\n');
  EXPECT_EQ(s.text(1, 1, 4), "    ");
  EXPECT_EQ(s.wherey(), 25);
}

TEST(Screen, ColourRules) {
  struct Case {
    int textcolor, background;
    Attr expected;
  };
  // 138 is 128 + 10, so colour 10 blinking. Background 11 is 8 + 3 and keeps the 3; the 8 does not
  // turn into blinking. Text colour 0x1F loses its 16 and gives 15.
  const Case cases[] = {
      {138, 0, {10, 0, true}},   // +128 blinks
      {4, 11, {4, 3, false}},    // background keeps the low three bits only
      {15, 7, {15, 7, false}},
      {0x1F, 9, {15, 1, false}}, // text colour keeps the low four bits
      {132, 4, {4, 4, true}},
  };
  for (const auto& c : cases) {
    Screen s;
    s.textcolor(c.textcolor);
    s.textbackground(c.background);
    s.gotoxy(3, 3);
    s.putch('#');
    EXPECT_EQ(s.at(3, 3).attr, c.expected) << c.textcolor << "/" << c.background;
  }

  // Each setter leaves the other half of the colour alone.
  Screen s;
  s.textcolor(138);
  s.textbackground(5);
  EXPECT_EQ(s.current(), (Attr{10, 5, true}));
  s.textbackground(2);
  EXPECT_EQ(s.current(), (Attr{10, 2, true}));
  // Blinking belongs to the text colour, so a value below 128 ends it.
  s.textcolor(1);
  EXPECT_EQ(s.current(), (Attr{1, 2, false}));
}

TEST(Screen, ClrscrBlanksEveryCellInTheCurrentColoursAndHomesTheCursor) {
  Screen s;
  s.gotoxy(40, 12);
  s.cputs("text");
  s.textcolor(15);
  s.textbackground(1);
  s.clrscr();
  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) ASSERT_EQ(s.at(x, y), (Cell{' ', {15, 1, false}})) << x << "," << y;
  EXPECT_EQ(s.wherex(), 1);
  EXPECT_EQ(s.wherey(), 1);
}

TEST(Screen, GotoxyOutsideTheScreenIsIgnored) {
  Screen s;
  s.gotoxy(7, 9);
  // Nothing is clamped: one bad coordinate drops the whole move, as with 0,1, whose row would be
  // valid.
  for (auto [x, y] : {std::pair{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-3, -3}}) {
    s.gotoxy(x, y);
    EXPECT_EQ(s.wherex(), 7);
    EXPECT_EQ(s.wherey(), 9);
  }
}

TEST(Screen, CprintfFormatsIntoCellsAndHandlesLongOutput) {
  Screen s;
  s.gotoxy(1, 2);
  EXPECT_EQ(s.cprintf("%02x:%d%s", 0xab, -5, "!"), 6);
  EXPECT_EQ(s.text(2, 1, 7), "ab:-5!" + std::string(1, ' '));

  // Longer than any fixed buffer: 300 characters fill rows 3 to 6 exactly as putch would.
  s.gotoxy(1, 3);
  // 300 is 3 times 80 plus 60: rows 3 to 5 are full, and row 6 ends at column 60 with the cursor
  // on 61.
  const std::string long_text(300, 'q');
  EXPECT_EQ(s.cprintf("%s", long_text.c_str()), 300);
  EXPECT_EQ(s.text(6, 1, 60), std::string(60, 'q'));
  EXPECT_EQ(s.at(61, 6).ch, ' ');
  EXPECT_EQ(s.wherex(), 61);
  EXPECT_EQ(s.wherey(), 6);

  // Code page 437 bytes go into the cells unchanged.
  s.gotoxy(1, 8);
  s.cprintf("%c%c", 0xDA, 0xC4);
  // The cell must hold the byte unsigned: as a signed char 0xDA would be -38 and the comparison
  // would fail.
  EXPECT_EQ(s.at(1, 8).ch, 0xDA);
  EXPECT_EQ(s.at(2, 8).ch, 0xC4);
}

}  // namespace
}  // namespace okavin
