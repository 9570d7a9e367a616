#include "protocol/answer_test.hpp"

#include "protocol/line_status.hpp"

namespace okavin {

int status_xor(std::span<const int> words) {
  int x = 0;
  for (int w : words) x ^= w;
  return x & 0xFFFF;
}

Reason probe_disturbance(std::span<const int> words) {
  auto high = [&](std::size_t i) { return (words[i] >> 8) & 0xFF; };
  int any = 0;
  for (std::size_t i = 0; i < words.size(); ++i) any |= high(i);
  if (any & kTimedOut) return Reason::timed_out;
  if (any & (kParityError | kFramingError | kBreak)) return Reason::receive_error;
  if (words.size() != 6) return Reason::irregular;
  // Nobody reads the register during a frame, so data ready stays as the first send found it, and
  // every send clears overrun: what came in before the first send shows there alone.
  const int waiting = high(0) & kDataReady;
  for (std::size_t i = 1; i < 6; ++i)
    if ((high(i) & kOverrun) || (high(i) & kDataReady) > waiting) return Reason::bytes_during_probe;
  // The transmitter idle at the first send only, the holding register free at each; data ready kept,
  // and overrun only beside the byte that the register holds.
  if (!(high(0) & kTransmitterEmpty) || ((high(0) & kOverrun) && !waiting)) return Reason::irregular;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!(high(i) & kHoldingEmpty) || (high(i) & kDataReady) != waiting) return Reason::irregular;
    if (i > 0 && (high(i) & kTransmitterEmpty)) return Reason::irregular;
  }
  return Reason::none;
}

}  // namespace okavin
