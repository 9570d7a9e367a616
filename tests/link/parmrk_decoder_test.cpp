/*
 * Feeds a decoder the stream a tty gives with PARMRK set, where FF FF stands for a data byte FF
 * and FF 00 x for a byte x received in error, and checks the values and error bits that come out.
 */
#include "link/parmrk_decoder.hpp"

#include <gtest/gtest.h>

namespace okavin {
namespace {

struct Case {
  const char* name;
  std::vector<std::vector<std::uint8_t>> reads;  // as the kernel split them
  std::vector<std::pair<int, int>> bytes;        // value, error bits
};

TEST(ParmrkDecoder, UnmarksAcrossReads) {
  const Case cases[] = {
      {"plain bytes", {{0x31, 0x00, 0x32}}, {{0x31, 0}, {0x00, 0}, {0x32, 0}}},
      {"doubled FF", {{0x41, 0xFF, 0xFF, 0x42}}, {{0x41, 0}, {0xFF, 0}, {0x42, 0}}},
      {"doubled FF split", {{0xFF}, {0xFF, 0x42}}, {{0xFF, 0}, {0x42, 0}}},
      {"break", {{0xFF, 0x00, 0x00}}, {{0x00, 0x10}}},
      {"break split twice", {{0xFF}, {0x00}, {0x00, 0x33}}, {{0x00, 0x10}, {0x33, 0}}},
      {"framing error", {{0x30, 0xFF, 0x00, 0x55}}, {{0x30, 0}, {0x55, 0x08}}},
      {"framing error on FF", {{0xFF, 0x00}, {0xFF}}, {{0xFF, 0x08}}},
  };
  for (const auto& c : cases) {
    // One decoder takes all reads of a case, so it must remember a half-read mark: {FF} then {FF
    // 42} gives FF and 42.
    ParmrkDecoder d;
    std::vector<RxByte> out;
    for (const auto& r : c.reads) d.feed(r.data(), r.size(), out);
    std::vector<std::pair<int, int>> got;
    for (auto b : out) got.emplace_back(b.value, b.errors);
    EXPECT_EQ(got, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace okavin
