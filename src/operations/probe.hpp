#pragma once
// What every operation does the same way: the poll frame as the probe and its answer test.
#include <cstdint>
#include <vector>

#include "operations/platform.hpp"
#include "operations/report.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

// Sends the poll frame to `address` and XORs the six status words its sends return, STX first. The
// report hears the words too, and where and when they went.
inline int probe(Platform& io, int port_index, int address, Report& report) {
  const std::vector<int> words = io.send_frame(port_index, node_frame(address, kPoll));
  report.probed(address, words, io.probe_sent(port_index));
  return status_xor(words);
}

// Addresses and values live as 16-bit signed numbers, as on the PC.
inline std::int16_t wrap16(int v) { return static_cast<std::int16_t>(v); }

}  // namespace okavin
