#include "operations/sweep_judgement.hpp"

namespace okavin {

void SweepJudgement::probed(int address, std::span<const int> words, ProbeSent sent) {
  probes_.push_back({address & 0xFF, answer_test(status_xor(words)), probe_disturbance(words), sent});
  if (probes_.size() > kPollSwept) probes_.pop_front();
}

Disturbance SweepJudgement::own(std::size_t k) const {
  const Probe& p = probes_[k];
  if (p.disturbance != Disturbance::none) return p.disturbance;
  // A poll that failed asks a node that is not there for nothing: whatever comes after it is an answer.
  return serial_.misjudged(p.sent.port, p.sent.at, !p.passed, true);
}

Disturbance SweepJudgement::not_judged(std::size_t k) const {
  if (k >= probes_.size()) return Disturbance::none;
  if (const Disturbance d = own(k); d != Disturbance::none) return d;
  if (k > 0) {
    const Disturbance before = own(k - 1);
    if (before == Disturbance::bytes_during_probe || before == Disturbance::held_back ||
        before == Disturbance::late_answer)
      return Disturbance::spilled_over;
  }
  return Disturbance::none;
}

std::array<NodeReading, kPollShown> SweepJudgement::judged(const std::array<NodeReading, kPollShown>& nodes) const {
  std::array<NodeReading, kPollShown> out = nodes;
  for (std::size_t k = 0; k < out.size(); ++k) out[k].not_judged = not_judged(k);
  return out;
}

}  // namespace okavin
