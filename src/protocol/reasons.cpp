/*
 * Holds the table that gives each reason its label, its text and whether it counts as a line
 * error. Lookups search by id and hand out references into the table, which lives as long as the
 * program, so callers may keep them.
 */
#include "protocol/reasons.hpp"

#include <iterator>

namespace okavin {
namespace {

// The entry for none must stay first: every_reason skips the first row by position, and
// reason_entry falls back to it. The rest follow the enum's order, which every_reason promises.
constexpr ReasonEntry kReasons[] = {
    {Reason::none, "none", "a quiet line", false},
    {Reason::bytes_during_probe, "bytes_during_probe", "bytes came in while the probe went out", true},
    {Reason::receive_error, "receive_error", "a receive error (parity, framing or break) during the probe", true},
    {Reason::timed_out, "timed_out", "a send of the probe timed out", true},
    {Reason::irregular, "irregular", "the probe did not go out back to back on an idle line", true},
    {Reason::held_back, "held_back", "the device handed over late what had come in before the probe", true},
    {Reason::stray_bytes, "stray_bytes", "bytes that make up no node's whole reply came in the exchange", true},
    {Reason::another_answer, "another_answer", "what came before the probe was another node's reply", true},
    {Reason::late_answer, "late_answer",
     "the node's reply, which names it, came later than the pauses allow (slow to turn around?)", true},
    {Reason::unconfirmed, "unconfirmed", "it answered the sweep but not a look of its own", false},
    {Reason::wrong_rate, "wrong_rate",
     "replies come later than this rate allows (is the line at another rate, behind a raw device server?)", false},
    {Reason::answers_lost, "answers_lost",
     "an answer the sweep heard was not heard at a look of its own: the line loses replies (a device "
     "server that another connection still holds?)", false},
    {Reason::no_probe, "no_probe", "no frame follows the one to ff", false},
};

}  // namespace

std::span<const ReasonEntry> every_reason() { return std::span(kReasons).subspan(1); }

const ReasonEntry& reason_entry(Reason reason) {
  for (const ReasonEntry& e : kReasons)
    if (e.id == reason) return e;
  // A reason without a row would read as none, so a value added to the enum needs its row here
  // too.
  return kReasons[0];
}

}  // namespace okavin
