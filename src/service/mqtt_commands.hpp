#pragma once
// Commands from the broker: PREFIX/node/1b/OP/set (OP relay, preset, divider, reset or setup) and
// PREFIX/scan/set, read with the API's own parsing into the operation and its operands, each
// answered on the same topic with /result in place of /set. The payload is the API's JSON body, or
// for an operation with one operand that operand alone ("on", "123456"); a payload that begins with
// "{" is JSON. Whatever is wrong is told here, before anything is queued.
#include <optional>
#include <string>

#include "service/requests.hpp"

namespace okavin::service {

struct MqttCommand {
  std::string result_topic;
  std::optional<Request> request;  // none with an error; command "scan" for Check active
  std::string error;
};

// The command a message asks for; none when `topic` is no command topic under `prefix`.
std::optional<MqttCommand> parse_command(const std::string& prefix, const std::string& topic, const std::string& payload);

// The subscriptions that bring the commands.
std::string node_command_subscription(const std::string& prefix);
std::string scan_command_topic(const std::string& prefix);

}  // namespace okavin::service
