#pragma once
// What the product itself says of a run that a loaded machine held up: the console's trace marks a
// probe whose status words no quiet line gives (", disturbed: ..."), and the simulated bus's log or
// monitor names a frame it heard cut short. A real-time test makes a run again only where one of
// them says so; any other disagreement is a fault and fails.
#include <string>

namespace okavin::test {

inline bool trace_says_disturbed(const std::string& trace) {
  return trace.find(", disturbed: ") != std::string::npos;
}

// A reason in the bus's log (BusEvent::reason) or a monitor line that tells of a frame cut in two.
inline bool bus_says_cut(const std::string& text) {
  return text.find("frame cut short") != std::string::npos || text.find("not a frame") != std::string::npos;
}

}  // namespace okavin::test
