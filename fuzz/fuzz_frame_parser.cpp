// The nodes' frame parser on any bytes: every good frame it reports is a well-formed frame found in
// the input in order, noise never hides a start byte, every byte is reported somewhere, and after a
// flush a clean frame is found on its own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/frame_parser.hpp"

namespace {
bool well_formed(const std::vector<std::uint8_t>& f) {
  if (f.size() < 6 || f[0] != 0x02) return false;
  const int n = okavin::data_length(f[2]);
  if (n < 0 || f[3] != n || f.size() != 6u + n || f[4 + n] != 0x03) return false;
  std::uint8_t x = 0;
  for (auto b : f) x ^= b;
  return x == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin;
  FrameParser parser;
  std::vector<ParseEvent> events;
  for (std::size_t i = 0; i < size; ++i) parser.push(data[i], events);
  parser.flush(events);
  if (!parser.idle()) std::abort();

  std::size_t reported = 0, search_from = 0;
  for (const auto& e : events) {
    reported += e.bytes.size();
    if (e.bytes.empty()) std::abort();
    if (e.ok()) {
      if (!well_formed(e.bytes)) std::abort();
      // In the input, after the previous good frame.
      bool found = false;
      for (std::size_t i = search_from; !found && i + e.bytes.size() <= size; ++i) {
        found = std::equal(e.bytes.begin(), e.bytes.end(), data + i);
        if (found) search_from = i + e.bytes.size();
      }
      if (!found) std::abort();
    } else if (*e.reject == RejectReason::noise) {
      for (auto b : e.bytes)
        if (b == 0x02) std::abort();
    }
  }
  if (reported < size) std::abort();

  // A clean frame after the flush stands alone.
  const std::vector<std::uint8_t> poll{0x02, 0x05, 0x21, 0x00, 0x03, 0x25};
  std::vector<ParseEvent> after;
  for (auto b : poll) parser.push(b, after);
  if (after.size() != 1 || !after[0].ok() || after[0].bytes != poll) std::abort();
  return 0;
}
