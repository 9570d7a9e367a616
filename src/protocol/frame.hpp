#pragma once
// Node frames, the same both ways (the console's to a node, a node's reply): STX, address, command
// code, length, data, ETX, XOR check byte. No escaping: the length says where the data ends.
#include <cstddef>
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
// Where the length byte sits, and how many bytes a frame has around its data.
inline constexpr std::size_t kLengthAt = 3;
inline constexpr std::size_t kFrameOverhead = 6;
// A poll reply carries the counter's six characters; it is the longest frame a node sends.
inline constexpr int kReadingLength = 6;
inline constexpr int kLongestReply = int(kFrameOverhead) + kReadingLength;
// A node that answers a frame begins its reply within this time of the frame's last byte (microseconds).
inline constexpr std::int64_t kTurnaroundAllowance = 20'000;
// A preset or divider frame carries six characters, sent as typed.
inline constexpr int kValueLength = 6;
// The setup frame's configuration byte: the four switches in its low bits, the control delay (0 to
// this) times 16 in its high ones.
inline constexpr int kLongestControlDelay = 9;

// The data length that goes with a command code in a frame to a node, or -1 for a code no node knows.
int data_length(std::uint8_t code);
// The length of a node's reply to a frame with this code: a poll brings the reading, every other
// code an acknowledgement that repeats the code with no data (for Check active, the frame's own
// bytes); 0 for a code no node knows.
std::size_t reply_length(std::uint8_t code);
// Whether `bytes` are one whole reply of a node: STX, address, a code it knows with the reply's
// length, ETX and the check byte.
bool whole_reply(std::span<const std::uint8_t> bytes);
// The whole frame's length for the length byte of its header.
constexpr std::size_t frame_length(std::uint8_t length_byte) { return kFrameOverhead + length_byte; }
// Whether `have` bytes make up the whole frame whose length byte is `length_byte`.
constexpr bool frame_complete(std::size_t have, std::uint8_t length_byte) {
  return have > kLengthAt && have == frame_length(length_byte);
}

// The frame for `address` with `code` and `data`.
std::vector<std::uint8_t> build_frame(std::uint8_t address, std::uint8_t code,
                                      std::span<const std::uint8_t> data = {});
// The same from the console's integers: `address` and each value by their low eight bits.
std::vector<std::uint8_t> node_frame(int address, int code, std::span<const int> data = {});
inline std::vector<std::uint8_t> node_frame(int address, int code, std::initializer_list<int> data) {
  return node_frame(address, code, std::span<const int>(data.begin(), data.size()));
}
std::uint8_t check_byte(std::span<const std::uint8_t> bytes);  // XOR of them

}  // namespace okavin
