#pragma once
// What came in on a port and when, and when each frame went out: enough to tell afterwards that the
// status words of a probe did not show what the line held. The answer test reads the line status as
// the probe goes out; a device that hands bytes over late, the rest of an earlier reply, or an answer
// that comes only after the probe, make a verdict that the status words alone cannot vouch for.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/clock.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

class LineRecord {
 public:
  // A frame's first byte was handed over at `began`; `wire_end` is when its last byte has left the
  // wire (frame_sent again as each of its bytes goes).
  void frame_began(Micros began, double wire_end);
  void frame_sent(double wire_end);
  // A byte came in at `at` (or was read then, for a device that does not say when it came).
  void arrived(double at, std::uint8_t value);
  // Bytes that came in by `came_by` were handed over only at `handed`.
  void held_back(double came_by, Micros handed);

  // What the status words of the probe whose first byte went at `probe_at` did not show: bytes that
  // had come in by then but were handed over after (held_back); bytes that came in while the frame
  // before it went out, of an earlier reply (earlier_reply); and, with `silence_after_fail`, where
  // the probe failed the answer test and its own frame asks a node that is not there for nothing
  // more, a reply that came after it before the next frame (late_answer); without it, where the
  // probe failed and its own frame can bring back at most `probe_reply` bytes, more than that heard
  // after it before the next frame (late_answer too: the answer to the frame before came late and
  // the probe's own reply behind it). None when it showed all.
  Disturbance misjudged(Micros probe_at, bool failed, bool silence_after_fail, std::size_t probe_reply = 0) const;
  // Whether these bytes came in, one right after the other, since `since`: a node's acknowledgement,
  // which names it, whenever it came.
  bool heard_since(Micros since, const std::vector<std::uint8_t>& bytes) const;

 private:
  struct Frame {
    Micros began;
    double wire_end;
  };
  struct HeldBack {
    double came_by;
    Micros handed;
  };
  std::size_t heard_within(double from, double to) const;  // the arrivals in (from, to]

  // Enough for the probes of a whole Check active sweep and its second looks, which are judged once
  // it is over; the oldest go first.
  static constexpr std::size_t kFramesKept = 1024;
  static constexpr std::size_t kArrivalsKept = 8192;
  std::deque<Frame> frames_;
  struct Arrival {
    double at;
    std::uint8_t value;
  };
  std::deque<Arrival> arrivals_;
  std::deque<HeldBack> held_back_;
};

}  // namespace okavin
