#include "link/echo_canceller.hpp"

#include <algorithm>
#include <cmath>

#include "protocol/line_status.hpp"

namespace okavin {

// The byte was handed to the device at `handed`: it cannot have left the wire before a character
// time after that, nor before a character time after the byte ahead of it.
void EchoCanceller::sent(std::uint8_t byte, bool starts_frame, Micros handed, double ct, Micros timeout) {
  wire_ = std::max(double(handed), wire_) + ct;
  if (starts_frame) {
    ++frame_;
    frame_given_up_ = false;
  }
  if (frame_given_up_) return;
  awaited_.push_back({byte, wire_, Micros(std::ceil(wire_)) + timeout, frame_});
}

bool EchoCanceller::take(const RxByte& b, Micros earliest, Micros latest, double ct, bool echo_seen,
                         const Report& report) {
  const bool exact = b.at != 0;  // the device told when it came
  if (awaited_.empty()) return false;
  // A receiver takes a byte in the middle of its stop bit, half a bit before it has left the wire; a
  // real one may also run a little fast, and gather bytes ahead of their time. A byte there well
  // before ours was through is someone else's, already on its way in.
  const double from = awaited_.front().due - (exact ? ct / 10 : ct / 2);
  if (double(latest) < from) return false;
  if (b.value == awaited_.front().value && b.errors == 0) {
    frame_back_ = awaited_.front().frame;
    awaited_.pop_front();
    return true;
  }
  // A different byte that may have come after the time-out does not stand for the echo: that echo is
  // missing. One that may have come before the echo was due goes through, the echo still awaited.
  if (awaited_.front().deadline < latest) {
    expire(latest, report);
    return take(b, earliest, latest, ct, echo_seen, report);
  }
  if (double(earliest) < from) return false;
  const Awaited& oldest = awaited_.front();
  EchoFault fault{EchoFault::Kind::wrong, latest, {}, ((b.errors & kReceiveErrors) << 8) | b.value};
  fault.none_seen_yet = !echo_seen;
  const unsigned frame = oldest.frame;
  frame_back_ = frame;
  while (!awaited_.empty() && awaited_.front().frame == frame) {
    fault.sent.push_back(awaited_.front().value);
    awaited_.pop_front();
  }
  if (frame == frame_) frame_given_up_ = true;
  if (report) report(fault);
  return false;
}

void EchoCanceller::expire(Micros by, const Report& report) {
  while (!awaited_.empty() && awaited_.front().deadline < by) {
    EchoFault fault{EchoFault::Kind::missing, by, {}, 0};
    const unsigned frame = awaited_.front().frame;
    while (!awaited_.empty() && awaited_.front().frame == frame && awaited_.front().deadline < by) {
      fault.sent.push_back(awaited_.front().value);
      awaited_.pop_front();
    }
    // The last awaited byte of a frame that is over, and nothing of that frame came back.
    const bool frame_over = (awaited_.empty() || awaited_.front().frame != frame) &&
                            (frame != frame_ || line_idle_());
    fault.whole_frame = frame_over && frame_back_ != frame;
    if (report) report(fault);
  }
}

}  // namespace okavin
