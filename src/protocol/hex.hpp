#pragma once
// Node addresses and bytes as people read them: lower-case hexadecimal, as the console shows them.
#include <string>

namespace okavin {

// Two digits of the low byte: "05", "1b", as the commands, the logs and the CSV write an address.
std::string hex2(int byte);
// The number without leading zeros: "5", "1b", as the console's labels and the API's paths have it.
std::string hex(int value);

// "07 0c 1b": two digits each, one blank between.
template <typename Bytes>
std::string hex_list(const Bytes& bytes) {
  std::string list;
  for (const auto b : bytes) list += (list.empty() ? "" : " ") + hex2(static_cast<int>(b));
  return list;
}

}  // namespace okavin
