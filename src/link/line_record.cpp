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

void LineRecord::arrived(double at, std::uint8_t value) {
  arrivals_.push_back({at, value});
  if (arrivals_.size() > kArrivalsKept) arrivals_.pop_front();
}

void LineRecord::held_back(double came_by, Micros handed) {
  held_back_.push_back({came_by, handed});
  if (held_back_.size() > kFramesKept) held_back_.pop_front();
}

std::size_t LineRecord::heard_within(double from, double to) const {
  // Arrivals are kept in the order they were heard, which is the order of their times but for the
  // few a device stamped a moment earlier than the read before them: look at all that can be in.
  const auto first = std::lower_bound(arrivals_.begin(), arrivals_.end(), from - 1e6,
                                      [](const Arrival& a, double t) { return a.at < t; });
  return static_cast<std::size_t>(
      std::count_if(first, arrivals_.end(), [&](const Arrival& a) { return a.at > from && a.at <= to; }));
}

bool LineRecord::heard_since(Micros since, const std::vector<std::uint8_t>& bytes) const {
  if (bytes.empty()) return false;
  const auto first = std::lower_bound(arrivals_.begin(), arrivals_.end(), double(since) - 1e6,
                                      [](const Arrival& a, double t) { return a.at < t; });
  for (auto it = first; it != arrivals_.end(); ++it) {
    if (it->at < double(since) || it->value != bytes.front()) continue;
    auto at = it;
    std::size_t matched = 0;
    while (matched < bytes.size() && at != arrivals_.end() && at->value == bytes[matched]) {
      ++matched;
      ++at;
    }
    if (matched == bytes.size()) return true;
  }
  return false;
}

Disturbance LineRecord::misjudged(Micros probe_at, bool failed, bool silence_after_fail,
                                  std::size_t probe_reply) const {
  for (const HeldBack& h : held_back_)
    if (h.came_by < double(probe_at) && probe_at < h.handed) return Disturbance::held_back;
  // The probe's frame, and the one before it: what asked the question the probe judges.
  auto probe = std::find_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.began >= probe_at; });
  if (probe != frames_.begin()) {
    const Frame& before = *std::prev(probe);
    if (heard_within(double(before.began), before.wire_end) > 0) return Disturbance::earlier_reply;
  }
  if (failed && (silence_after_fail || probe_reply > 0) && probe != frames_.end()) {
    const auto next = std::next(probe);
    const double until = next == frames_.end() ? std::numeric_limits<double>::max() : double(next->began);
    if (heard_within(double(probe->began), until) > (silence_after_fail ? 0 : probe_reply)) return Disturbance::late_answer;
  }
  return Disturbance::none;
}

}  // namespace okavin
