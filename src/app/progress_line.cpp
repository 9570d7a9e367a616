/*
 * Redraws one status line in place, at most once in 200 ms, and projects the remaining time from
 * the average pace so far.
 */
#include "app/progress_line.hpp"

namespace okavin {

void ProgressLine::draw() {
  if (!to_) return;
  const Micros now = clock_.now();
  if (drawn_ && now - last_ < 200'000) return;
  drawn_ = true;
  last_ = now;
  const int n = steps_();
  const double elapsed = static_cast<double>(now - start_) / 1e6;
  // Step 51 after 10 s leaves 10 / 51 * 204 = 40 s; before the first step there is no pace to
  // divide by.
  const double remaining = n > 0 ? elapsed / n * (255 - n) : 0;
  std::fprintf(to_, "\rokavin scan: address %02x of ff, %.1f s elapsed, %.1f s remaining \x1b[K",
               n > 0 ? n : 1, elapsed, remaining);
  std::fflush(to_);
}

void ProgressLine::clear() {
  if (!to_ || !drawn_) return;
  std::fputs("\r\x1b[K", to_);
  std::fflush(to_);
}

}  // namespace okavin
