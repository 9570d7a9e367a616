#include "service/requests.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "operations/operation_table.hpp"
#include "protocol/hex.hpp"

namespace okavin::service {
namespace {

using Json = nlohmann::json;

// A body of nothing but white space counts as {}. With exceptions turned off, parse() reports bad
// input as a discarded value, which is tested before the type.
std::optional<Json> object_body(const std::string& body, std::string& error) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    error = "the body is not JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    error = "the body must be a JSON object";
    return std::nullopt;
  }
  return j;
}

bool only_fields(const Json& j, const std::vector<std::string>& allowed, std::string& error) {
  for (const auto& [key, value] : j.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      error = "unknown field \"" + key.substr(0, 20) + "\"";
      return false;
    }
  }
  for (const auto& key : allowed) {
    if (!j.contains(key)) {
      error = "missing field \"" + key + "\"";
      return false;
    }
  }
  return true;
}

// An operand from its field: a string as the command line writes it; a number also as a JSON
// integer, a relay's state also as 1, 0, true or false.
std::optional<std::string> json_operand(const Operand& operand, const Json& v) {
  if (v.is_string()) return take_operand(operand, v.get<std::string>());
  if (v.is_boolean() && operand.holds == Holds::relay_state) return v.get<bool>() ? "on" : "off";
  if (v.is_number_integer() && (operand.holds == Holds::number || operand.holds == Holds::relay_state)) {
    const auto n = v.get<long long>();
    if (n < 0 || n > 0xFFFF) return std::nullopt;
    return take_operand(operand, hex(static_cast<int>(n)));
  }
  return std::nullopt;
}

// The one-node operations, each asked for at its own path.
bool on_one_node(const OperationSpec& op) {
  return op.finds == Finds::answer && !op.operands.empty() && op.operands[0].holds == Holds::address;
}

}  // namespace

std::optional<int> parse_address(const std::string& text) {
  const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = prefixed ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  const int v = std::stoi(digits, nullptr, 16);
  if (v < 1 || v > 0xFF) return std::nullopt;
  return v;
}

std::string operation_path_pattern() {
  std::string names;
  for (const OperationSpec& op : operation_table())
    if (on_one_node(op)) names += (names.empty() ? "" : "|") + std::string(op.name);
  return "/api/v1/nodes/([^/]+)/(" + names + ")";
}

bool empty_body(const std::string& body, std::string& error) {
  const auto j = object_body(body, error);
  return j && only_fields(*j, {}, error);
}

std::optional<Request> parse_operation(const std::string& address_text, const std::string& op,
                                       const std::string& body, std::string& error) {
  const OperationSpec* spec = find_operation(op);
  if (!spec || !on_one_node(*spec)) {
    error = "no such operation: " + op.substr(0, 20);
    return std::nullopt;
  }
  const auto address = parse_address(address_text);
  if (!address) {
    error = "the node address must be 1 to ff in hexadecimal (1b, or 0x1b): " + address_text.substr(0, 20);
    return std::nullopt;
  }
  const auto j = object_body(body, error);
  if (!j) return std::nullopt;
  const auto fields = spec->operands.subspan(1);
  std::vector<std::string> keys;
  for (const Operand& operand : fields) keys.emplace_back(operand.key);
  if (!only_fields(*j, keys, error)) return std::nullopt;

  Request r{spec->name, {hex(*address)}};
  for (const Operand& operand : fields) {
    const auto taken = json_operand(operand, j->at(operand.key));
    if (!taken) {
      error = "\"" + std::string(operand.key) + "\" must be " + what_it_takes(operand) +
              (operand.holds == Holds::relay_state ? ", or true or false" : "");
      return std::nullopt;
    }
    r.operands.push_back(*taken);
  }
  return r;
}

}  // namespace okavin::service
