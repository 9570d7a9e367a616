#pragma once
// Node frames: STX, address, command code, length, data, ETX, XOR check byte. No escaping.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace okavin {

enum Command : int {
  kCheckActive = 0x20,
  kPoll = 0x21,
  kPreset = 0x22,
  kReset = 0x23,
  kDivider = 0x24,
  kRelayOn = 0x25,
  kRelayOff = 0x26,
  kSetup = 0x27,
};

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr int kAnswered = 0x4200;  // XOR of a probe frame's six status words when a node answered

// The frame for `address` (its low eight bits) with `data` (each value's low eight bits).
std::vector<std::uint8_t> node_frame(int address, int code, std::span<const int> data = {});
inline std::vector<std::uint8_t> node_frame(int address, int code, std::initializer_list<int> data) {
  return node_frame(address, code, std::span<const int>(data.begin(), data.size()));
}
std::uint8_t check_byte(std::span<const std::uint8_t> bytes);  // XOR of them
// The answer test on the six status words of a probe frame.
int status_xor(std::span<const int> words);
inline bool answer_test(int xor_of_words) { return xor_of_words == kAnswered; }

}  // namespace okavin
