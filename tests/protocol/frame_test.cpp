/*
 * Pins the bytes node_frame puts on the line and the verdict drawn from the status words of a
 * six-byte kPoll probe. Each send of a probe byte yields one word, status in the high byte and the
 * sent byte in the low one. The tests build such words from tables, fold them with status_xor and
 * pass the result to answer_test. Because XOR can hide what happened at a single send,
 * probe_disturbance is checked on the separate words as well. Nothing here opens a port or waits
 * on a clock.
 */
#include <gtest/gtest.h>

#include <array>

#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

struct FrameCase {
  // Wider than a byte on purpose: 0x1A5 must go out as 0xA5, so only the low eight bits reach the
  // frame.
  int address;
  int code;
  std::vector<int> data;
  std::vector<std::uint8_t> bytes;
};

TEST(NodeFrame, LayoutAndCheckByte) {
  // Expected layout: 0x02, address, code, data count, the data, 0x03, then the XOR of everything
  // before it. For address 5 and kPoll, 02^05^21^00^03 gives 25.
  const FrameCase cases[] = {
      {0x02, kCheckActive, {}, {0x02, 0x02, 0x20, 0x00, 0x03, 0x23}},
      {0x05, kPoll, {}, {0x02, 0x05, 0x21, 0x00, 0x03, 0x25}},
      {0x1A5, kPoll, {}, {0x02, 0xA5, 0x21, 0x00, 0x03, 0x85}},
      {0x01, kPreset, {'1', '2', '3', '4', '5', '6'},
       {0x02, 0x01, 0x22, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x03, 0x23}},
      {0x1A, kPreset, {'1', '2', '3', '4', '5', '6'},
       {0x02, 0x1A, 0x22, 0x06, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x03, 0x38}},
      {0x01, kDivider, {'0', '0', '0', '1', '0', '0'},
       {0x02, 0x01, 0x24, 0x06, 0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x03, 0x23}},
      // STX and ETX values inside the data go out unchanged: no escaping.
      {0x03, kPreset, {0x02, 0x03, 0x41, 0x42, 0x43, 0x44},
       {0x02, 0x03, 0x22, 0x06, 0x02, 0x03, 0x41, 0x42, 0x43, 0x44, 0x03, 0x23}},
      {0x07, kRelayOn, {}, {0x02, 0x07, 0x25, 0x00, 0x03, 0x23}},
      {0x07, kRelayOff, {}, {0x02, 0x07, 0x26, 0x00, 0x03, 0x20}},
      {0x05, kSetup, {0x35}, {0x02, 0x05, 0x27, 0x01, 0x35, 0x03, 0x17}},
      // Only the low eight bits of a data value go on the line.
      {0x05, kSetup, {0x135}, {0x02, 0x05, 0x27, 0x01, 0x35, 0x03, 0x17}},
  };
  for (const auto& c : cases) {
    auto frame = node_frame(c.address, c.code, c.data);
    EXPECT_EQ(frame, c.bytes) << "address " << std::hex << c.address << " code " << c.code;
    // The last byte equals the XOR of the others, so including it cancels out: 25^25 is 0. The
    // status tests below rely on this.
    EXPECT_EQ(check_byte(frame), 0) << "a whole frame XORs to zero";
  }
}

TEST(AnswerTest, XorOfSixStatusWords) {
  const auto probe = node_frame(0x05, kPoll);
  struct Case {
    // Status bytes in send order. 0x63 combines transmitter empty (0x40), holding register free
    // (0x20), overrun (0x02) and data ready (0x01); 0x80 marks a send that timed out.
    std::array<int, 6> high;
    int xor_word;
  };
  const Case cases[] = {
      {{0x63, 0x21, 0x21, 0x21, 0x21, 0x21}, 0x4200},  // a reply sat in the register: pass
      {{0x60, 0x20, 0x20, 0x20, 0x20, 0x20}, 0x4000},  // silence: fail
      {{0x61, 0x21, 0x21, 0x21, 0x21, 0x21}, 0x4000},  // one stale byte alone cancels out
      {{0xE3, 0xA1, 0x21, 0x21, 0x21, 0x21}, 0x4200},  // bit 7 in two words cancels
      {{0xE3, 0x21, 0x21, 0x21, 0x21, 0x21}, 0xC200},  // bit 7 in one word fails
      {{0x60, 0x20, 0x20, 0x21, 0x21, 0x21}, 0x4100},  // a byte arriving mid-probe
  };
  for (const auto& c : cases) {
    std::vector<int> words;
    // The shift binds before the OR, so the sent byte fills the low half. Over the whole probe
    // those halves XOR to zero, leaving only status: 0x63 followed by five 0x21 gives 0x4200.
    for (int i = 0; i < 6; ++i) words.push_back(c.high[i] << 8 | probe[i]);
    int x = status_xor(words);
    EXPECT_EQ(x, c.xor_word);
    EXPECT_EQ(answer_test(x), c.xor_word == kAnswered);
  }
}

// Only the three patterns of a quiet line can be judged; every other one is named by what shows in
// it, whichever verdict its XOR gives.
TEST(AnswerTest, OnlyAProbeOnAQuietLineCanBeJudged) {
  const auto probe = node_frame(0x05, kPoll);
  using D = Reason;
  struct Case {
    const char* name;
    std::array<int, 6> high;
    D disturbance;
    // Kept apart from the disturbance because a disturbed probe can still pass: 60, 20, 21, 23,
    // 21, 21 also XORs to 42.
    bool passes;
  };
  const Case cases[] = {
      {"nothing came", {0x60, 0x20, 0x20, 0x20, 0x20, 0x20}, D::none, false},
      {"one byte waits", {0x61, 0x21, 0x21, 0x21, 0x21, 0x21}, D::none, false},
      {"a reply came before the probe", {0x63, 0x21, 0x21, 0x21, 0x21, 0x21}, D::none, true},
      {"an acknowledgement still coming at 1200", {0x63, 0x21, 0x23, 0x23, 0x23, 0x21}, D::bytes_during_probe, false},
      {"a reply that came only as the probe went out", {0x60, 0x20, 0x21, 0x23, 0x21, 0x21}, D::bytes_during_probe, true},
      {"one byte in the middle", {0x60, 0x20, 0x20, 0x21, 0x21, 0x21}, D::bytes_during_probe, false},
      {"one byte onto the waiting one", {0x61, 0x21, 0x21, 0x21, 0x23, 0x21}, D::bytes_during_probe, true},
      {"a reply, and a byte more by the last send", {0x63, 0x21, 0x21, 0x21, 0x21, 0x23}, D::bytes_during_probe, false},
      {"framing error with the reply", {0x6B, 0x21, 0x21, 0x21, 0x21, 0x21}, D::receive_error, false},
      {"a break mid-probe", {0x63, 0x21, 0x21, 0x31, 0x21, 0x21}, D::receive_error, false},
      {"parity error on a stale byte", {0x65, 0x21, 0x21, 0x21, 0x21, 0x21}, D::receive_error, false},
      {"a dead device", {0xE0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0}, D::timed_out, false},
      {"two sends gave up: bit 7 cancels", {0xE3, 0xA1, 0x21, 0x21, 0x21, 0x21}, D::timed_out, true},
      {"the transmitter busy at the first send", {0x23, 0x21, 0x21, 0x21, 0x21, 0x21}, D::irregular, false},
      {"the transmitter empty again mid-frame", {0x63, 0x21, 0x21, 0x61, 0x21, 0x21}, D::irregular, false},
      {"the holding register not free", {0x63, 0x21, 0x01, 0x21, 0x21, 0x21}, D::irregular, false},
      {"overrun with no byte kept", {0x62, 0x20, 0x20, 0x20, 0x20, 0x20}, D::irregular, true},
      {"data ready gone without a read", {0x61, 0x21, 0x20, 0x20, 0x21, 0x21}, D::irregular, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> words;
    for (int i = 0; i < 6; ++i) words.push_back(c.high[i] << 8 | probe[i]);
    // Takes the words before folding, since their order and single bits are lost in the XOR: E3
    // with A1 cancels bit 7, yet must be reported as timed_out.
    EXPECT_EQ(probe_disturbance(words), c.disturbance);
    EXPECT_EQ(answer_test(status_xor(words)), c.passes);
  }
  // Compares the characters, not the pointers, so the wording itself is fixed here.
  EXPECT_STREQ(describe(D::bytes_during_probe), "bytes came in while the probe went out");
}

}  // namespace
}  // namespace okavin
