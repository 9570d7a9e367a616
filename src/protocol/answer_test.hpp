#pragma once
// The answer test: whether a node answered, judged from the six status words that the sends of a
// probe frame return, and whether those words can be believed at all.
#include <span>

#include "protocol/reasons.hpp"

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
// Any other pattern is disturbed, and its verdict only tells where bytes happened to fall: the reason
// why, or none.
Reason probe_disturbance(std::span<const int> words);

}  // namespace okavin
