#pragma once
// The answer test: whether a node answered, judged from the six status words that the sends of a
// probe frame return, and whether those words can be believed at all.
#include <span>

namespace okavin {

inline constexpr int kAnswered = 0x4200;  // XOR of a probe frame's six status words when a node answered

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
