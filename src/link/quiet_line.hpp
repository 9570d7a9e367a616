#pragma once
// When a port's line counts as quiet: the estimate a pause waits on. It learns from what the device
// hands over: how long the device holds bytes back (several handed over at one moment that the wire
// brought a character time apart), and the longest stall inside a reply (bytes of a reply the line
// was taken to be done with, coming while the next frame is handed over). From those, and the frame
// last sent, it tells when a reply that has begun is over, when no reply to an earlier frame can
// still come, and when every answer to the last frame is in.
#include <cstddef>
#include <optional>

#include "base/clock.hpp"
#include "link/ledger.hpp"
#include "link/line_view.hpp"

namespace okavin {

class QuietLine {
 public:
  explicit QuietLine(Micros opened_at) : opened_at_(opened_at) {}

  // The rate, in microseconds per character, and how late the device's kind may hand a byte over.
  void set_line(double char_time, Micros arrival_delay) {
    ct_ = char_time;
    arrival_delay_ = arrival_delay;
  }
  // The device holds bytes back up to `delay` before it hands them over, whatever it is seen to do.
  void fix_hand_over(Micros delay) {
    hand_over_ = double(delay);
    hand_over_fixed_ = true;
  }

  // A byte came in at `at`, with `last` the frame last sent (or being sent) and `wire_end` when it
  // leaves the wire.
  void heard(double at, const LedgerFrame* last, double wire_end);
  // `together` bytes were handed over within `window` microseconds, the last at `handed`. Where the
  // wire would have brought them further apart, the device held them: the moment the first of them
  // can have come, for the ledger.
  std::optional<double> handed_together(int together, double window, Micros handed);

  // How late the device may hand over a byte that came in: what its kind allows for and, where it has
  // been seen to hand several over at one moment, as long as the first of them waited.
  Micros hand_over_delay() const;
  // Quiet for this long after a byte tells that a reply has ended: more than a character time (the
  // bytes of a reply come back to back, a node may leave a few bit times between them) plus how late
  // the device may hand a byte over, and the longest stall seen inside a reply. Where the last byte
  // ended the whole reply to the last frame (`answered`), nothing more of it is to come: the hold and
  // the stalls are not waited for.
  Micros quiet_gap(bool answered = false) const;
  // When the line is as `end` asks, for a pause that was to end at `pause_end`, after the frame last
  // sent (`last`, which leaves the wire at `wire_end`); `answered` as for quiet_gap().
  Micros ready_at(PauseEnd end, Micros pause_end, const LedgerFrame* last, double wire_end,
                  bool answered = false) const;
  // The most a pause waits on for the line to go quiet: a line that keeps talking has the frame go
  // anyway (its status words then show that the line was not quiet).
  Micros longest_wait() const;

 private:
  Micros reply_over_at(Micros pause_end, const LedgerFrame* last, double wire_end, bool answered) const;
  Micros line_clear_at(double wire_end, bool answered) const;
  Micros answers_in_at(const LedgerFrame* last, double wire_end, bool answered) const;
  Micros heard_quiet_at(const LedgerFrame* last, double wire_end, bool answered) const;

  Micros opened_at_;
  double ct_ = 0;
  Micros arrival_delay_ = 0;
  double last_arrival_ = -1e18;  // when the newest byte that went towards the register came in
  double hand_over_ = 0;         // the longest the device was seen to hold a byte back
  bool hand_over_fixed_ = false; // or was told how long it holds them, and is not watched for it
  bool whole_replies_ = false;   // it was seen to hold a reply's worth back and hand it over at once
  double stall_ = 0;             // the longest gap inside a reply seen, beyond a character time
};

}  // namespace okavin
