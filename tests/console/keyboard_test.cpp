/*
 * Feeds scripted key codes to a Keyboard and checks that its two kinds of read draw on the same
 * keys: bioskey gives whole codes, getch a character at a time. The script and the tests share a
 * virtual clock, so a waiting read moves the time on without a real delay.
 */
#include "console/keyboard.hpp"

#include <gtest/gtest.h>

#include "console/scripted_keys.hpp"
#include "operations/platform.hpp"

namespace okavin {
namespace {

constexpr std::uint16_t kF1 = 0x3B00, kUp = 0x4800, kCtrlC = 0x2E03;

// The order of the members matters: keys is built on clock, and kb on keys.
struct KeyboardTest : ::testing::Test {
  VirtualClock clock;
  ScriptedKeys keys{clock};
  Keyboard kb{keys};
};

TEST_F(KeyboardTest, GetchGivesZeroThenTheScanCodeHeldApartFromTheBuffer) {
  keys.key(kF1).key(kEnter).key(kUp).type("a");
  EXPECT_EQ(kb.getch(), 0);
  EXPECT_EQ(kb.bioskey(1), kEnter);  // the scan code is not in the buffer
  EXPECT_EQ(kb.bioskey(0), kEnter);
  EXPECT_EQ(kb.getch(), 0x3B);
  EXPECT_EQ(kb.getch(), 0);
  EXPECT_EQ(kb.getch(), 0x48);
  EXPECT_EQ(kb.getch(), 'a');
}

TEST_F(KeyboardTest, PeekLeavesTheKeyForTheNextReadOfEitherKind) {
  keys.type("7").key(kEnter);
  EXPECT_EQ(kb.bioskey(1), 0x0837);
  EXPECT_EQ(kb.bioskey(1), 0x0837);
  EXPECT_EQ(kb.getch(), '7');
  EXPECT_EQ(kb.bioskey(1), kEnter);
  EXPECT_EQ(kb.bioskey(0), kEnter);
  EXPECT_EQ(kb.bioskey(1), 0);
}

TEST_F(KeyboardTest, KeysArriveAtTheirTime) {
  // Both times count from the clock's start, not from the key before: x is there at 9'000, not at
  // 14'000.
  keys.key(kEnter, 5'000).type("x", 9'000);
  EXPECT_EQ(kb.bioskey(1), 0);  // not typed yet
  EXPECT_EQ(clock.now(), 0);
  EXPECT_EQ(kb.bioskey(0), kEnter);  // a waiting read sleeps until the key comes
  EXPECT_EQ(clock.now(), 5'000);
  clock.sleep_until(9'000);
  EXPECT_EQ(kb.bioskey(1), 0x2D78);
  EXPECT_EQ(kb.getch(), 'x');
  // With no key left in the script, a waiting read throws instead of hanging.
  EXPECT_THROW(kb.bioskey(0), ScriptEnded);
}

TEST_F(KeyboardTest, CtrlCEndsTheProgramFromEveryRead) {
  for (int read = 0; read < 3; ++read) {
    VirtualClock c;
    ScriptedKeys k{c, {{kCtrlC}}};
    Keyboard board{k};
    try {
      if (read == 0) board.getch();
      if (read == 1) board.bioskey(0);
      if (read == 2) board.bioskey(1);
      ADD_FAILURE() << "read " << read << " returned";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, kExitWarned) << read;
    }
  }
}

}  // namespace
}  // namespace okavin
