#pragma once
// Looks, on a port that expects no echo, for the console's own frames coming back as they go out:
// the sign of an adapter that hears its own sending, whose echoes would otherwise pass for answers.
//
// The bytes sent are matched, in order, against the bytes that arrive, each no earlier than it can
// have left the wire; anything else that arrives ends the match until the next frame begins. A frame
// (cut by its length byte, or by a quiet line) counts as echoed when all of it came back so and the
// first of its echo came before its last byte was handed over: an echo follows each byte as it goes
// out, while a node answers only once it has the whole frame, so no reply to the frame itself can
// begin that early, not even from a peer with no wire before it that answers as soon as it has read
// the last byte (and an acknowledgement repeats the frame byte for byte). A late reply to
// the frame before can be arriving then (at 1200 baud an acknowledgement runs into the next frame),
// and an acknowledgement carries the very bytes of the frame it answers: so a frame that repeats the
// one before it is never taken as proof.
//
// Behind a device server the echo comes later than that: the server gathers what the line gives and
// hands it over once the line pauses, the echo and the reply together. There the sign is the same
// frame coming back twice, whole, one copy right after the other, before the next frame begins: the
// echo, and the acknowledgement of the node that repeats it. A node answers a frame once; a frame
// that repeats the one before never counts here either. Nothing here changes what the port does
// with the bytes.
#include <cstdint>
#include <deque>
#include <vector>

#include "base/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

class EchoWatch {
 public:
  // A byte was handed to the device at `handed`, at `ct` microseconds per character; `starts_frame`
  // when the line was idle before it.
  void sent(std::uint8_t byte, bool starts_frame, Micros handed, double ct);
  // The next byte that came in, no later than `latest`; `exact` when the device told when it came
  // (then at `latest`). True the first time a frame is found echoed.
  bool arrived(const RxByte& b, Micros latest, bool exact);
  // The frame found echoed (empty until one is).
  const std::vector<std::uint8_t>& echoed() const { return echoed_; }
  // A frame's echo has begun to come back, or its second copy is awaited.
  bool midway() const { return midway_ || !again_.empty(); }

 private:
  struct Sent {
    std::uint8_t value = 0;
    double gone = 0;       // when it has left the wire
    Micros handed = 0;     // when it was handed over
    bool first = false;    // of its frame
    bool last = false;     // of a frame complete by its length byte
    bool repeats = false;  // last: that frame repeats the one before it
    std::vector<std::uint8_t> frame;  // last: the whole frame
  };
  bool frame_complete() const;
  void lose_track();

  double ct_ = 0;
  double wire_ = -1e18;               // when the last byte handed over leaves the wire
  std::vector<std::uint8_t> frame_;   // the frame going out (or last gone out)
  std::vector<std::uint8_t> before_;  // the frame before it
  std::deque<Sent> unmatched_;        // bytes sent whose echo has not come yet, oldest first
  bool lost_ = false;                 // something else came: nothing is matched until the next frame
  Micros first_came_ = 0;             // the latest the first echo of the frame being matched came
  bool midway_ = false;
  std::vector<std::uint8_t> again_;   // a frame that came back whole: a second copy of it is awaited
  std::size_t again_at_ = 0;          // how much of the second copy has come
  std::vector<std::uint8_t> echoed_;
};

}  // namespace okavin
