// The nodes' replies seen through the emulated port: whether the answer test passes depends only on
// where the reply bytes fall, so these run the real serial service over the simulated line.
#include <gtest/gtest.h>

#include "frames.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "support/sim_line.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;

struct Console {
  explicit Console(std::vector<int> nodes) : line({.nodes = std::move(nodes)}) {
    serial = make_bios_serial(PortOptions{}, line.clock(), line.factory());
    EXPECT_EQ(serial->open(0), "");
  }
  void init(int baud) {
    serial->bioscom(0, parameter_byte(baud_choice(baud)), 0);
  }
  int send(const Bytes& f) {
    int x = 0;
    for (auto b : f) x ^= serial->bioscom(1, b, 0);
    return x;
  }
  void pause(Micros ms) { line.clock().sleep_for(ms * 1000); }

  SimLine line;
  std::unique_ptr<SerialLine> serial;
};

struct VerdictCase {
  const char* name;
  int baud;
  Bytes before;  // the frame before the pause
  Micros pause_ms;
  std::uint8_t probe_to;
  bool pass;
};

TEST(AnswerVerdicts, AReplyInsideThePauseMakesTheProbePass) {
  const std::vector<VerdictCase> cases = {
      // Set relay: relay frame, 50 ms, probe.
      {"relay on, present, 9600", 9600, frame(0x07, 0x25), 50, 0x07, true},
      {"relay on, absent, 9600", 9600, frame(0x20, 0x25), 50, 0x20, false},
      {"relay on, present, 4800", 4800, frame(0x07, 0x25), 50, 0x07, true},
      {"relay on, absent, 4800", 4800, frame(0x20, 0x25), 50, 0x20, false},
      // Preset: a 12-byte command frame; its acknowledgement still fits the 50 ms.
      {"preset, present, 4800", 4800, frame(0x1B, 0x22, {'1', '2', '3', '4', '5', '6'}), 50, 0x1B, true},
      // Polling data's sweep: the 12-byte poll reply inside 50 ms.
      {"poll, present, 9600", 9600, frame(0x03, 0x21), 50, 0x03, true},
      {"poll, present, 4800", 4800, frame(0x03, 0x21), 50, 0x03, true},
      // Check active: the verdict on node n is read from the frame to n + 1, after Z.
      {"check active 9600, node answered", 9600, frame(0x0C, 0x20), 20, 0x0D, true},
      {"check active 9600, nobody", 9600, frame(0x0D, 0x20), 20, 0x0E, false},
      {"check active 4800, node answered", 4800, frame(0x0C, 0x20), 30, 0x0D, true},
      {"check active 4800, nobody", 4800, frame(0x0D, 0x20), 30, 0x0E, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console pc({0x03, 0x07, 0x0C, 0x1B});
    pc.init(c.baud);
    pc.pause(100);
    pc.send(c.before);
    pc.pause(c.pause_ms);
    const std::uint8_t code = c.before[2] == 0x20 ? 0x20 : 0x21;
    EXPECT_EQ(pc.send(frame(c.probe_to, code)) == 0x4200, c.pass);
  }
}

TEST(AnswerVerdicts, AtTwelveHundredBaudTheAcknowledgementRunsIntoTheProbe) {
  // Set relay at 1200 baud with node 07 present. The relay frame's last send returns at 4 ct (33.3 ms)
  // and the probe starts 50 ms later, at 83.3 ms. The acknowledgement starts 2 ms after the frame has
  // left the wire (50 ms) and its bytes are through at 60.3, 68.7, 77.0, 85.3, 93.7 and 102.0 ms. The
  // probe's sends sample the line at 83.3, 83.3, 91.7, 100.0, 108.3 and 116.7 ms:
  //   send 1: three bytes came in the pause: one held, two lost  -> 0x63 (TEMT, THRE, OE, DR)
  //   send 2: nothing new                                           -> 0x21
  //   sends 3, 4, 5: one more byte each, lost on the full register  -> 0x23 each
  //   send 6: nothing new                                           -> 0x21
  // XOR 0x63 ^ 0x21 ^ 0x23 ^ 0x23 ^ 0x23 ^ 0x21 = 0x40: the answer test fails although the node
  // answered, as it does on the PC at this rate. The bus keeps the reply as long as the wire makes it.
  Console pc({0x07});
  pc.init(1200);
  pc.pause(100);
  pc.send(frame(0x07, 0x25));
  pc.pause(50);
  std::vector<int> high;
  for (auto b : frame(0x07, 0x21)) high.push_back(pc.serial->bioscom(1, b, 0) >> 8);
  EXPECT_EQ(high, (std::vector<int>{0x63, 0x21, 0x23, 0x23, 0x23, 0x21}));
  EXPECT_TRUE(pc.line.bus().log().at(0).answered);
}

}  // namespace
}  // namespace okavin
