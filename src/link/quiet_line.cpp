#include "link/quiet_line.hpp"

#include <algorithm>
#include <cmath>

#include "protocol/frame.hpp"

namespace okavin {

// A byte that comes while a frame is being handed over belongs to a reply the pause before that frame
// took to be over (no node answers a frame before it has all of it): the gap before it was a stall of
// the device or the machine, not the end. From then on a quiet line must last that much longer before
// it counts as quiet. Once the frame's last byte is handed over, a byte may be its own reply from a
// peer with no wire before it.
void QuietLine::heard(double at, const LedgerFrame* last, double wire_end) {
  if (last && at <= wire_end && last_arrival_ > -1e17) {
    const bool whole = last->bytes.size() > kLengthAt && frame_complete(last->bytes.size(), last->bytes[kLengthAt]);
    if (at > double(last->began) && !(whole && at >= double(last->handed_end)))
      stall_ = std::min(std::max(stall_, at - last_arrival_ - ct_), kLongestReply * ct_);
  }
  last_arrival_ = std::max(last_arrival_, at);
}

// Bytes come off the wire a character time apart: n of them handed over within a window shorter than
// n - 1 character times waited in the device, the first at least the difference. Up to a character
// time of that may be the scheduler's doing; beyond two it is the device's way.
std::optional<double> QuietLine::handed_together(int together, double window, Micros handed) {
  const double held = (together - 1) * ct_ - window;
  if (held < 2 * ct_) return std::nullopt;
  if (!hand_over_fixed_) {
    hand_over_ = std::min(std::max(hand_over_, held), (kLongestReply - 1) * ct_);
    whole_replies_ = whole_replies_ || together >= int(kFrameOverhead);
  }
  return double(handed) - window - (together - 1) * ct_;
}

Micros QuietLine::hand_over_delay() const { return arrival_delay_ + Micros(std::ceil(hand_over_)); }

Micros QuietLine::quiet_gap(bool answered) const {
  const Micros ct = Micros(std::ceil(ct_));
  if (answered) return ct + ct / 2 + arrival_delay_;
  return ct + ct / 2 + hand_over_delay() + Micros(std::ceil(stall_));
}

// A reply that has begun is over once its last byte is in and the quiet gap after it has passed. On
// a device that holds bytes back, a pause with nothing in since the last frame went out goes on by the
// hand-over delay, so that a reply under way is seen; one that hands a reply over whole holds each as
// long as it takes to come, so the wait is that of the longest reply to the last frame.
Micros QuietLine::reply_over_at(Micros pause_end, const LedgerFrame* last, double wire_end, bool answered) const {
  Micros at = Micros(std::ceil(last_arrival_)) + quiet_gap(answered);
  if (hand_over_ > 0 && last_arrival_ <= wire_end) {
    const double whole = whole_replies_ && last ? double(last->longest_reply() - 1) * ct_ : 0;
    at = std::max(at, pause_end + arrival_delay_ + Micros(std::ceil(std::max(hand_over_, whole))));
  }
  return at;
}

// No reply to an earlier frame can still come in: the reply over and, when nothing has come since the
// last frame left the wire, that frame's turnaround allowance passed as well.
Micros QuietLine::line_clear_at(double wire_end, bool answered) const {
  Micros at = Micros(std::ceil(last_arrival_)) + quiet_gap(answered);
  if (last_arrival_ <= wire_end && wire_end > 0)
    at = std::max(at, Micros(std::ceil(wire_end)) + kTurnaroundAllowance + quiet_gap());
  return at;
}

// The same, and the longest reply to the last frame has had time to come in after its turnaround
// allowance: every answer a node gives within the allowance is in.
Micros QuietLine::answers_in_at(const LedgerFrame* last, double wire_end, bool answered) const {
  const Micros at = line_clear_at(wire_end, answered);
  if (answered) return at;
  if (!last || wire_end <= 0) return at;
  const double longest = double(last->longest_reply()) * ct_;
  return std::max(at, Micros(std::ceil(wire_end + longest)) + kTurnaroundAllowance + quiet_gap());
}

// The same, and the line quiet for the longest reply since the port was opened: a program that has
// just come to the line cannot know what another one sent before it.
Micros QuietLine::heard_quiet_at(const LedgerFrame* last, double wire_end, bool answered) const {
  const double since = std::max(double(opened_at_), last_arrival_);
  return std::max(answers_in_at(last, wire_end, answered),
                  Micros(std::ceil(since + kLongestReply * ct_)) + quiet_gap());
}

Micros QuietLine::ready_at(PauseEnd end, Micros pause_end, const LedgerFrame* last, double wire_end,
                           bool answered) const {
  switch (end) {
    case PauseEnd::at_length: return pause_end;
    case PauseEnd::reply_over: return reply_over_at(pause_end, last, wire_end, answered);
    case PauseEnd::reply_seen_over: return Micros(std::ceil(last_arrival_)) + quiet_gap(answered);
    case PauseEnd::line_clear: return line_clear_at(wire_end, answered);
    case PauseEnd::answers_in: return answers_in_at(last, wire_end, answered);
    case PauseEnd::line_heard_quiet: return heard_quiet_at(last, wire_end, answered);
  }
  return pause_end;
}

// Enough for a turnaround and the longest reply, twice over, and their quiet gaps.
Micros QuietLine::longest_wait() const {
  return Micros(std::ceil(2 * (kLongestReply + 2) * ct_)) + kTurnaroundAllowance + 2 * quiet_gap();
}

}  // namespace okavin
