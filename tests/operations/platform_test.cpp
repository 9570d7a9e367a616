/*
 * Drives Platform against a cell screen, scripted keys, a virtual clock and a recording serial
 * line, with a flush callback that only counts. The serial double reads that same counter at each
 * call, so the tests can check whether a flush came before a send or a receive.
 */
#include "operations/platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/scripted_keys.hpp"
#include "support/forwarding_line.hpp"

namespace okavin {
namespace {

// Records the serial calls together with how many times the program had flushed before each.
struct RecordingSerial final : test::ForwardingLine {
  struct Call {
    int function, byte, port, flushes;
  };
  std::vector<Call> calls;
  // Must point at a counter before the first bioscom call, which reads through it; SetUp does
  // this.
  const int* flushes = nullptr;
  int bioscom(int function, int byte, int port) override {
    calls.push_back({function, byte, port, *flushes});
    return 0x6000 | (byte & 0xFF);
  }
};

struct PlatformTest : ::testing::Test {
  VirtualClock clock{1'000};
  ScriptedKeys keys{clock};
  Keyboard keyboard{keys};
  Screen screen;
  RecordingSerial serial;
  int flushes = 0;
  Platform io{screen, keyboard, serial, clock, [this] { ++flushes; }};
  void SetUp() override { serial.flushes = &flushes; }
};

TEST_F(PlatformTest, DelayFlushesThenSleepsItsMilliseconds) {
  io.delay(50);
  // The clock counts microseconds: 1'000 at the start plus 50 ms gives 51'000.
  EXPECT_EQ(clock.now(), 51'000);
  EXPECT_EQ(flushes, 1);
  io.delay(0);
  EXPECT_EQ(clock.now(), 51'000);
}

TEST_F(PlatformTest, OnlyReceivingFromTheLineFlushesFirst) {
  io.initialise(1, 0xC3);
  EXPECT_EQ(io.send_frame(1, {0x02, 0x02, 0x20, 0x00, 0x03, 0x23}),
            (std::vector<int>{0x6002, 0x6002, 0x6020, 0x6000, 0x6003, 0x6023}));
  io.receive(1);
  // One initialise call, six sends and one receive.
  ASSERT_EQ(serial.calls.size(), 8u);
  EXPECT_EQ(serial.calls[0].function, 0);
  EXPECT_EQ(serial.calls[0].byte, 0xC3);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(serial.calls[i].function, 1);
    EXPECT_EQ(serial.calls[i].port, 1);
    EXPECT_EQ(serial.calls[i].flushes, 0);
  }
  EXPECT_EQ(serial.calls[7].function, 2);
  EXPECT_EQ(serial.calls[7].flushes, 1);
}

TEST_F(PlatformTest, KeyWaitsFlushAndPeeksNeedNot) {
  keys.type("8").key(kEnter).type("3\r");
  // The peek leaves '8' in place, so the getch below still gets it.
  EXPECT_EQ(io.bioskey(1), 0x0938);
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(io.getch(), '8');
  EXPECT_EQ(io.bioskey(0), kEnter);
  EXPECT_EQ(flushes, 2);
  screen.gotoxy(10, 10);
  EXPECT_EQ(io.scanf_d(), 3);
  EXPECT_EQ(flushes, 4);  // one per key read
  EXPECT_EQ(screen.text(10, 10, 10), "3");
}

TEST_F(PlatformTest, CprintfWritesIntoTheScreen) {
  io.textcolor(10);
  io.textbackground(1);
  io.gotoxy(25, 19);
  // The bell counts in the return value but takes no cell: 12 + 1 = 13, while the cursor moves
  // from 25 to 37.
  EXPECT_EQ(io.cprintf("%s", "Not connect:\a"), 13);
  EXPECT_EQ(screen.text(19, 25, 36), "Not connect:");
  EXPECT_EQ(screen.at(25, 19).attr, (Attr{10, 1, false}));
  EXPECT_EQ(screen.bells(), 1);
  EXPECT_EQ(screen.wherex(), 37);
}

}  // namespace
}  // namespace okavin
