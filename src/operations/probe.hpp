#pragma once
// What every operation does the same way: the poll frame as the probe and its answer test.
#include <cstdint>

#include "console/platform.hpp"
#include "link/frame.hpp"

namespace okavin {

// Sends the poll frame to `address` and XORs the six status words its sends return.
inline int probe(Platform& io, int COM, int address) {
  return status_xor(io.send_frame(COM, node_frame(address, kPoll)));
}

// Addresses and values live as 16-bit signed numbers, as on the PC.
inline std::int16_t wrap16(int v) { return static_cast<std::int16_t>(v); }

}  // namespace okavin
