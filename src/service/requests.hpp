#pragma once
// The operations a client may ask for, read from the request's path and JSON body into the operands
// the console's prompts take, as the operation table declares them. Whatever is wrong is told here,
// before anything is queued: a bad request never reaches the line.
#include <optional>
#include <string>
#include <vector>

namespace okavin::service {

struct Request {
  std::string command;                // relay, preset, divider, reset, setup
  std::vector<std::string> operands;  // as the prompts take them: "1b", "on" ...
};

// A node address as a path or a query names it: hexadecimal, as the console shows it ("1b", "0x1b"
// too, in any case), 1 to ff.
std::optional<int> parse_address(const std::string& text);

// The path of each operation on one node, as a regular expression whose two groups are the node's
// address and the operation: /api/v1/nodes/ADDR/relay, /preset ...
std::string operation_path_pattern();

// The operation `op` on node `address_text` with `body` (a JSON object; empty counts as {}). Each
// field takes what the command line takes for that operand, as a string; a number operand also as
// a JSON integer, a relay's state also as 1, 0, true or false. `error` says what is wrong when
// there is none.
std::optional<Request> parse_operation(const std::string& address_text, const std::string& op,
                                       const std::string& body, std::string& error);

// A body that must say nothing: empty or {}.
bool empty_body(const std::string& body, std::string& error);

}  // namespace okavin::service
