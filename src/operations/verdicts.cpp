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
  for (const int frame_address : {address == 1 ? 1 : -1, address + 1}) {
    if (frame_address < 0) continue;
    const auto& s = steps_[static_cast<std::size_t>(frame_address)];
    if (!s) continue;
    const Judgement j = judge(line_.ledger(s->port_index), s->at);
    if (j.stands() && j.answered) return verdict_of(j);  // a pass that stands outweighs a look that does not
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

Json reading_json(const std::optional<std::string>& reading) {
  if (!reading) return nullptr;
  std::string text;
  for (const char byte : *reading) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // its code point in UTF-8
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

Json scan_json(const ScanVerdicts& scan) {
  Json present = Json::array(), not_judged = Json::array(), reasons = Json::object(), looks = Json::object();
  for (const auto& [a, v] : scan.all()) {
    if (v.answered && v.judged()) present.push_back(a);
    if (v.looks > 1) looks[std::to_string(a)] = v.looks;
    if (v.judged()) continue;
    not_judged.push_back(a);
    reasons[std::to_string(a)] = v.why();
  }
  not_judged.push_back(255);
  reasons["255"] = describe(Reason::no_probe);
  // A scan that a stop cut short says so in the same key: scripts can rely on it being there.
  return {{"command", "scan"}, {"present", present}, {"not_judged", not_judged}, {"reasons", reasons},
          {"looks", looks}, {"complete", true}};
}

Json answer_json(const std::string& command, int address, const std::vector<std::string>& operands,
                 const Verdict& verdict) {
  Json j = {{"command", command}, {"address", address}};
  if ((command == "preset" || command == "divider") && operands.size() > 1) j["value"] = operands[1];
  if (command == "relay" && operands.size() > 1) j["relay"] = operands[1];
  j["answered"] = verdict.judged() ? Json(verdict.answered) : Json(nullptr);
  j["judged"] = verdict.judged();
  j["looks"] = verdict.looks;
  if (!verdict.judged()) j["reason"] = verdict.why();
  return j;
}

}  // namespace okavin
