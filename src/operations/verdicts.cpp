#include "operations/verdicts.hpp"

namespace okavin {

const char* const kUnconfirmed =
    "it answered the sweep but not a second look: replies come later than this rate allows (is the "
    "line at another rate, behind a raw device server?)";
const char* const kNeverJudged = "no frame follows the one to ff";

Verdict verdict_of(bool answered, Disturbance disturbance) {
  Verdict v;
  v.answered = answered;
  v.disturbance = disturbance;
  if (disturbance != Disturbance::none) v.not_judged = describe(disturbance);
  return v;
}

Outcome outcome_of(const std::vector<std::pair<int, Verdict>>& verdicts) {
  bool any = false;
  for (const auto& [address, v] : verdicts) {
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
    if (!v.judged()) groups[v.not_judged].push_back(address);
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

void ScanReport::step(int frame_address, bool passed, std::span<const int> words, ProbeSent sent) {
  steps_[static_cast<std::size_t>(frame_address)] = {passed, probe_disturbance(words), sent};
  last_ = frame_address;
}

Verdict ScanReport::swept(int address) const {
  Verdict v;
  for (const int frame_address : {address == 1 ? 1 : -1, address + 1}) {
    if (frame_address < 0) continue;
    const Step& s = steps_[static_cast<std::size_t>(frame_address)];
    Disturbance d = s.disturbance;
    if (d == Disturbance::none) d = serial_.misjudged(s.sent.port, s.sent.at, !s.passed, false, kCheckActiveReply);
    if (d == Disturbance::none && s.passed) v.answered = true;
    if (d != Disturbance::none && v.disturbance == Disturbance::none) v.disturbance = d;
  }
  if (v.answered) v.disturbance = Disturbance::none;  // a pass that stands outweighs a disturbed look
  // No answer in time, yet its acknowledgement (which names it) came in after its frame went out: it
  // answered, too late for the probe.
  const Step& own = steps_[static_cast<std::size_t>(address)];
  if (!v.answered && v.disturbance == Disturbance::none && own.sent.at != 0 &&
      serial_.heard_since(own.sent.port, own.sent.at, node_frame(address, kCheckActive)))
    v.disturbance = Disturbance::late_answer;
  if (v.disturbance != Disturbance::none) v.not_judged = describe(v.disturbance);
  return v;
}

void AnswerReport::probed(int, std::span<const int> words, ProbeSent sent) {
  answered_ = answer_test(status_xor(words));
  disturbance_ = probe_disturbance(words);
  sent_ = sent;
}

bool ScanReport::passed(int address) const {
  for (const int frame_address : {address == 1 ? 1 : -1, address + 1})
    if (frame_address > 0 && steps_[static_cast<std::size_t>(frame_address)].passed) return true;
  return false;
}

Verdict AnswerReport::verdict() const {
  Disturbance d = disturbance_;
  // A probe that failed asks a node that is not there for nothing: whatever comes after it is an answer.
  if (d == Disturbance::none) d = serial_.misjudged(sent_.port, sent_.at, !answered_, true);
  return verdict_of(answered_, d);
}

}  // namespace okavin
