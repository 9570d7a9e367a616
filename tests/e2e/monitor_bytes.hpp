#pragma once
// The bytes okavin-nodes heard, in order, out of its monitor lines ("  12.345 ms  02 05 20 00 03 24
// -> ..."), each followed by a space. A loaded machine can pause a console in the middle of a frame
// long enough for the bus to end the frame there and tell its two halves on two lines; the bytes in
// order are what tells whether the console sent the frame whole.
#include <regex>
#include <sstream>
#include <string>

namespace okavin::e2e {

// Empty when a line is not a monitor line.
inline std::string heard_bytes(const std::string& monitor) {
  static const std::regex line_form(R"(\s*[0-9.]+ ms  ((?:[0-9a-f]{2} )*[0-9a-f]{2})  .*)");
  std::istringstream in(monitor);
  std::string bytes;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, line_form)) return {};
    bytes += m[1].str() + " ";
  }
  return bytes;
}

}  // namespace okavin::e2e
