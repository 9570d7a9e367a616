#pragma once
// Why a verdict does not stand: the one list the commands, the service, its metrics and the trace
// give, each reason with its name for metrics and its words for people.
#include <span>

namespace okavin {

enum class Reason {
  none,                // the verdict stands
  bytes_during_probe,  // data ready or overrun first shows in words 2 to 6 (a late reply, noise)
  receive_error,       // parity, framing or break in any word
  timed_out,           // a send gave up: the device did not take the byte
  irregular,           // not sent back to back after an idle line (the program was held up)
  held_back,           // bytes had come in before the probe went out, but the device handed them over later
  stray_bytes,         // bytes that make up no node's whole reply came in the exchange
  another_answer,      // the probe passed on a reply that named another node
  late_answer,         // the node's reply, which names it, came later than the pauses allow
  unconfirmed,         // it answered the sweep, but a look of its own found nobody
  wrong_rate,          // replies come later than this rate allows, however long the looks wait
  answers_lost,        // the line lost an answer it had brought: nobody is vouched for as not there
  no_probe,            // no frame follows the one to ff, so nothing judges it
};

struct ReasonEntry {
  Reason id;
  const char* label;  // for metrics and logs: late_answer
  const char* text;   // for people: "the node's reply came later than the pauses allow ..."
  bool of_the_line;   // what the line did to one probe (a line error to count), not what the looks
                      // concluded from several
};

const ReasonEntry& reason_entry(Reason reason);
// Every reason but none, in the order of the enum.
std::span<const ReasonEntry> every_reason();
inline const char* reason_label(Reason reason) { return reason_entry(reason).label; }
inline const char* describe(Reason reason) { return reason_entry(reason).text; }

}  // namespace okavin
