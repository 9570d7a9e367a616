#pragma once
// On a bus whose adapter hears its own sending, the echo of each byte sent taken off the line before
// the receive register: the bytes awaited, when each can come back at the earliest and until when it
// is awaited, and what is told when an echo comes back wrong or not at all (the port's head,
// link/uart.hpp, says how a byte is matched).
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

// An echo that did not come back as sent, or came back though none was expected.
struct EchoFault {
  // unexpected: no echo expected, and the frame in `sent` came back as it went out.
  enum class Kind { missing, wrong, unexpected } kind = Kind::missing;
  Micros at = 0;                   // when it was found
  std::vector<std::uint8_t> sent;  // the bytes whose echo is no longer awaited, oldest first
  int came = 0;                    // wrong: what came instead, as a receive status word (errors << 8 | byte)
  bool whole_frame = false;        // missing: these complete a frame none of whose echo came back
  bool none_seen_yet = false;      // wrong: no echo so far has come back while its frame went out
};

class EchoCanceller {
 public:
  using Report = std::function<void(const EchoFault&)>;

  // `line_idle` tells whether the port's wire has been quiet past the idle margin (no frame going out).
  explicit EchoCanceller(std::function<bool()> line_idle) : line_idle_(std::move(line_idle)) {}

  // `byte` was handed to the device at `handed`, at `ct` microseconds a character; its echo is
  // awaited until `timeout` after it has left the wire.
  void sent(std::uint8_t byte, bool starts_frame, Micros handed, double ct, Micros timeout);
  // True when `b`, which arrived between `earliest` and `latest`, is the echo of the oldest byte
  // awaited; that byte is then no longer awaited. A wrong echo is told to `report` (`echo_seen`: the
  // line was seen to echo before).
  bool take(const RxByte& b, Micros earliest, Micros latest, double ct, bool echo_seen, const Report& report);
  // Echoes awaited past their time-out by `by` are missing, and told so.
  void expire(Micros by, const Report& report);

  bool awaiting() const { return !awaited_.empty(); }
  // Until when the last byte awaited is awaited; only while awaiting().
  Micros last_deadline() const { return awaited_.back().deadline; }
  // The device went away, and whatever was on its way back with it.
  void forget() { awaited_.clear(); }

 private:
  struct Awaited {
    std::uint8_t value;
    double due;        // when it has left the wire: its echo cannot come much earlier
    Micros deadline;   // after this it is no longer awaited
    unsigned frame;    // bytes sent back to back share a number
  };
  std::function<bool()> line_idle_;
  std::deque<Awaited> awaited_;
  double wire_ = -1e18;          // the earliest the last byte written can have left the wire
  unsigned frame_ = 0;
  unsigned frame_back_ = 0;      // the newest frame some echo byte of which came back (or came wrong)
  bool frame_given_up_ = false;  // the echo of the frame going out came back wrong: await no more of it
};

}  // namespace okavin
