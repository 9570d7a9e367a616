#include "operations/report.hpp"

#include "link/uart.hpp"

namespace okavin {

std::optional<std::string> NodeReading::reading() const {
  if (!why_no_reading().empty()) return std::nullopt;
  std::string chars;
  for (int w : words) chars.push_back(static_cast<char>(w & 0xFF));
  return chars;
}

std::string NodeReading::why_no_reading() const {
  if (!judged()) return std::string("not judged: ") + describe(not_judged);
  if (!answered) return "no answer to the sweep";
  auto fault = [](int word) -> const char* {
    if (word & (kTimedOut << 8)) return "a receive timed out";
    if (word & (kReceiveErrors << 8)) return "a receive error (overrun, parity, framing or break)";
    return nullptr;
  };
  for (int w : dropped)
    if (const char* why = fault(w)) return why;
  for (int w : words)
    if (const char* why = fault(w)) return why;
  // The five dropped are the byte left in the register and the head of the node's reply: what was
  // shown is its reading only where that head came in its place. A reply to an earlier poll still
  // coming in at a slow rate pushes it along.
  const int head[] = {kStx, address, kPoll, kReadingLength};
  for (std::size_t i = 0; i < 4; ++i)
    if ((dropped[i + 1] & 0xFF) != head[i]) return "the reply was not where the reading is taken from";
  return {};
}

Report& no_report() {
  static Report none;
  return none;
}

}  // namespace okavin
