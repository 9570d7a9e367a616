#pragma once
// The ledger of one port: every frame sent (when its first byte was handed over, when its last was,
// when it left the wire, its bytes and the status word of each send), every byte heard with when it
// came, the node replies found whole among them, and the spans a device handed over later than they
// came. The status words of a probe say what the line held as it went out; the ledger says whose
// bytes those were, and what came after. The judge (operations/judge.hpp) reads verdicts from it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace okavin {

struct LedgerFrame {
  Micros began = 0;       // its first byte handed over
  Micros handed_end = 0;  // its last byte handed over
  double wire_end = 0;    // its last byte has left the wire
  std::vector<std::uint8_t> bytes;
  std::vector<int> words;  // the status word of each send, in sending order

  std::uint8_t address() const { return bytes.size() > 1 ? bytes[1] : 0; }
  std::uint8_t code() const { return bytes.size() > 2 ? bytes[2] : 0; }
  // The longest reply a node can bring to it, in bytes.
  std::size_t longest_reply() const;
};

// A node's whole reply among the bytes heard, which names its node.
struct HeardReply {
  double first_at = 0;  // when its first byte came
  double last_at = 0;   // when its last byte came
  std::vector<std::uint8_t> bytes;
  std::uint8_t address() const { return bytes[1]; }
  std::uint8_t code() const { return bytes[2]; }
};

class Ledger {
 public:
  // A byte handed over at `handed`, which leaves the wire at `wire_end`, and the status word its send
  // returned; `starts_frame` when the line was idle before it.
  void sent(Micros handed, double wire_end, int word, bool starts_frame);
  // A byte came in at `at` (or was read then, for a device that does not say when it came).
  void arrived(double at, std::uint8_t value);
  // Bytes that came in by `came_by` were handed over only at `handed`.
  void held_back(double came_by, Micros handed);

  const std::deque<LedgerFrame>& frames() const { return frames_; }
  // The index of the frame sent from `sent` on: the first whose first byte was handed over then or
  // after. None where the ledger no longer holds it.
  std::optional<std::size_t> frame_at(Micros sent) const;
  // The replies whose last byte came in (from, to].
  std::vector<HeardReply> replies_within(double from, double to) const;
  // The bytes that came in (from, to] and are part of no whole reply.
  std::size_t stray_within(double from, double to) const;
  // Whether the last byte heard ended the whole reply to the last frame sent: naming its node and its
  // code, begun once the frame's last byte was handed over.
  bool last_frame_answered() const;
  // Whether bytes that had come in by `at` were handed over after it: bytes handed over at one moment
  // that a line would have brought one after the other, the first before `at`. A bunch whose bytes
  // are all whole replies for which `begun_after` holds (a reply that cannot have begun before `at`)
  // does not count.
  bool held_over(Micros at, const std::function<bool(const HeardReply&)>& begun_after) const;
  // Whether the ledger still holds everything from `from` on: the oldest frames, bytes, replies and
  // hand-overs go first, and a verdict read from what is left would lack what it needs.
  bool whole_since(double from) const { return from > forgotten_through_; }

 private:
  struct Heard {
    double at;
    std::uint8_t value;
    bool in_reply;  // part of a whole reply
  };
  struct HeldBack {
    double came_by;
    Micros handed;
  };
  // The first byte heard that may have come after `from`: bytes are kept in the order they were
  // read, which is the order of their times but for the few a device stamped a moment earlier than
  // the read before them.
  std::deque<Heard>::const_iterator heard_from(double from) const;
  void find_reply();

  // Enough for a whole Check active sweep and its looks, which are judged once it is over; the
  // oldest go first.
  static constexpr std::size_t kFramesKept = 1024;
  static constexpr std::size_t kHeardKept = 8192;
  std::deque<LedgerFrame> frames_;
  std::deque<Heard> heard_;
  std::deque<HeardReply> replies_;
  std::deque<HeldBack> held_back_;
  double forgotten_through_ = -1;  // the latest time of anything let go
  void forget(double at) { forgotten_through_ = std::max(forgotten_through_, at); }
};

}  // namespace okavin
