#pragma once
// What the operations see of the line beyond the serial service's calls: pauses that watch it, the
// input forgotten, the signs that the line is not as the options say, and its ledger for the judge.
// Nothing here has a default: a wrapper forwards every call, or does not build.
#include <string>

#include "base/clock.hpp"
#include "link/ledger.hpp"

namespace okavin {

// How a pause between frames ends. Every one lasts its own length at least.
enum class PauseEnd {
  at_length,         // then and there
  reply_over,        // and once a reply still coming in is over (before a probe)
  reply_seen_over,   // the same, but for a reply seen coming in only: one a device may be holding
                     // unseen is not waited for (a sweep that looks again at what comes late)
  line_clear,        // and once no reply to an earlier frame can still come (before a frame whose
                     // answer is judged)
  answers_in,        // and once the longest reply to the last frame has had time to come after its
                     // turnaround allowance (before the verdicts of a sweep are taken)
  line_heard_quiet,  // and once the line has also been quiet for the longest reply since the port
                     // was opened (a command that has just come to the line)
};

class LineView {
 public:
  virtual ~LineView() = default;
  // A pause on `port_index` until `until`, and on as `end` asks: the line is read meanwhile, and the pause
  // returns once the line is as `end` wants it, or after a bound when it keeps talking. The caller
  // sleeps out whatever is left of `until`.
  virtual void pause(int port_index, Micros until, PauseEnd end) = 0;
  // Forgets whatever came in on `port_index` and was not read.
  virtual void discard_input(int port_index) = 0;
  // The operation is over (a command's, or the console's session): reads what came, with `wait`
  // waiting first for the echoes of the last frames on `port_index` (at most the receive time-out), so
  // that line_fault() has seen them, and tells it that nothing more is to come.
  virtual void settle(int port_index, bool wait) = 0;
  // What the line has shown that makes the verdicts on it worthless, for the operator: an adapter
  // that echoes the console's frames without --echo, or with --echo echoes that never come back.
  // Empty while nothing of the kind was seen since the port was opened.
  virtual std::string line_fault(int port_index) const = 0;
  // The ledger of `port_index` as it stands, with what the device has handed over read in first (nothing
  // is waited for).
  virtual const Ledger& ledger(int port_index) = 0;
  // A verdict of the judge's that does not stand, for the trace: "0b: why".
  virtual void note_verdict(int port_index, const std::string& text) = 0;
};

}  // namespace okavin
