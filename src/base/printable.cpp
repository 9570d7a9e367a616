/*
 * Each byte is escaped on its own first, and the length is measured on the escaped pieces, so
 * shortening can drop whole pieces from the middle.
 */
#include "base/printable.hpp"

#include <cstdio>
#include <vector>

namespace okavin {
namespace {

std::string escaped(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
  }
  return std::string(1, static_cast<char>(c));
}

}  // namespace

std::string printable(std::string_view text, std::size_t max) {
  std::vector<std::string> units;
  units.reserve(text.size());
  std::size_t length = 0;
  for (const char c : text) {
    units.push_back(escaped(static_cast<unsigned char>(c)));
    length += units.back().size();
  }
  std::string out;
  if (length <= max) {
    out.reserve(length);
    for (const auto& u : units) out += u;
    return out;
  }
  constexpr std::string_view kGap = "...";
  const std::size_t room = max > kGap.size() ? max - kGap.size() : 0;
  // The head gets the odd character: max 10 leaves room 7, split into 4 for the head and 3 for the
  // tail.
  const std::size_t head_room = room / 2 + room % 2;
  std::size_t head = 0, used = 0;
  while (head < units.size() && used + units[head].size() <= head_room) used += units[head++].size();
  // The tail may also use what the head left over, as when a four-character \x1b did not fit
  // there; stopping at head keeps a piece from appearing twice.
  std::size_t tail = units.size(), tail_used = 0;
  while (tail > head && tail_used + units[tail - 1].size() <= room - used) tail_used += units[--tail].size();
  for (std::size_t i = 0; i < head; ++i) out += units[i];
  out += kGap;
  for (std::size_t i = tail; i < units.size(); ++i) out += units[i];
  return out;
}

}  // namespace okavin
