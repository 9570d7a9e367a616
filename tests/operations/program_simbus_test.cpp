// Start-up through the emulated serial port onto the simulated node bus, on the virtual clock.
#include <gtest/gtest.h>

#include <memory>

#include "link/bios_serial.hpp"
#include "support/sim_line.hpp"
#include "program_fixture.hpp"

namespace okavin::testing {
namespace {

struct BusRig {
  BusRig() : line(BusOptions{{1, 2}}) {}
  std::optional<int> run() {
    try {
      return run_program(io);
    } catch (const ScriptEnded&) {
      return std::nullopt;
    }
  }
  SimLine line;
  std::unique_ptr<SerialService> bios = make_bios_serial(PortOptions{}, line.clock(), line.factory());
  RecordingSerial serial{bios.get()};
  Screen screen;
  ScriptedKeys keys{line.clock()};
  Keyboard keyboard{keys};
  Platform io{screen, keyboard, serial, line.clock()};
};

// The port runs at the chosen rate and the start-up frame goes out as one frame, byte after byte at
// the wire rate, to node 2, which answers it.
TEST(StartUpOnTheBus, FrameAtTheChosenRateReachesNode2) {
  const struct {
    const char* answers;
    int baud;
    const char* device;
  } cases[] = {{"1\r0\r", 1200, "/dev/ttyS0"}, {"2\r3\r", 9600, "/dev/ttyS1"}};
  for (const auto& c : cases) {
    BusRig rig;
    rig.keys.type(c.answers);
    EXPECT_FALSE(rig.run());
    EXPECT_EQ(rig.line.opened(), std::vector<std::string>{c.device});
    EXPECT_EQ(rig.line.bus().baud(), c.baud);
    const auto frames = rig.line.sent_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, (std::vector<std::uint8_t>{0x02, 0x02, 0x20, 0x00, 0x03, 0x23}));
    const auto& sent = rig.line.sent();
    ASSERT_EQ(sent.size(), 6u);
    const Micros char_time = 10'000'000 / c.baud;
    const Micros span = sent.back().time - sent.front().time;
    // The first two bytes go in at once (holding register and shifter), each later one a character
    // time after the one before.
    EXPECT_NEAR(static_cast<double>(span), 4.0 * char_time, char_time * 0.05) << c.baud;
    rig.line.bus().idle(rig.line.clock().now() + 1'000'000);
    ASSERT_FALSE(rig.line.bus().log().empty());
    EXPECT_TRUE(rig.line.bus().log().front().answered);
    for (const auto& call : rig.serial.calls) EXPECT_NE(call.function, 2);  // nothing is received
  }
}

}  // namespace
}  // namespace okavin::testing
