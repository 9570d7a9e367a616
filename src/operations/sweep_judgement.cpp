/*
 * Keeps the latest kPollSwept probes in a queue and judges each one against the line's ledger only
 * when asked, so place k means the k-th probe still held.
 */
#include "operations/sweep_judgement.hpp"

#include "operations/judge.hpp"

namespace okavin {

void SweepJudgement::probed(int address, ProbeSent sent) {
  probes_.push_back({address & 0xFF, sent, std::nullopt});
  if (probes_.size() > kPollSwept) probes_.pop_front();
}

Reason SweepJudgement::not_judged(std::size_t k) const {
  if (k >= probes_.size()) return Reason::none;
  const Probe& probe = probes_[k];
  const Judgement j = judge(line_.ledger(probe.sent.port_index), probe.sent.at);
  // If the ledger had forgotten the exchange before any reading, the judge's own reason goes out
  // and is not remembered.
  if (j.forgotten && probe.last_judged) return *probe.last_judged;
  if (!j.forgotten) probe.last_judged = j.reason;
  return j.reason;
}

std::array<NodeReading, kPollShown> SweepJudgement::judged(const std::array<NodeReading, kPollShown>& nodes) const {
  std::array<NodeReading, kPollShown> out = nodes;
  for (std::size_t k = 0; k < out.size(); ++k) out[k].not_judged = not_judged(k);
  return out;
}

}  // namespace okavin
