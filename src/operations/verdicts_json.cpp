/*
 * Builds the JSON objects of verdicts and readings. Node objects go through one builder, whether
 * they start from a NodeReading or from separate values, so their keys and order agree; scans and
 * one-node answers apply the same rule that a verdict which does not stand is given with its
 * reason.
 */
#include "operations/verdicts_json.hpp"

#include "operations/operation_table.hpp"

namespace okavin {

Json reading_json(const std::optional<std::string>& reading) {
  if (!reading) return nullptr;
  std::string text;
  for (const char byte : *reading) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // its code point in UTF-8
      // The shift binds tighter than the or: byte e9 gives c0 | 03 = c3, then 80 | 29 = a9. Two
      // bytes are enough, as no code here exceeds ff.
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
  // A node that has a reading gets no reason key, even when its verdict does not stand.
  if (!reading && !reason.empty()) j["reason"] = reason;
  return j;
}

Json node_json(const NodeReading& node) {
  Json j = node_json(node.address, node.judged() ? std::optional(node.answered) : std::nullopt, node.reading(),
                     no_reading_reason(node));
  if (node.looks > 1) j["looks"] = node.looks;  // read again alone
  return j;
}

Json scan_json(const ScanVerdicts& scan, std::optional<int> cut_after) {
  Json present = Json::array(), not_judged = Json::array(), reasons = Json::object(), looks = Json::object();
  for (const auto& [a, v] : scan.all()) {
    if (v.answered && v.judged()) present.push_back(a);
    if (v.looks > 1) looks[std::to_string(a)] = v.looks;
    // An address that was judged and did not answer goes into neither list, so it shows only by
    // its absence from both.
    if (v.judged()) continue;
    not_judged.push_back(a);
    reasons[std::to_string(a)] = v.why();
  }
  // The scan's list ends at fe, so ff is added by hand, which also keeps not_judged in ascending
  // order.
  not_judged.push_back(255);
  reasons["255"] = describe(Reason::no_probe);
  // A scan that a stop cut short says so in the same key: scripts can rely on it being there.
  Json j = {{"command", "scan"}, {"present", present}, {"not_judged", not_judged}, {"reasons", reasons},
            {"looks", looks}, {"complete", !cut_after}};
  if (cut_after) j["cut_short_after"] = *cut_after;
  return j;
}

Json answer_json(const std::string& command, int address, const std::vector<std::string>& operands,
                 const Verdict& verdict) {
  Json j = {{"command", command}, {"address", address}};
  // Keys come from the operation table: an operand without an answer_key is left out, and the
  // shorter of the two lists ends the loop. A command the table lacks repeats no operands.
  if (const OperationSpec* op = find_operation(command))
    for (std::size_t i = 0; i < op->operands.size() && i < operands.size(); ++i)
      if (const char* key = op->operands[i].answer_key) j[key] = operands[i];
  j["answered"] = verdict.judged() ? Json(verdict.answered) : Json(nullptr);
  j["judged"] = verdict.judged();
  j["looks"] = verdict.looks;
  if (!verdict.judged()) j["reason"] = verdict.why();
  return j;
}

}  // namespace okavin
