/*
 * Builds node frames and the XOR sums that go with them; node_frame relies on check_byte for its
 * last byte.
 */
#include "link/frame.hpp"

namespace okavin {

std::vector<std::uint8_t> node_frame(int address, int code, std::span<const int> data) {
  std::vector<std::uint8_t> frame;
  frame.reserve(6 + data.size());
  frame.push_back(kStx);
  frame.push_back(std::uint8_t(address & 0xFF));
  frame.push_back(std::uint8_t(code & 0xFF));
  frame.push_back(std::uint8_t(data.size()));
  for (int d : data) frame.push_back(std::uint8_t(d & 0xFF));
  frame.push_back(kEtx);
  // Taken before it is appended, so it covers STX through ETX: 02 01 20 00 03 gives 20.
  frame.push_back(check_byte(frame));
  return frame;
}

std::uint8_t check_byte(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes) x ^= b;
  return x;
}

int status_xor(std::span<const int> words) {
  int x = 0;
  for (int w : words) x ^= w;
  return x & 0xFFFF;
}

}  // namespace okavin
