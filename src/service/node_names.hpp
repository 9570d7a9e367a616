#pragma once
// The names a site gives its nodes (--names FILE), for the page, the metrics and MQTT: one node a
// line, `address name [unit]`, the address in hexadecimal as everywhere ("1b"), a name with spaces
// in double quotes, `#` to the end of a line a comment. The file is small and read whole once, at
// start; whatever is wrong in it is told with its line.
#include <map>
#include <optional>
#include <string>

namespace okavin::service {

struct NodeName {
  std::string name;
  std::string unit;  // what the node counts, such as kWh; empty when not given
};

using NodeNames = std::map<int, NodeName>;

// The names in `text`; none, with `error` naming the line, when a line is not `address name [unit]`.
std::optional<NodeNames> parse_node_names(const std::string& text, std::string& error);
// The names in the file at `path`; none, with `error`, when it cannot be read or is not all names.
std::optional<NodeNames> load_node_names(const std::string& path, std::string& error);

}  // namespace okavin::service
