/*
 * Turns a message on a set topic into a Request, or into an error to be answered. parse_command()
 * takes the topic apart first, then body_of() brings a bare operand into the JSON form that
 * parse_operation() reads. No value at all means that the topic is no command, so there is nothing
 * to answer.
 */
#include "service/mqtt_commands.hpp"

#include "operations/operation_table.hpp"
#include "service/results.hpp"

namespace okavin::service {
namespace {

constexpr std::size_t kLargestPayload = 4096;  // as an HTTP body

// The field of an operation that takes one operand besides the node, for a payload that is that
// operand alone.
const char* single_field(const std::string& op) {
  const OperationSpec* spec = find_operation(op);
  return spec && spec->operands.size() == 2 ? spec->operands[1].key : nullptr;
}

// For an operation with one operand, 123456 becomes an object with that field as a string, and an
// empty payload an empty string. Otherwise the payload passes unchanged.
std::string body_of(const std::string& op, const std::string& payload) {
  const auto first = payload.find_first_not_of(" \t\r\n");
  const char* field = single_field(op);
  if (!field || (first != std::string::npos && payload[first] == '{')) return payload;
  return dump(Json{{field, payload}});
}

}  // namespace

std::string node_command_subscription(const std::string& prefix) { return prefix + "/node/+/+/set"; }
std::string scan_command_topic(const std::string& prefix) { return prefix + "/scan/set"; }

std::optional<MqttCommand> parse_command(const std::string& prefix, const std::string& topic, const std::string& payload) {
  constexpr std::string_view kSet = "/set";
  // The length check comes first: for PREFIX/set the length of the path below would wrap under
  // zero.
  if (topic.size() <= prefix.size() + kSet.size() || topic.compare(0, prefix.size() + 1, prefix + "/") != 0 ||
      topic.compare(topic.size() - kSet.size(), kSet.size(), kSet) != 0)
    return std::nullopt;
  MqttCommand c;
  c.result_topic = topic.substr(0, topic.size() - kSet.size()) + "/result";
  // With prefix okavin/b, okavin/b/node/1b/relay/set gives the path node/1b/relay and the result
  // topic okavin/b/node/1b/relay/result.
  const std::string path = topic.substr(prefix.size() + 1, topic.size() - prefix.size() - 1 - kSet.size());
  if (payload.size() > kLargestPayload) {
    c.error = "the payload is over 4096 bytes";
    return c;
  }
  std::string why;
  if (path == "scan") {
    if (!empty_body(payload, why)) c.error = why;
    else c.request = Request{"scan", {}};
    return c;
  }
  // node/XX/OP: XX two hexadecimal digits, as every topic names a node.
  if (path.rfind("node/", 0) != 0) return std::nullopt;
  const std::string rest = path.substr(5);
  const auto slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return std::nullopt;
  const std::string address = rest.substr(0, slash), op = rest.substr(slash + 1);
  // Still a command topic, so the sender gets an error on its result topic instead of silence.
  if (address.size() != 2 || address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    c.error = "a node's topic names it by two hexadecimal digits, such as 1b";
    return c;
  }
  auto request = parse_operation("0x" + address, op, body_of(op, payload), why);
  if (!request) c.error = why;
  else c.request = std::move(request);
  return c;
}

}  // namespace okavin::service
