#pragma once
// The frame gap that real-time tests not about the gap give the simulated bus. A loaded machine can
// stop the console (or a device server) for tens of milliseconds between two bytes of one frame;
// with the bus's own gap, 4 character times and at least 8 ms, the nodes would hear that frame cut
// in two. Whole frames end by their length, so a longer gap changes nothing else.
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace okavin::test {

inline constexpr Micros kLongFrameGap = 200'000;
inline constexpr const char* kLongFrameGapMs = "200";  // the same for okavin-nodes' --frame-gap

// okavin-nodes' arguments with that gap.
inline std::vector<std::string> with_long_frame_gap(std::vector<std::string> args) {
  args.insert(args.end(), {"--frame-gap", kLongFrameGapMs});
  return args;
}

}  // namespace okavin::test
