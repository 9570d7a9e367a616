// What a node sends back for each frame it hears, and what it keeps from it.
#include <gtest/gtest.h>

#include "frames.hpp"
#include "nodes/bus.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;

struct ReplyCase {
  const char* name;
  Bytes heard;
  Bytes reply;  // empty: no answer
};

// An acknowledgement repeats the address and code with no data: ack(0x05, 0x22) is 02 05 22 00 03
// 26.
Bytes ack(std::uint8_t addr, std::uint8_t code) { return frame(addr, code); }

TEST(NodeReplies, EachFrameGetsItsAnswerOrNone) {
  // The poll's expected check byte leaves out the six '0' characters, since an even number of
  // equal bytes cancels under XOR; it comes to 0x23.
  const std::vector<ReplyCase> cases = {
      {"check active", frame(0x05, 0x20), ack(0x05, 0x20)},
      {"poll", frame(0x05, 0x21),
       {0x02, 0x05, 0x21, 0x06, '0', '0', '0', '0', '0', '0', 0x03, 0x02 ^ 0x05 ^ 0x21 ^ 0x06 ^ 0x03}},
      {"preset", frame(0x05, 0x22, {'1', '2', '3', '4', '5', '6'}), ack(0x05, 0x22)},
      {"reset", frame(0x05, 0x23), ack(0x05, 0x23)},
      {"divider", frame(0x05, 0x24, {'0', '0', '0', '0', '1', '0'}), ack(0x05, 0x24)},
      {"relay on", frame(0x05, 0x25), ack(0x05, 0x25)},
      {"relay off", frame(0x05, 0x26), ack(0x05, 0x26)},
      {"setup", frame(0x05, 0x27, {0x35}), ack(0x05, 0x27)},
      {"address 1b", {0x02, 0x1B, 0x20, 0x00, 0x03, 0x3A}, {0x02, 0x1B, 0x20, 0x00, 0x03, 0x3A}},
      {"0x02 and 0x03 in the data", {0x02, 0x03, 0x22, 0x06, 0x02, 0x03, 0x41, 0x42, 0x43, 0x44, 0x03, 0x23},
       ack(0x03, 0x22)},
      {"setup byte 0x03", frame(0x05, 0x27, {0x03}), ack(0x05, 0x27)},
      {"bad check byte", {0x02, 0x05, 0x21, 0x00, 0x03, 0x26}, {}},
      {"no end byte", {0x02, 0x05, 0x21, 0x00, 0x04, 0x26}, {}},
      {"poll with a data byte", frame(0x05, 0x21, {0x30}), {}},
      {"preset with one byte", frame(0x05, 0x22, {0x31}), {}},
      {"setup without data", frame(0x05, 0x27), {}},
      {"unknown command", frame(0x05, 0x28), {}},
      {"other address", frame(0x06, 0x21), {}},
      {"address 0", frame(0x00, 0x20), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus({.nodes = {0x03, 0x05, 0x1B}});
    test::hear_all(bus, c.heard, 1000);
    // A silence far longer than the frame gap closes any frame still in progress, so its log entry
    // exists before the checks below.
    bus.idle(1'000'000);
    EXPECT_EQ(test::take_all(bus), c.reply);
    ASSERT_FALSE(bus.log().empty());
    EXPECT_EQ(bus.log().back().answered, !c.reply.empty());
    if (c.reply.empty()) {
      EXPECT_FALSE(bus.log().back().reason.empty());
    }
  }
}

// A poll reply has four bytes ahead of its six characters and two after them. The reply must
// really have come: on an empty one these iterators would run out of range.
Bytes digits_of(const Bytes& poll_reply) { return Bytes(poll_reply.begin() + 4, poll_reply.begin() + 10); }

// Sends `f` at `t` and returns the six characters of a poll that follows it 50 ms later.
Bytes command_then_poll(Bus& bus, const Bytes& f, Micros t) {
  test::hear_all(bus, f, t);
  // Takes the acknowledgement off the bus; left there, it would come first in the next take_all
  // and digits_of would cut up the wrong frame.
  test::take_all(bus);
  test::hear_all(bus, frame(0x05, 0x21), t + 50'000);
  return digits_of(test::take_all(bus));
}

TEST(NodeReplies, CommandsChangeWhatTheNodeKeeps) {
  Bus bus({.nodes = {0x05}});
  // Refers to the bus's own node, so the checks below see what each frame changed without a poll.
  Node& n = *bus.node(0x05);

  EXPECT_EQ(command_then_poll(bus, frame(0x05, 0x22, {'1', '2', '3', '4', '5', '6'}), 0),
            (Bytes{'1', '2', '3', '4', '5', '6'}));
  EXPECT_EQ(command_then_poll(bus, frame(0x05, 0x23), 1'000'000), (Bytes{'0', '0', '0', '0', '0', '0'}));

  // A divider of 20 makes one count last 20 times 100 ms, which is 2 s.
  command_then_poll(bus, frame(0x05, 0x24, {'0', '0', '0', '0', '2', '0'}), 2'000'000);
  EXPECT_EQ(n.period(), 2'000'000);
  // In 0x9F the low four bits are all set, one for each flag checked below, and the high four give
  // the delay of 9.
  command_then_poll(bus, frame(0x05, 0x27, {0x9F}), 3'000'000);
  EXPECT_TRUE(n.count_down());
  EXPECT_TRUE(n.loop_reset());
  EXPECT_TRUE(n.debounce());
  EXPECT_TRUE(n.power_on_reset());
  EXPECT_EQ(n.control_delay(), 9);

  command_then_poll(bus, frame(0x05, 0x25), 4'000'000);
  EXPECT_TRUE(n.relay());
  command_then_poll(bus, frame(0x05, 0x26), 5'000'000);
  EXPECT_FALSE(n.relay());

  // Characters that are no number are shown as sent, until the first count after them.
  bus.node(0x05)->set_divider({'0', '0', '0', '0', '0', '1'}, 6'000'000);
  test::hear_all(bus, frame(0x05, 0x22, {'A', 'B', 0x02, 0x03, 'E', 'F'}), 6'000'000);
  test::take_all(bus);
  // The 12-byte preset takes 12.5 ms on the wire at 9600 baud, so this poll follows it but comes
  // before the first 100 ms count.
  test::hear_all(bus, frame(0x05, 0x21), 6'020'000);
  EXPECT_EQ(digits_of(test::take_all(bus)), (Bytes{'A', 'B', 0x02, 0x03, 'E', 'F'}));
  // One count has passed by now. The characters counted as 0, and the count-down flag still set
  // from 0x9F takes 0 round to 999999.
  test::hear_all(bus, frame(0x05, 0x21), 6'200'000);
  EXPECT_EQ(digits_of(test::take_all(bus)), (Bytes{'9', '9', '9', '9', '9', '9'}));  // counting down
}

}  // namespace
}  // namespace okavin
