/*
 * Turns the judge's findings into verdicts and sums up lists of them. While an operation runs, the
 * two reports mainly note where each probe was sent; the judge is asked about the ledger only when
 * a verdict is wanted, so what comes in after the probe can still count.
 */
#include "operations/verdicts.hpp"

namespace okavin {

Verdict verdict_of(const Judgement& judgement) {
  Verdict v;
  v.answered = judgement.answered;
  v.reason = judgement.reason;
  return v;
}

Outcome outcome_of(const std::vector<std::pair<int, Verdict>>& verdicts) {
  bool any = false;
  for (const auto& [address, v] : verdicts) {
    // One verdict that does not stand settles the outcome, even after others that answered; an
    // empty list comes out as no_answer.
    if (!v.judged()) return Outcome::not_judged;
    any |= v.answered;
  }
  return any ? Outcome::answered : Outcome::no_answer;
}

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered: return "answered";
    case Outcome::no_answer: return "no_answer";
    case Outcome::not_judged: return "not_judged";
  }
  return "";
}

std::map<std::string, std::vector<int>> by_reason(const std::vector<std::pair<int, Verdict>>& verdicts) {
  std::map<std::string, std::vector<int>> groups;
  for (const auto& [address, v] : verdicts)
    if (!v.judged()) groups[v.why()].push_back(address);
  return groups;
}

std::vector<std::pair<int, Verdict>> ScanVerdicts::all() const {
  std::vector<std::pair<int, Verdict>> out;
  for (std::size_t a = 1; a <= 254; ++a) out.push_back({static_cast<int>(a), by_address[a]});
  return out;
}

std::vector<int> ScanVerdicts::present() const {
  std::vector<int> out;
  for (const auto& [a, v] : all())
    if (v.answered && v.judged()) out.push_back(a);
  return out;
}

void ScanReport::step(int frame_address, bool, std::span<const int>, ProbeSent sent) {
  steps_[static_cast<std::size_t>(frame_address)] = sent;
  last_ = frame_address;
}

Verdict ScanReport::swept(int address) const {
  Verdict v;
  // The frame to address + 1 judges address, so 5 is read from step 6 and fe from step ff. Address
  // 1 has step 1 as well as step 2; for the others -1 is skipped.
  for (const int frame_address : {address == 1 ? 1 : -1, address + 1}) {
    if (frame_address < 0) continue;
    const auto& s = steps_[static_cast<std::size_t>(frame_address)];
    if (!s) continue;
    const Judgement j = judge(line_.ledger(s->port_index), s->at);
    if (j.stands() && j.answered) return verdict_of(j);  // a pass that stands outweighs a look that does not
    // The first reason found is kept, and a standing miss at the other look does not clear it.
    if (!j.stands() && v.judged()) v.reason = j.reason;
  }
  return v;
}

void AnswerReport::probed(int, std::span<const int> words, ProbeSent sent) {
  answered_ = answer_test(status_xor(words));
  sent_ = sent;
}

Verdict AnswerReport::verdict() const {
  if (!sent_) return verdict_of({});
  return verdict_of(judge(line_.ledger(sent_->port_index), sent_->at));
}

}  // namespace okavin
