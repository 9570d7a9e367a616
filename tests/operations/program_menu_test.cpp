// The menu loop: Exit, a key outside the menu, and the Enter handling after it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/clock.hpp"
#include "program_fixture.hpp"

namespace okavin::testing {
namespace {

constexpr const char* kStartUp = "1\r3\r";
constexpr Micros kLater = 1'000'000;  // a key typed after the program has looked for one
const std::string kWarning = "       Type enter key only!        ";

struct MenuRig : ProgramRig {
  MenuRig() { keys.type(kStartUp); }
  // Keys typed at the menu, each only when the program asks for it.
  MenuRig& then(std::initializer_list<std::uint16_t> codes) {
    for (auto code : codes) keys.key(code, kLater * ++typed);
    return *this;
  }
  int typed = 0;
};

const std::uint16_t kEight = key_for_char('8');
const std::uint16_t kX = key_for_char('x');
const std::uint16_t kY = key_for_char('y');
const std::uint16_t kZero = key_for_char('0');

bool shows_menu(const Screen& s) {
  return s.text(19, 31, 45) == "Select choice ?" && s.wherex() == 46 && s.wherey() == 19 &&
         s.text(10, 32, 35) == "Exit";
}

TEST(MenuLoop, ExitClearsTheScreenWhiteOnBlueAndSendsNothing) {
  MenuRig rig;
  rig.then({kZero});
  EXPECT_EQ(rig.run(), kExitMenu);
  for (int y = 1; y <= Screen::kRows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x) ASSERT_EQ(rig.screen.at(x, y), (Cell{' ', attr(15, 1)}));
  EXPECT_EQ(rig.screen.wherex(), 1);
  EXPECT_EQ(rig.screen.wherey(), 1);
  EXPECT_EQ(rig.serial.calls.size(), 7u);  // the initialise call and the start-up frame only
}

// A key outside the menu changes nothing; the next key is the first of the Enter handling.
TEST(MenuLoop, KeyOutsideTheMenuLeavesTheScreenAndEnterRedrawsIt) {
  for (std::uint16_t key : {kEight, key_for_char('q'), key_for_char('9'), kEsc}) {
    MenuRig rig;
    rig.then({key, kEnter, kZero});
    EXPECT_EQ(rig.run(), kExitMenu) << key;
    // waits: ..., the menu read, the Enter wait, the menu read again
    const size_t n = rig.waits.size();
    ASSERT_GE(n, 3u);
    EXPECT_TRUE(shows_menu(rig.waits[n - 3]));
    EXPECT_TRUE(same_cells(rig.waits[n - 3], rig.waits[n - 2])) << key;
    EXPECT_TRUE(shows_menu(rig.waits[n - 1]));
    EXPECT_EQ(rig.screen.bells(), 0);
  }
}

// Every key but the full Enter code earns the warning: white on blue, columns 21 to 55, one bell.
TEST(EnterHandling, StrayKeyGivesTheWarningThenEnterGivesTheMenu) {
  for (std::uint16_t stray : {kX, kCtrlM, kEsc, kF1}) {
    MenuRig rig;
    rig.then({kEight, stray, kEnter, kZero});
    EXPECT_EQ(rig.run(), kExitMenu) << stray;
    const size_t n = rig.waits.size();
    const Screen& warned = rig.waits[n - 2];
    EXPECT_EQ(warned.text(19, 19, 20), "\xC0\xC4");
    EXPECT_EQ(warned.text(19, 21, 55), kWarning);
    EXPECT_TRUE(colours_are(warned, 19, 21, 55, attr(15, 1)));
    EXPECT_EQ(warned.text(19, 56, 57), "\xC4\xD9");
    EXPECT_EQ(warned.bells(), 1);
    EXPECT_TRUE(shows_menu(rig.waits[n - 1]));
    EXPECT_EQ(rig.screen.bells(), 1);
  }
}

TEST(EnterHandling, SecondStrayKeyEndsWithTheScreenAsTheWarningLeftIt) {
  MenuRig warned;
  warned.then({kEight, kX});
  EXPECT_FALSE(warned.run());
  MenuRig rig;
  rig.then({kEight, kX, kY});
  EXPECT_EQ(rig.run(), kExitWarned);
  EXPECT_TRUE(same_cells(rig.screen, warned.last_wait()));
  EXPECT_EQ(rig.screen.text(19, 28, 47), "Type enter key only!");
  EXPECT_EQ(rig.screen.bells(), 1);
  EXPECT_EQ(rig.serial.calls.size(), 7u);
}

// An Enter typed ahead of the peek: the bar is drawn empty, no warning, no bell, then the menu.
TEST(EnterHandling, TypedAheadEnterGivesAnEmptyBarAndNoBell) {
  MenuRig rig;
  rig.then({kEight});
  rig.keys.key(kX, kLater * 2).key(kEnter, kLater * 2).key(kZero, kLater * 3);
  EXPECT_EQ(rig.run(), kExitMenu);
  const size_t n = rig.waits.size();
  const Screen& bar = rig.waits[n - 2];
  EXPECT_EQ(bar.text(19, 19, 57), "\xC0" + std::string(37, '\xC4') + "\xD9");
  EXPECT_TRUE(colours_are(bar, 19, 19, 57, attr(1, 1)));
  EXPECT_EQ(bar.current(), attr(15, 1));
  EXPECT_EQ(bar.wherex(), 21);
  EXPECT_TRUE(shows_menu(rig.waits[n - 1]));
  EXPECT_EQ(rig.screen.bells(), 0);
}

TEST(EnterHandling, TwoStrayKeysAfterAKeyOutsideTheMenuEndTheProgram) {
  MenuRig rig;
  rig.then({key_for_char('a'), kEnter, kEight, kX, kY});
  EXPECT_EQ(rig.run(), kExitWarned);
  EXPECT_EQ(rig.screen.text(19, 21, 55), kWarning);
}

// A key without a character reads as 0 at the menu (outside it); its scan code is the next menu
// character. Alt+B carries scan code 0x30, which the menu takes as "0".
TEST(MenuLoop, KeyWithoutCharacterThenItsScanCodeAsTheNextMenuKey) {
  MenuRig rig;
  rig.then({kAltB, kEnter});
  EXPECT_EQ(rig.run(), kExitMenu);
  EXPECT_EQ(rig.screen.at(40, 12), (Cell{' ', attr(15, 1)}));
  EXPECT_EQ(rig.screen.bells(), 0);

  // F1's scan code 0x3B is ';', outside the menu, so it opens a second Enter handling of its own.
  MenuRig f1;
  f1.then({kF1, kEnter, kX, kEnter, kZero});
  EXPECT_EQ(f1.run(), kExitMenu);
  EXPECT_EQ(f1.screen.bells(), 1);
}

struct DispatchCase {
  char key;
  int x, y;
  const char* title;
};
inline std::ostream& operator<<(std::ostream& os, const DispatchCase& c) { return os << "key " << c.key; }


class MenuDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Each menu key opens its own operation: the first screen it shows after the menu carries its title.
TEST_P(MenuDispatch, KeyOpensItsOperation) {
  const DispatchCase c = GetParam();
  ProgramRig rig;
  rig.keys.type("2\r1\r").key(key_for_char(static_cast<unsigned char>(c.key)), kLater);
  EXPECT_FALSE(rig.run());
  size_t menu_at = 0;
  for (size_t i = 0; i < rig.waits.size(); ++i)
    if (shows_menu(rig.waits[i])) menu_at = i;
  ASSERT_GT(menu_at, 0u);
  ASSERT_LT(menu_at + 1, rig.waits.size());
  const Screen& first = rig.waits[menu_at + 1];
  const std::string title = c.title;
  EXPECT_EQ(first.text(c.y, c.x, c.x + static_cast<int>(title.size()) - 1), title);
}

INSTANTIATE_TEST_SUITE_P(Keys1To7, MenuDispatch,
                         ::testing::Values(DispatchCase{'1', 31, 8, " POLLING DATA "},
                                           DispatchCase{'2', 33, 5, "CHECK ACTIVE"},
                                           DispatchCase{'3', 31, 8, " PRESET ACTIVE "},
                                           DispatchCase{'4', 29, 8, " SET DIVIDER ACTIVE "},
                                           DispatchCase{'5', 32, 8, " RESET ACTIVE "},
                                           DispatchCase{'6', 32, 8, " SETUP ACTIVE "},
                                           DispatchCase{'7', 32, 8, " SET RELAY ACTIVE "}));

// The operations get the start-up's line settings: Check active sweeps on the chosen port and paces
// by the baud choice (50 ms, then 255 pauses of 40 ms at 2400 baud).
TEST(MenuDispatch, CheckActiveGetsThePortAndTheBaudChoice) {
  ProgramRig rig;
  rig.keys.type("2\r1\r").key(key_for_char('2'), kLater);
  EXPECT_FALSE(rig.run());  // ends at the Enter handling after the sweep
  EXPECT_EQ(rig.clock.now(), kLater + (50 + 255 * 40) * Micros{1000});
  EXPECT_EQ(rig.serial.calls.size(), 7u + 256 * 6);
  for (const auto& call : rig.serial.calls) ASSERT_EQ(call.port, 1);
}

}  // namespace
}  // namespace okavin::testing
