#pragma once
// What the console and the operations see of the serial line: the PC serial service by port index.
#include <string>

#include "base/clock.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

// How a pause between frames ends. Every one lasts its own length at least.
enum class PauseEnd {
  at_length,         // then and there
  reply_over,        // and once a reply still coming in is over (before a probe)
  line_clear,        // and once no reply to an earlier frame can still come (before a frame whose
                     // answer is judged)
  line_heard_quiet,  // and once the line has also been quiet for the longest reply since the port
                     // was opened (a command that has just come to the line)
};

class SerialService {
 public:
  virtual ~SerialService() = default;
  // Opens the device that port index `port` (0 or 1) stands for. Empty on success, otherwise a short
  // reason for the operator that names the device ("/dev/ttyS0: permission denied ...").
  virtual std::string open(int port) = 0;
  // function 0 initialise with parameter byte, 1 send one byte, 2 receive one byte; returns the
  // status word (line status << 8 | byte).
  virtual int bioscom(int function, int byte, int port) = 0;
  // True when the device of `port` has gone away since it was last opened, even if it came back:
  // a command that saw this cannot vouch for what it sent.
  virtual bool lost(int port) const { return false; }
  // What the line has shown that makes the verdicts on it worthless, for the operator: an adapter
  // that echoes the console's frames without --echo, or with --echo echoes that never come back.
  // Empty while nothing of the kind was seen since the port was opened.
  virtual std::string line_fault(int port) const { return {}; }
  // The operation is over (a command's, or the console's session): reads what came, with `wait`
  // waiting first for the echoes of the last frames on `port` (at most the receive time-out), so
  // that line_fault() has seen them, and tells it that nothing more is to come.
  virtual void settle(int port, bool wait = true) {}
  // The program is about to wait: for a key (`for_key`), or in a pause. A moment for slow work that
  // must not fall between two bytes of a frame (the trace is written here).
  virtual void about_to_wait(bool for_key) {}
  // The operator has just been heard (a key was read): what follows starts an operation, so a device
  // that went away is looked for again at the next call rather than after the reopen interval.
  virtual void operation_starts() {}
  // A pause on `port` until `until`, and on as `end` asks: a service that watches the line reads it
  // meanwhile and returns once the line is as `end` wants it, or after a bound when it keeps talking.
  // The caller sleeps out whatever is left of `until`; by default this returns at once.
  virtual void pause(int port, Micros until, PauseEnd end) {}
  // Forgets whatever came in on `port` and was not read.
  virtual void discard_input(int port) {}
  // What the status words of the probe begun on `port` at `probe_at` did not show of what the line
  // held (link/line_record.hpp): none when they showed all. `silence_after_fail`: a probe that failed
  // asks a node that is not there for nothing more, so anything heard after it is a late answer.
  // `probe_reply`: without silence, the most bytes the probe's own frame can bring back.
  virtual Disturbance misjudged(int port, Micros probe_at, bool failed, bool silence_after_fail,
                                std::size_t probe_reply = 0) const {
    return Disturbance::none;
  }
  // Whether these bytes (a node's acknowledgement, which names it) came in on the port since `since`.
  virtual bool heard_since(int port, Micros since, const std::vector<std::uint8_t>& bytes) const { return false; }
};

}  // namespace okavin
