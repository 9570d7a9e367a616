#pragma once
// What every operation does the same way: the poll frame as the probe and its answer test.
#include <cstdint>
#include <vector>

#include "console/platform.hpp"
#include "link/frame.hpp"
#include "operations/report.hpp"

namespace okavin {

// Sends the poll frame to `address` and XORs the six status words its sends return, STX first. The
// report hears the words too, and where and when they went.
inline int probe(Platform& io, int COM, int address, Report& report) {
  const std::vector<int> words = io.send_frame(COM, node_frame(address, kPoll));
  report.probed(address, words, {COM, io.frame_began()});
  const int a = words[0], b = words[1], c = words[2], d = words[3], e = words[4], f = words[5];
  return (a ^ b ^ c ^ d ^ e ^ f) & 0xFFFF;
}

// Addresses and values live as 16-bit signed numbers, as on the PC.
inline std::int16_t wrap16(int v) { return static_cast<std::int16_t>(v); }

}  // namespace okavin
