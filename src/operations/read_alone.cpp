#include "operations/read_alone.hpp"

#include <algorithm>
#include <array>

#include "protocol/frame.hpp"

namespace okavin {
namespace {

// Before the head, at most the byte left in the register from an earlier reply.
constexpr int kBeforeHead = 1;
// A pause as long as the one the refresh makes before its first poll.
constexpr int kPause = 50;

}  // namespace

NodeReading read_alone(Platform& io, const LineSettings& line, const NodeReading& node) {
  NodeReading read = node;
  ++read.looks;
  io.delay_for_clear_line(line.port_index, kPause);
  io.send_frame(line.port_index, node_frame(node.address, kPoll));
  const std::array<int, 4> head = {kStx, node.address, kPoll, kReadingLength};
  // The receives up to the head and its four bytes: the last five are what the pass drops.
  std::array<int, 5> dropped{};
  auto at_head = [&] { return std::equal(head.begin(), head.end(), dropped.begin() + 1); };
  for (int taken = 0; !at_head() && taken < kBeforeHead + 4; ++taken) {
    const int word = io.receive(line.port_index);
    std::rotate(dropped.begin(), dropped.begin() + 1, dropped.end());
    dropped.back() = word;
    if (word & 0xFF00) break;  // a time-out or a line error: nothing more is to be had
  }
  read.dropped = dropped;
  if (at_head())
    for (int& word : read.words) word = io.receive(line.port_index);
  return read;
}

}  // namespace okavin
