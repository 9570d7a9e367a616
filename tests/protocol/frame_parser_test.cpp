// The nodes' frame recognition: good frames, what is dropped and why, and finding a good frame again.
#include <gtest/gtest.h>

#include "nodes/frames.hpp"
#include "protocol/frame_parser.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;

// What one parser event is compared by: reject stays empty for a good frame, and bytes holds
// either the frame or what was dropped. The defaulted equality lets whole event lists be compared
// at once, so order and count matter too.
struct Seen {
  std::optional<RejectReason> reject;
  Bytes bytes;
  bool operator==(const Seen&) const = default;
};

// Feeds one fresh parser byte by byte, as a line would deliver them. Without then_flush, bytes
// still held as the start of a frame yield no event.
std::vector<Seen> parse(const Bytes& in, bool then_flush) {
  FrameParser p;
  std::vector<ParseEvent> ev;
  for (auto b : in) p.push(b, ev);
  if (then_flush) p.flush(ev);
  std::vector<Seen> seen;
  for (auto& e : ev) seen.push_back({e.reject, e.bytes});
  return seen;
}

// Parts are joined as they are, with no check byte recomputed, so broken input can be built around
// good frames.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void PrintTo(const Seen& s, std::ostream* os) {
  *os << (s.reject ? reason_text(*s.reject) : "frame") << " [";
  for (auto b : s.bytes) *os << ' ' << std::hex << int(b);
  *os << " ]";
}

TEST(FrameParser, FindsFramesAndReportsWhatItDrops) {
  using R = RejectReason;
  // Both are six bytes with no data: 02 05 21 00 03 25 and 02 07 21 00 03 27.
  const Bytes poll5 = frame(0x05, 0x21);
  const Bytes poll7 = frame(0x07, 0x21);
  // The 03 inside the data would end the frame early if the parser searched for ETX instead of
  // counting six data bytes from the length field.
  const Bytes preset_with_stx_etx = {0x02, 0x03, 0x22, 0x06, 0x02, 0x03, 0x41, 0x42, 0x43, 0x44, 0x03, 0x23};
  // The right check is 02^05^21^00^03 = 25; 26 is off by one bit.
  const Bytes bad_check = {0x02, 0x05, 0x21, 0x00, 0x03, 0x26};
  // A preset header whose data is a whole poll frame, then a wrong end: the poll inside is still found.
  const Bytes hides_poll7 = cat({{0x02, 0x05, 0x22, 0x06}, poll7, {0x05, 0x99}});
  // An empty first field in want marks a good frame. Dropped bytes may reappear in a later frame:
  // in 02 05 02 the last 02 is both the unknown code and the next STX.
  struct Case {
    const char* name;
    Bytes in;
    bool flush;
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"one frame", poll5, false, {{{}, poll5}}},
      {"STX as the address", frame(0x02, 0x20), false, {{{}, frame(0x02, 0x20)}}},
      {"0x02 and 0x03 as data", preset_with_stx_etx, false, {{{}, preset_with_stx_etx}}},
      {"noise, then a frame", cat({{0x55, 0xAA}, poll5}), false, {{R::noise, {0x55, 0xAA}}, {{}, poll5}}},
      {"bad check, then a frame", cat({bad_check, poll5}), false, {{R::bad_check, bad_check}, {{}, poll5}}},
      {"frame inside a bad one", hides_poll7, true, {{R::bad_end, hides_poll7}, {{}, poll7}}},
      {"unknown code whose address starts the next frame", cat({{0x02, 0x05}, poll5}), false,
       {{R::unknown_code, {0x02, 0x05, 0x02}}, {{}, poll5}}},
      {"wrong length, its data is noise", {0x02, 0x05, 0x21, 0x01, 0x30, 0x03, 0x16}, true,
       {{R::wrong_length, {0x02, 0x05, 0x21, 0x01}}, {R::noise, {0x30, 0x03, 0x16}}}},
      {"cut short", {0x02, 0x05, 0x22, 0x06, 0x31}, true, {{R::cut_short, {0x02, 0x05, 0x22, 0x06, 0x31}}}},
      {"nothing complete yet", {0x02, 0x05, 0x22, 0x06, 0x31}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.in, c.flush), c.want);
  }
}

TEST(FrameParser, EveryFrameBetweenNoiseWithoutStxIsFound) {
  // Frames of every code between runs of line noise that holds any byte but STX (0x03 included).
  std::uint32_t seed = 12345;
  // The seed is fixed, so every run builds the same stream; bits 16 to 23 give a value from 0 to
  // 255.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0xFF; };
  Bytes in;
  std::vector<Bytes> sent;
  for (int i = 0; i < 500; ++i) {
    const int junk = next() % 5;
    for (int j = 0; j < junk; ++j) {
      auto b = static_cast<std::uint8_t>(next());
      // An STX here could open a candidate frame of its own, and the expected list would no longer
      // be just the frames sent.
      in.push_back(b == 0x02 ? 0x03 : b);
    }
    const auto code = static_cast<std::uint8_t>(0x20 + next() % 8);
    Bytes data(static_cast<std::size_t>(data_length(code)));
    for (auto& d : data) d = static_cast<std::uint8_t>(next());
    sent.push_back(frame(static_cast<std::uint8_t>(next()), code, data));
    in.insert(in.end(), sent.back().begin(), sent.back().end());
  }
  std::vector<Bytes> found;
  // Noise events are skipped, so only the good frames count, in the order found.
  for (const auto& s : parse(in, true))
    if (!s.reject) found.push_back(s.bytes);
  EXPECT_EQ(found, sent);
}

}  // namespace
}  // namespace okavin
