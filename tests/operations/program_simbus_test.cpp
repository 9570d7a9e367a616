// Start-up through the emulated serial port onto the simulated node bus, on the virtual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "link/bios_serial.hpp"
#include "support/sim_line.hpp"
#include "program_fixture.hpp"

namespace okavin::testing {
namespace {

struct BusRig {
  explicit BusRig(BusOptions bus = BusOptions{{1, 2}}, PortOptions ports = {}) : line(std::move(bus)), ports(std::move(ports)) {}
  std::optional<int> run() {
    try {
      return run_program(io);
    } catch (const ScriptEnded&) {
      return std::nullopt;
    }
  }
  SimLine line;
  PortOptions ports;
  std::unique_ptr<SerialLine> bios = make_bios_serial(ports, line.clock(), line.factory());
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

// Set relay 0a and then, typed ahead, Set relay 0b (not there) at 1200 baud, on a device that hands
// each reply over whole once its last byte is through. Where the poll reply to 0a's probe is handed
// over while 0b's frames go out (every time with the pauses fixed), 0b's probe passes on it: the
// screen shows what the answer test made of that, as the console always did, and the trace says that
// the verdict on 0b does not stand, since what came named 0a.
TEST(TypedAheadOnTheBus, AVerdictOnAnotherNodesReplyIsToldInTheTrace) {
  for (const bool echo : {false, true}) for (const bool fixed : {false, true}) {
    SCOPED_TRACE(std::string(echo ? "echoing" : "not echoing") + (fixed ? ", fixed pauses" : ""));
    const std::string trace = "/tmp/okavin-typed-ahead-" + std::to_string(::getpid()) + ".trace";
    ::unlink(trace.c_str());
    std::vector<std::string> results;  // the result line at each wait for a key
    {
      PortOptions ports;
      ports.echo = echo;
      ports.fixed_pauses = fixed;
      ports.trace_path = trace;
      BusRig rig({.nodes = {0x0a}, .burst = true, .echo = echo, .baud = 1200}, ports);
      // A first Set relay 0a lets the port learn how long the device holds a reply; the second is
      // typed together with the one to 0b, which waits in the keyboard buffer meanwhile.
      rig.keys.type("1\r0\r7a\r1\r\r").type("7a\r1\r\r7b\r1\r\r", 1'000'000);
      Platform io{rig.screen, rig.keyboard, rig.serial, rig.line.clock(),
                  [&] { results.push_back(rig.screen.text(19, 25, 36)); }};
      try {
        run_program(io);
      } catch (const ScriptEnded&) {
      }
    }
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(trace.c_str());
    std::vector<std::string> shown;
    for (const auto& r : results)
      if ((r == " Complet   :" || r == "Not connect:") && (shown.empty() || shown.back() != r)) shown.push_back(r);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), " Complet   :") << "0a took its frame";
    const bool told = text.find("? port 1: verdict on 0b (pass) does not stand: what came before the probe was "
                                "another node's reply") != std::string::npos;
    EXPECT_TRUE(shown.back() == "Not connect:" || told) << text;
    // With the pauses fixed, 0b's probe passes on 0a's reply every time: the trace must say so.
    if (fixed) {
      EXPECT_TRUE(told) << text;
    }
  }
}

}  // namespace
}  // namespace okavin::testing
