// The simulated line as the emulated port sees it: bytes out at the clock's time, replies that move the
// clock when waited for, a line that can die and come back.
#include <gtest/gtest.h>

#include "frames.hpp"
#include "support/sim_line.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;

std::unique_ptr<Transport> open(SimLine& line, const std::string& dev = "/dev/ttyS0") {
  std::string error;
  auto t = line.factory()(dev, error);
  EXPECT_TRUE(t) << error;
  return t;
}

TEST(SimTransport, WaitingForAReplyMovesTheClockToItsFirstByte) {
  SimLine line({.nodes = {0x05}}, 1'000'000);
  auto port = open(line);
  for (auto b : frame(0x05, 0x21)) ASSERT_EQ(port->write_byte(b, 0), IoResult::ok);

  std::vector<RxByte> rx;
  EXPECT_EQ(port->read_ready(rx, kPendingBytes), IoResult::ok);
  EXPECT_TRUE(rx.empty());
  ASSERT_TRUE(port->wait_readable(line.clock().now() + 100'000));
  // Six bytes on the wire, the turnaround, the first reply byte: 6 ct + 2 ms + ct after the hand-over.
  EXPECT_EQ(line.clock().now(), 1'000'000 + 2000 + 7292);
  ASSERT_EQ(port->read_ready(rx, kPendingBytes), IoResult::ok);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].value, 0x02);

  // With nothing more to come, a wait runs to its deadline.
  line.clock().sleep_for(20'000);
  rx.clear();
  port->read_ready(rx, kPendingBytes);
  EXPECT_EQ(rx.size(), 11u);
  const Micros deadline = line.clock().now() + 100'000;
  EXPECT_FALSE(port->wait_readable(deadline));
  EXPECT_EQ(line.clock().now(), deadline);
}

TEST(SimTransport, RateAndSentBytesReachTheBus) {
  SimLine line({.nodes = {0x05}});
  auto port = open(line);
  port->set_rate(1200);
  EXPECT_EQ(line.bus().baud(), 1200);
  port->write_byte(0x55, 0);
  line.clock().sleep_for(30'000);
  for (auto b : frame(0x05, 0x23)) port->write_byte(b, 0);
  line.clock().sleep_for(50'000);
  for (auto b : frame(0x05, 0x22, {'1', '2', '3', '4', '5', '6'})) port->write_byte(b, 0);
  for (auto b : frame(0x05, 0x21)) port->write_byte(b, 0);  // straight after, no pause

  ASSERT_EQ(line.sent().size(), 1u + 6 + 12 + 6);
  EXPECT_EQ(line.sent()[1].time, 30'000);
  const auto frames = line.sent_frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].bytes, Bytes{0x55});
  EXPECT_EQ(frames[1].bytes, frame(0x05, 0x23));
  EXPECT_EQ(frames[1].time, 30'000);
  EXPECT_EQ(frames[2].bytes, frame(0x05, 0x22, {'1', '2', '3', '4', '5', '6'}));
  EXPECT_EQ(frames[3].bytes, frame(0x05, 0x21));
  EXPECT_EQ(frames[3].time, 80'000);
}

TEST(SimTransport, ADeadLineLosesBytesUntilItComesBack) {
  SimLine line({.nodes = {0x05}});
  auto port = open(line);
  for (auto b : frame(0x05, 0x21)) port->write_byte(b, 0);
  line.set_dead(true);
  EXPECT_EQ(port->write_byte(0x02, 0), IoResult::gone);
  EXPECT_TRUE(port->wait_readable(line.clock().now() + 100'000));  // the hang-up is there at once
  line.clock().sleep_for(50'000);
  std::vector<RxByte> rx;
  EXPECT_EQ(port->read_ready(rx, kPendingBytes), IoResult::gone);
  EXPECT_TRUE(rx.empty());

  std::string error;
  EXPECT_FALSE(line.factory()("/dev/ttyUSB0", error));
  EXPECT_EQ(error, "/dev/ttyUSB0: no such device");

  line.set_dead(false);
  auto again = open(line, "/dev/ttyUSB0");
  EXPECT_EQ(again->read_ready(rx, kPendingBytes), IoResult::ok);
  EXPECT_TRUE(rx.empty());  // the reply went down with the line
  for (auto b : frame(0x05, 0x21)) again->write_byte(b, 0);
  line.clock().sleep_for(50'000);
  again->read_ready(rx, kPendingBytes);
  EXPECT_EQ(rx.size(), 12u);
  EXPECT_EQ(line.opened(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB0"}));
}

}  // namespace
}  // namespace okavin
