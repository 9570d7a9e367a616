#include "operations/verdicts.hpp"

#include "operations/operation_table.hpp"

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

std::string no_reading_reason(const NodeReading& node) {
  if (!node.judged()) return describe(node.not_judged);
  return node.why_no_reading();
}

Json node_json(int address, std::optional<bool> answered, const std::optional<std::string>& reading,
               const std::string& reason) {
  Json j = {{"address", address},
            {"answered", answered ? Json(*answered) : Json(nullptr)},
            {"judged", answered.has_value()},
            {"reading", reading_json(reading)}};
  if (!reading && !reason.empty()) j["reason"] = reason;
  return j;
}

Json node_json(const NodeReading& node) {
  return node_json(node.address, node.judged() ? std::optional(node.answered) : std::nullopt, node.reading(),
                   no_reading_reason(node));
}

Json scan_json(const ScanVerdicts& scan, std::optional<int> cut_after) {
  Json present = Json::array(), not_judged = Json::array(), reasons = Json::object(), looks = Json::object();
  for (const auto& [a, v] : scan.all()) {
    if (v.answered && v.judged()) present.push_back(a);
    if (v.looks > 1) looks[std::to_string(a)] = v.looks;
    if (v.judged()) continue;
    not_judged.push_back(a);
    reasons[std::to_string(a)] = v.not_judged;
  }
  not_judged.push_back(255);
  reasons["255"] = kNeverJudged;
  // A scan that a stop cut short says so in the same key: scripts can rely on it being there.
  Json j = {{"command", "scan"}, {"present", present}, {"not_judged", not_judged}, {"reasons", reasons},
            {"looks", looks}, {"complete", !cut_after}};
  if (cut_after) j["cut_short_after"] = *cut_after;
  return j;
}

Json answer_json(const std::string& command, int address, const std::vector<std::string>& operands,
                 const Verdict& verdict) {
  Json j = {{"command", command}, {"address", address}};
  if (const OperationSpec* op = find_operation(command))
    for (std::size_t i = 0; i < op->operands.size() && i < operands.size(); ++i)
      if (const char* key = op->operands[i].answer_key) j[key] = operands[i];
  j["answered"] = verdict.judged() ? Json(verdict.answered) : Json(nullptr);
  j["judged"] = verdict.judged();
  j["looks"] = verdict.looks;
  if (!verdict.judged()) j["reason"] = verdict.not_judged;
  return j;
}

}  // namespace okavin
