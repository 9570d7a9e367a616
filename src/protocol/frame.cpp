/*
 * Builds node frames and checks replies. Both directions share check_byte, and reply_length relies
 * on data_length to tell which codes exist, so a new command code has to be entered there first.
 */
#include "protocol/frame.hpp"

namespace okavin {

int data_length(std::uint8_t code) {
  switch (code) {
    case kCheckActive: case kPoll: case kReset: case kRelayOn: case kRelayOff: return 0;
    case kSetup: return 1;
    case kPreset: case kDivider: return kValueLength;
    default: return -1;
  }
}

std::size_t reply_length(std::uint8_t code) {
  if (data_length(code) < 0) return 0;
  return code == kPoll ? std::size_t(kLongestReply) : kFrameOverhead;
}

bool whole_reply(std::span<const std::uint8_t> bytes) {
  // The size is tested first, because the code and length bytes are read by position below.
  if (bytes.size() < kFrameOverhead || bytes[0] != kStx) return false;
  // An unknown code gives 0 here, which cannot equal a size of at least six, so it fails on the
  // next line.
  const std::size_t length = reply_length(bytes[2]);
  return length == bytes.size() && bytes[kLengthAt] == length - kFrameOverhead && bytes[length - 2] == kEtx &&
         check_byte(bytes.first(length - 1)) == bytes.back();
}

std::vector<std::uint8_t> build_frame(std::uint8_t address, std::uint8_t code,
                                      std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame;
  frame.reserve(frame_length(std::uint8_t(data.size())));
  frame.push_back(kStx);
  frame.push_back(address);
  frame.push_back(code);
  frame.push_back(std::uint8_t(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(kEtx);
  // The check byte covers everything from STX to ETX: a poll of address 5 is 02 05 21 00 03, whose
  // XOR is 25.
  frame.push_back(check_byte(frame));
  return frame;
}

std::vector<std::uint8_t> node_frame(int address, int code, std::span<const int> data) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(data.size());
  for (int d : data) bytes.push_back(std::uint8_t(d & 0xFF));
  return build_frame(std::uint8_t(address & 0xFF), std::uint8_t(code & 0xFF), bytes);
}

std::uint8_t check_byte(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes) x ^= b;
  return x;
}

}  // namespace okavin
