#include "link/line_record.hpp"

#include <algorithm>
#include <limits>

namespace okavin {

void LineRecord::frame_began(Micros began, double wire_end) {
  frames_.push_back({began, wire_end});
  if (frames_.size() > kFramesKept) frames_.pop_front();
}

void LineRecord::frame_sent(double wire_end) {
  if (!frames_.empty()) frames_.back().wire_end = wire_end;
}

void LineRecord::arrived(double at) {
  arrivals_.push_back(at);
  if (arrivals_.size() > kArrivalsKept) arrivals_.pop_front();
}

void LineRecord::held_back(double came_by, Micros handed) {
  held_back_.push_back({came_by, handed});
  if (held_back_.size() > kFramesKept) held_back_.pop_front();
}

bool LineRecord::heard_within(double from, double to) const {
  // Arrivals are kept in the order they were heard, which is the order of their times but for the
  // few a device stamped a moment earlier than the read before them: look at all that can be in.
  const auto first = std::lower_bound(arrivals_.begin(), arrivals_.end(), from - 1e6);
  return std::any_of(first, arrivals_.end(), [&](double t) { return t > from && t <= to; });
}

Disturbance LineRecord::misjudged(Micros probe_at, bool failed, bool silence_after_fail) const {
  for (const HeldBack& h : held_back_)
    if (h.came_by < double(probe_at) && probe_at < h.handed) return Disturbance::held_back;
  // The probe's frame, and the one before it: what asked the question the probe judges.
  auto probe = std::find_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.began >= probe_at; });
  if (probe != frames_.begin()) {
    const Frame& before = *std::prev(probe);
    if (heard_within(double(before.began), before.wire_end)) return Disturbance::earlier_reply;
  }
  if (failed && silence_after_fail && probe != frames_.end()) {
    const auto next = std::next(probe);
    const double until = next == frames_.end() ? std::numeric_limits<double>::max() : double(next->began);
    if (heard_within(double(probe->began), until)) return Disturbance::late_answer;
  }
  return Disturbance::none;
}

}  // namespace okavin
