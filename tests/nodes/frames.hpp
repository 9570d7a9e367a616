#pragma once
// Small helpers for the node tests: frames laid out by hand, and a bus fed as a paced UART feeds it.
#include <cstdint>
#include <vector>

#include "nodes/bus.hpp"

namespace okavin::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame(std::uint8_t addr, std::uint8_t code, Bytes data = {}) {
  Bytes f = {0x02, addr, code, static_cast<std::uint8_t>(data.size())};
  for (auto d : data) f.push_back(d);
  f.push_back(0x03);
  std::uint8_t x = 0;
  for (auto b : f) x ^= b;
  f.push_back(x);
  return f;
}

// Hands every byte over at `t`: the bus's wire puts them one character time apart.
inline void hear_all(Bus& bus, const Bytes& bytes, Micros t) {
  for (auto b : bytes) bus.hear(b, t);
}

inline Bytes take_all(Bus& bus) {
  Bytes out;
  bus.take_due(1'000'000'000'000, out);
  return out;
}

}  // namespace okavin::test
