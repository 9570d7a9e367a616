#include "protocol/answer_test.hpp"

#include "protocol/line_status.hpp"

namespace okavin {

int status_xor(std::span<const int> words) {
  int x = 0;
  for (int w : words) x ^= w;
  return x & 0xFFFF;
}

Disturbance probe_disturbance(std::span<const int> words) {
  auto high = [&](std::size_t i) { return (words[i] >> 8) & 0xFF; };
  int any = 0;
  for (std::size_t i = 0; i < words.size(); ++i) any |= high(i);
  if (any & kTimedOut) return Disturbance::timed_out;
  if (any & (kParityError | kFramingError | kBreak)) return Disturbance::receive_error;
  if (words.size() != 6) return Disturbance::irregular;
  // Nobody reads the register during a frame, so data ready stays as the first send found it, and
  // every send clears overrun: what came in before the first send shows there alone.
  const int waiting = high(0) & kDataReady;
  for (std::size_t i = 1; i < 6; ++i)
    if ((high(i) & kOverrun) || (high(i) & kDataReady) > waiting) return Disturbance::bytes_during_probe;
  // The transmitter idle at the first send only, the holding register free at each; data ready kept,
  // and overrun only beside the byte that the register holds.
  if (!(high(0) & kTransmitterEmpty) || ((high(0) & kOverrun) && !waiting)) return Disturbance::irregular;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!(high(i) & kHoldingEmpty) || (high(i) & kDataReady) != waiting) return Disturbance::irregular;
    if (i > 0 && (high(i) & kTransmitterEmpty)) return Disturbance::irregular;
  }
  return Disturbance::none;
}

const char* describe(Disturbance disturbance) {
  switch (disturbance) {
    case Disturbance::none: return "a quiet line";
    case Disturbance::bytes_during_probe: return "bytes came in while the probe went out";
    case Disturbance::receive_error: return "a receive error (parity, framing or break) during the probe";
    case Disturbance::timed_out: return "a send of the probe timed out";
    case Disturbance::irregular: return "the probe did not go out back to back on an idle line";
    case Disturbance::held_back: return "the device handed over late what had come in before the probe";
    case Disturbance::earlier_reply: return "bytes of an earlier reply came in while the frame before the probe went out";
    case Disturbance::late_answer:
      return "no answer before the probe, yet a reply came after it: the node answered late (slow to turn "
             "around, or the line at another rate?)";
    case Disturbance::spilled_over: return "the reply before it ran into its probe, and on into its window";
  }
  return "";
}

}  // namespace okavin
