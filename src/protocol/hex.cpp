/*
 * Both format the value as unsigned, so -1 gives "ff" from hex2 and "ffffffff" from hex.
 */
#include "protocol/hex.hpp"

#include <cstdio>

namespace okavin {

std::string hex2(int byte) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(byte) & 0xFFu);
  return buf;
}

std::string hex(int value) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
  return buf;
}

}  // namespace okavin
