#include "link/uart.hpp"

#include <gtest/gtest.h>

#include "link/scripted_transport.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

using test::Script;
using test::ScriptedTransport;

constexpr Micros kMs = 1000;
constexpr Micros kTimeout = 100 * kMs;

class UartOnVirtualClock : public ::testing::Test {
 protected:
  VirtualClock clock{1'000'000};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Uart uart{clock, kTimeout, std::make_unique<ScriptedTransport>(clock, script)};

  std::vector<int> send(const std::vector<std::uint8_t>& frame) {
    std::vector<int> words;
    for (auto b : frame) words.push_back(uart.send(b));
    return words;
  }
  static std::vector<int> high_bytes(const std::vector<int>& words) {
    std::vector<int> h;
    for (int w : words) h.push_back(w >> 8);
    return h;
  }
};

// The answer test as the operations make it: a frame, a pause, then the probe frame.
struct ProbeCase {
  const char* name;
  std::vector<Micros> in_pause;  // reply byte arrivals after the pause starts
  std::vector<Micros> in_probe;  // arrivals after the probe's first send, in character times x10
  int xor_word;
};

TEST_F(UartOnVirtualClock, ProbeVerdictFollowsWhereReplyBytesFall) {
  const ProbeCase cases[] = {
      {"silence", {}, {}, 0x4000},
      {"reply in the pause", {3 * kMs, 4 * kMs, 5 * kMs}, {}, 0x4200},
      {"a single byte is no answer", {3 * kMs}, {}, 0x4000},
      {"byte in the middle of the probe", {}, {15}, 0x4100},
      {"reply, then one more byte mid-probe", {3 * kMs, 4 * kMs}, {15}, 0x4000},
  };
  uart.initialise(0xE3);
  for (const auto& c : cases) {
    send(node_frame(1, kCheckActive));
    Micros pause = clock.now();
    for (Micros t : c.in_pause) script->arrive(pause + t, {0x55});
    Micros probe_start = pause + 20 * kMs;
    for (Micros t : c.in_probe) script->arrive(probe_start + Micros(t * uart.char_time() / 10), {0x66});
    clock.sleep_until(probe_start);
    auto words = send(node_frame(2, kCheckActive));
    EXPECT_EQ(status_xor(words), c.xor_word) << c.name;
    // The next case starts from a quiet line with an empty register.
    clock.sleep_for(50 * kMs);
    while (uart.receive() != 0x8000) {
    }
  }
}

TEST_F(UartOnVirtualClock, ReplyInPauseGivesTheWorkedStatusBytes) {
  uart.initialise(0xE3);
  send(node_frame(4, kRelayOn));
  script->arrive(clock.now() + 5 * kMs, {0x02, 0x04, 0x21});
  clock.sleep_for(50 * kMs);
  auto words = send(node_frame(4, kPoll));
  EXPECT_EQ(high_bytes(words), (std::vector<int>{0x63, 0x21, 0x21, 0x21, 0x21, 0x21}));
  EXPECT_EQ(uart.receive(), 0x02) << "the register kept the first byte";
}

struct Rate {
  int setp;
  int baud;
  double ct() const { return 10e6 / baud; }  // microseconds per character
};

class Pacing : public UartOnVirtualClock, public ::testing::WithParamInterface<Rate> {};

TEST_P(Pacing, FrameGoesOutAtTheWireRate) {
  const double ct = GetParam().ct();
  uart.initialise(GetParam().setp);
  EXPECT_DOUBLE_EQ(uart.char_time(), ct);
  Micros t0 = clock.now();
  auto words = send(node_frame(9, kPoll));
  EXPECT_EQ(high_bytes(words), (std::vector<int>{0x60, 0x20, 0x20, 0x20, 0x20, 0x20}));
  // The holding register lets the second byte go at once; each later one waits one character.
  const double handed[] = {0, 0, 1, 2, 3, 4};
  ASSERT_EQ(script->writes.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(double(script->writes[i].at - t0), handed[i] * ct, 1.0) << "byte " << i;
    EXPECT_EQ(words[i] & 0xFF, script->writes[i].byte);
  }
  // The six bytes occupy the wire for six character times: the next byte is taken at 5 ct.
  uart.send(0x00);
  EXPECT_NEAR(double(clock.now() - t0), 5 * ct, 1.0);
}

TEST_P(Pacing, ShortStopIsNotAnIdleLine) {
  const double ct = GetParam().ct();
  uart.initialise(GetParam().setp);
  Micros t0 = clock.now();
  send(node_frame(9, kPoll));
  Micros wire_end = t0 + Micros(6 * ct);
  // A scheduler stop of a few milliseconds past the end of the wire: still back to back.
  clock.sleep_until(wire_end + 5 * kMs);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x20);
  clock.sleep_until(clock.now() + Micros(ct) + 15 * kMs);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x60);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pacing,
                         ::testing::Values(Rate{0x83, 1200}, Rate{0xA3, 2400}, Rate{0xE3, 9600}),
                         [](const auto& info) { return std::to_string(info.param.baud); });

TEST_F(UartOnVirtualClock, BurstReadByARunOfReceivesHasNoOverrun) {
  uart.initialise(0xE3);
  send(node_frame(5, kPoll));
  const std::initializer_list<int> reply = {0x02, 0x05, 0x21, 0x06, '1', '2',
                                             '3',  '4',  '5',  '6',  0x03, 0x26};
  script->arrive(clock.now() + 2 * kMs, reply);  // all at once, as a USB adapter hands them over
  for (int b : reply) EXPECT_EQ(uart.receive(), b);
  Micros before = clock.now();
  EXPECT_EQ(uart.receive(), 0x8000);
  EXPECT_EQ(clock.now() - before, kTimeout);
}

// A device that sends far more than anyone reads: the port holds at most kPendingBytes, asks the
// device for no more than that at a time, and what did not fit is lost with an overrun.
TEST_F(UartOnVirtualClock, FloodIsHeldToTheBoundAndWhatDidNotFitIsOverrun) {
  uart.initialise(0xE3);
  for (std::size_t i = 0; i < 3 * kPendingBytes; ++i) script->arrive_one(clock.now() + kMs, std::uint8_t(i));
  clock.sleep_for(2 * kMs);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(uart.receive(), i) << "a run takes the first bytes in order";
  EXPECT_LE(uart.pending(), kPendingBytes);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x63) << "the rest went through the register: one kept, the others lost";
  EXPECT_LE(uart.pending(), kPendingBytes);
  EXPECT_EQ(uart.receive(), 11) << "the register kept the first of them";
  EXPECT_LE(script->largest_read, kPendingBytes);
}

TEST_F(UartOnVirtualClock, LeftoverAfterARunGoesThroughTheRegister) {
  uart.initialise(0xE3);
  send(node_frame(5, kPoll));
  script->arrive(clock.now() + 2 * kMs, {0x10, 0x11, 0x12, 0x13, 0x14});
  for (int b : {0x10, 0x11, 0x12}) EXPECT_EQ(uart.receive(), b);
  // 0x13 is kept, 0x14 is lost: data ready and overrun, and overrun is cleared by that reading.
  clock.sleep_for(50 * kMs);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x63);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x21);
  EXPECT_EQ(uart.receive(), 0x13);
  EXPECT_EQ(uart.receive(), 0x8000);
}

TEST_F(UartOnVirtualClock, StaleRegisterByteComesBeforeTheReply) {
  uart.initialise(0xE3);
  script->arrive(clock.now() + 1 * kMs, {0x03, 0x27});  // the end of an earlier reply
  clock.sleep_for(20 * kMs);
  send(node_frame(5, kPoll));
  script->arrive(clock.now() + 2 * kMs, {0x02, 0x05, 0x21});
  EXPECT_EQ(uart.receive(), 0x03);
  EXPECT_EQ(uart.receive(), 0x02);
  EXPECT_EQ(uart.receive(), 0x05);
  EXPECT_EQ(uart.receive(), 0x21);
}

TEST_F(UartOnVirtualClock, ReceiveWaitsUpToTheTimeOut) {
  uart.initialise(0xE3);
  Micros t = clock.now();
  EXPECT_EQ(uart.receive(), 0x8000);
  EXPECT_EQ(clock.now(), t + kTimeout);
  script->arrive(clock.now() + 40 * kMs, {0x37});
  t = clock.now();
  EXPECT_EQ(uart.receive(), 0x37);
  EXPECT_EQ(clock.now(), t + 40 * kMs);
}

TEST_F(UartOnVirtualClock, LineErrorsAreReportedOnceAndWithTheByte) {
  uart.initialise(0xE3);
  script->arrive(clock.now() + 1 * kMs, {0x00}, kBreak);
  clock.sleep_for(20 * kMs);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x60 | kDataReady | kBreak);
  EXPECT_EQ(uart.send(0x02) >> 8, 0x20 | kDataReady) << "reading the status cleared break";
  EXPECT_EQ(uart.receive(), 0x00) << "the error was already reported by the send";
  script->arrive(clock.now() + 1 * kMs, {0x31}, kFramingError);
  EXPECT_EQ(uart.receive(), 0x0831);
}

TEST_F(UartOnVirtualClock, InitialisingAgainWithTheSameByteLeavesTheLineAlone) {
  script->modem = 0x30;
  EXPECT_EQ(uart.initialise(0xE3), 0x6030) << "idle line, modem status in the low byte";
  script->arrive(clock.now() + 1 * kMs, {0x44});
  clock.sleep_for(10 * kMs);
  EXPECT_EQ(uart.initialise(0xE3) >> 8, 0x61);
  EXPECT_EQ(script->rates, (std::vector<int>{9600}));
  EXPECT_EQ(uart.receive(), 0x44) << "no byte lost";
  uart.initialise(0x83);
  EXPECT_EQ(script->rates, (std::vector<int>{9600, 1200}));
  EXPECT_NEAR(uart.char_time(), 8333.33, 0.01);
}

TEST_F(UartOnVirtualClock, StuckWriteSetsTimeOutBit) {
  uart.initialise(0xE3);
  script->write_result = IoResult::timeout;
  EXPECT_EQ(uart.send(0x41), 0xE041);
  script->write_result = IoResult::ok;
  clock.sleep_for(20 * kMs);
  EXPECT_EQ(uart.send(0x41), 0x6041) << "a stuck write does not kill the line";
}

TEST(UartFaults, DeadLineAnswersAndReopensAtMostEvery500ms) {
  VirtualClock clock{1'000'000};
  auto first = std::make_shared<Script>();
  auto second = std::make_shared<Script>();
  std::vector<Micros> attempts;
  bool device_back = false;
  Uart uart(clock, kTimeout, std::make_unique<ScriptedTransport>(clock, first), [&] {
    attempts.push_back(clock.now());
    return device_back ? std::make_unique<ScriptedTransport>(clock, second) : nullptr;
  });
  uart.initialise(0xC3);
  first->gone = true;
  int w = uart.send(0x02);
  EXPECT_EQ(w & 0x80FF, 0x8002);
  EXPECT_FALSE(uart.connected());
  Micros t = clock.now();
  EXPECT_EQ(uart.receive(), 0x8000);
  EXPECT_EQ(clock.now(), t + kTimeout);

  // Frames every 100 ms on the dead line; the device comes back after a while.
  for (int i = 0; i < 20; ++i) {
    if (i == 12) device_back = true;
    clock.sleep_for(100 * kMs);
    uart.send(0x02);
  }
  ASSERT_GE(attempts.size(), 2u);
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], kDeviceRetryInterval);
  EXPECT_TRUE(uart.connected());
  EXPECT_EQ(second->rates, (std::vector<int>{4800})) << "the rate is applied again";
  EXPECT_FALSE(second->writes.empty());
  EXPECT_EQ(uart.send(0x02) & 0x8000, 0);
}

// The device was unplugged and plugged in again while the console waited for the operator: the port
// finds out at the operation's first send, opens the device again at once and sends the byte there.
TEST(UartFaults, DeviceReplacedDuringAPromptTakesTheOperationsFirstByte) {
  VirtualClock clock{1'000'000};
  auto first = std::make_shared<Script>();
  auto second = std::make_shared<Script>();
  Uart uart(clock, kTimeout, std::make_unique<ScriptedTransport>(clock, first),
            [&] { return std::make_unique<ScriptedTransport>(clock, second); });
  uart.initialise(0xE3);
  first->gone = true;
  clock.sleep_for(100 * kMs);
  uart.retry_now();
  EXPECT_EQ(uart.send(0x02) & 0x80FF, 0x0002);
  ASSERT_EQ(second->writes.size(), 1u);
  EXPECT_EQ(second->writes[0].byte, 0x02);
  EXPECT_EQ(second->rates, (std::vector<int>{9600}));
  EXPECT_EQ(uart.losses(), 1);
}

}  // namespace
}  // namespace okavin
