#pragma once
// Node frames: STX, address, command code, length, data, ETX, XOR check byte. No escaping.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace okavin {

enum Command : int {
  kCheckActive = 0x20,
  kPoll = 0x21,
  kPreset = 0x22,
  kReset = 0x23,
  kDivider = 0x24,
  kRelayOn = 0x25,
  kRelayOff = 0x26,
  kSetup = 0x27,
};

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr int kAnswered = 0x4200;  // XOR of a probe frame's six status words when a node answered

// The frame for `address` (its low eight bits) with `data` (each value's low eight bits).
std::vector<std::uint8_t> node_frame(int address, int code, std::span<const int> data = {});
inline std::vector<std::uint8_t> node_frame(int address, int code, std::initializer_list<int> data) {
  return node_frame(address, code, std::span<const int>(data.begin(), data.size()));
}
std::uint8_t check_byte(std::span<const std::uint8_t> bytes);  // XOR of them
// The answer test on the six status words of a probe frame.
int status_xor(std::span<const int> words);
inline bool answer_test(int xor_of_words) { return xor_of_words == kAnswered; }

// Whether the answer test on the six status words of a probe frame can be believed. A pass means "a
// node answered" only on a quiet line: whatever came in was in before the probe's first send, and the
// six sends went out back to back after an idle line. Their line-status bytes are then one of
//   60 20 20 20 20 20   nothing came in                       fail
//   61 21 21 21 21 21   one byte waits (stale, or one new)     fail
//   63 21 21 21 21 21   a reply came in before the probe       pass
// Any other pattern is disturbed, and its verdict only tells where bytes happened to fall.
enum class Disturbance {
  none,
  bytes_during_probe,  // data ready or overrun first shows in words 2 to 6 (a late reply, noise)
  receive_error,       // parity, framing or break in any word
  timed_out,           // a send gave up: the device did not take the byte
  irregular,           // not sent back to back after an idle line (the program was held up)
  spilled_over,        // quiet itself, but the probe before it had bytes run into it, and their rest
                       // came in this one's window
  held_back,           // bytes had come in before it went out, but the device handed them over later
  earlier_reply,       // bytes of an earlier reply came in while the frame before it went out
  late_answer,         // it failed, yet a reply came after it: the node answered, late
};
Disturbance probe_disturbance(std::span<const int> words);
// A few words for the operator: "bytes came in while the probe went out".
const char* describe(Disturbance disturbance);

}  // namespace okavin
