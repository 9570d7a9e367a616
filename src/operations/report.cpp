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
  return {};
}

Report& no_report() {
  static Report none;
  return none;
}

}  // namespace okavin
