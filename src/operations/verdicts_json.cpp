#include "operations/verdicts_json.hpp"

namespace okavin {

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
    reasons[std::to_string(a)] = v.not_judged;
  }
  not_judged.push_back(255);
  reasons["255"] = kNeverJudged;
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
  if (!verdict.judged()) j["reason"] = verdict.not_judged;
  return j;
}

}  // namespace okavin
