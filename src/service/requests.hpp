#pragma once
// The operations a client may ask for, read from the request's path and JSON body into the operands
// the console's prompts take. Whatever is wrong is told here, before anything is queued: a bad
// request never reaches the line.
#include <optional>
#include <string>
#include <vector>

namespace okavin::service {

struct Request {
  std::string command;                // relay, preset, divider, reset, setup
  std::vector<std::string> operands;  // hexadecimal, as at the prompts: "1b", "on" ...
};

// A node address as a path takes it: decimal ("27") or hexadecimal with 0x ("0x1b"), 1 to 255.
std::optional<int> parse_address(const std::string& text);

// The operation `op` on node `address_text` with `body` (a JSON object; empty counts as {}).
// `error` says what is wrong when there is none.
std::optional<Request> parse_operation(const std::string& address_text, const std::string& op,
                                       const std::string& body, std::string& error);

// A body that must say nothing: empty or {}.
bool empty_body(const std::string& body, std::string& error);

}  // namespace okavin::service
