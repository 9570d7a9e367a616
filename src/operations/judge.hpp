#pragma once
// The judge: whether the verdict of a probe stands, read from the port's ledger once the window of
// its exchange has closed (every reply it can bring in), and if not, why. The probe's status words
// say whether the frame before it was answered; the ledger says whose bytes made them so. A node's
// reply names its node, so a reply that comes early or late is still its node's, and one that names
// another node is never taken for this one's.
//
// Its rules, each one line of judge.cpp, in the order they are applied, for the probe P and the
// frame F before it, to node A:
//   1. P's status words follow one of the three quiet patterns (protocol/answer_test.hpp);
//   2. nothing that had come in before P went out was handed over after it (P's own reply, which
//      cannot have begun before, aside; where P is F's frame again, the reply after F's own, while
//      no more than the two of them came);
//   3. a pass stands where A's own reply to F came in before P: whole, naming A and F's code, begun
//      no earlier than F's last byte was handed over (an echo follows each byte as it goes out, a
//      reply comes after the whole frame);
//   4. a pass without it is late where A's reply came after P, and else was made by bytes that are
//      nobody's whole reply, or by another node's reply;
//   5. a fail stands where no reply naming A came at all after F began, however late,
//   6. and nothing but whole replies came from F to the frame after P: where bytes are missing, a
//      reply may have been A's.
#include <cstddef>

#include "base/clock.hpp"
#include "link/ledger.hpp"
#include "protocol/reasons.hpp"

namespace okavin {

struct Judgement {
  int address = 0;        // the node judged: F's
  bool answered = false;  // the answer test on P's status words
  Reason reason = Reason::irregular;  // none where the verdict stands
  // Bytes that make up no node's whole reply came from F to the frame after P, whatever the verdict:
  // a reply may have come cut short, which a quiet look after it cannot undo.
  bool stray_bytes = false;
  bool forgotten = false;  // the ledger no longer holds the whole exchange: irregular, as nothing vouches
  bool stands() const { return reason == Reason::none; }
};

// The verdict of the probe whose first byte was handed over at `probe_at`; a probe that follows no
// frame is irregular, and so is one whose exchange the ledger no longer holds whole (forgotten).
Judgement judge(const Ledger& ledger, Micros probe_at);

}  // namespace okavin
