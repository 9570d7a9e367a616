// The pauses between frames: at 9600 and 4800 every reply of the demo bus is in before the pause
// that follows it ends, so waiting for a quiet line changes nothing there: the same calls at the same
// times as with --fixed-pauses, which keeps every pause exactly its own length. At 1200 the fixed
// pauses leave every acknowledgement running into the probe that judges it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_rig.hpp"
#include "console/keyboard.hpp"
#include "nodes/demo.hpp"
#include "protocol/frame.hpp"

namespace okavin::testing {
namespace {

const BusOptions kDemo{.nodes = demo_nodes(), .turnaround = 2'000};

// The console on the demo bus with these port options; the operator answers the port and rate
// questions at once and types `keys` a second later, as the menu comes up.
std::vector<TimedCall> console_calls(const PortOptions& ports, int baud, const std::string& keys,
                                     Micros enter_at = 0) {
  BusOptions bus = kDemo;
  bus.baud = baud;
  ConsoleRun console(bus);
  console.line.bios = make_bios_serial(ports, console.line.sim.clock(), console.line.sim.factory());
  console.line.serial.rebind(*console.line.bios);
  const char* choice = baud == 4800 ? "2" : "3";
  console.keys.type(std::string("1\r") + choice + "\r").type(keys, kStart + 1'000'000);
  if (enter_at) console.keys.key(kEnter, enter_at);
  console.run();
  return console.line.serial.calls;
}

TEST(Pauses, AtTheFasterRatesEveryPauseIsTheOperationsOwn) {
  const struct {
    const char* name;
    std::string keys;
    Micros enter_at;  // Polling data's refresh ends with an Enter due then
  } operations[] = {
      {"check active", "2\r", 0},
      {"polling data", "15\r", kStart + 4'000'000},
      {"preset", "31a\r123456\r", 0},
      {"set divider", "4b\r000010\r", 0},
      {"reset node", "53\r\r", 0},
      {"setup", "65\r1\r0\r1\r0\r3\r\r", 0},
      {"set relay", "71b\r1\r\r", 0},
  };
  PortOptions fixed;
  fixed.fixed_pauses = true;
  for (const auto& op : operations) {
    for (const int baud : {9600, 4800}) {
      SCOPED_TRACE(std::string(op.name) + " at " + std::to_string(baud));
      const auto quiet = console_calls(PortOptions{}, baud, op.keys, op.enter_at);
      const auto exact = console_calls(fixed, baud, op.keys, op.enter_at);
      ASSERT_GT(exact.size(), 12u);  // the start-up frame and the operation's frames
      EXPECT_EQ(quiet, exact);
    }
  }
}

TEST(Pauses, FixedPausesAt1200LeaveNoAnswerJudged) {
  CommandRun command(BusOptions{.nodes = {0x02, 0x1B}, .baud = 1200});
  ASSERT_FALSE(command.parse({"scan", "--baud", "1200", "--fixed-pauses"}));
  EXPECT_EQ(command.run(), 4);
  // The acknowledgements of 02 and 1b run into the frames that judge them. What they leave in the
  // windows of 03 and 1c (and the start-up frame's acknowledgement in 01's) names 02 and 1b: those
  // three are judged, not there.
  EXPECT_EQ(command.out.text(),
            "present: none\nnot judged: 02 1b (bytes came in while the probe went out)\n"
            "not judged: ff (no frame follows the one to ff)\n");
  // No further look at them, and no wait for a quiet line: the sweep's own 256 frames after the
  // start-up frame, and nothing more.
  EXPECT_EQ(command.line.sim.sent_frames().size(), 257u);
}

// A scan through a device that hands each reply over whole: its sweep's probes go at their time, so
// the frames to the addresses nobody answers follow each other as the console's pauses make them
// (frame starts 50 ms and four character times apart at 1200); the nodes there are heard at the look
// that follows, and listed.
TEST(Pauses, AScanThroughAWholeReplyDeviceKeepsItsSweepsPauses) {
  CommandRun command(BusOptions{.nodes = {0x05, 0x40}, .burst = true, .baud = 1200});
  ASSERT_FALSE(command.parse({"scan", "--baud", "1200"}));
  EXPECT_EQ(command.run(), 0);
  EXPECT_EQ(command.out.text(), "present: 05 40\nnot judged: ff (no frame follows the one to ff)\n");
  const auto frames = command.line.sim.sent_frames();
  std::vector<Micros> starts;  // the sweep's frames to 10 .. 3f, where nobody answers
  for (const auto& f : frames)
    if (f.bytes[2] == kCheckActive && f.bytes[1] >= 0x10 && f.bytes[1] <= 0x3F && starts.size() < 0x30)
      starts.push_back(f.time);
  ASSERT_EQ(starts.size(), 0x30u);
  const Micros ct = 8'334;
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 50'000 + 4 * ct, 10) << i;
}

}  // namespace
}  // namespace okavin::testing
