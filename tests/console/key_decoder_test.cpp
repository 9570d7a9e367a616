#include "console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace okavin {
namespace {

using Codes = std::vector<std::uint16_t>;

struct Case {
  std::string bytes;
  Codes codes;
};

const Case kCases[] = {
    // Enter in every form, and Ctrl+M from a terminal is CR, so Enter too
    {"\r", {0x1C0D}},
    {"\n", {0x1C0D}},
    {"\x1bOM", {0x1C0D}},
    // printable ASCII with US scan codes
    {"1a A", {0x0231, 0x1E61, 0x3920, 0x1E41}},
    {"0z/~`", {0x0B30, 0x2C7A, 0x352F, 0x297E, 0x2960}},
    {"!@_+{}|:\"<>?", {0x0221, 0x0340, 0x0C5F, 0x0D2B, 0x1A7B, 0x1B7D, 0x2B7C, 0x273A, 0x2822,
                       0x333C, 0x343E, 0x353F}},
    // editing keys
    {"\x7f\x08\t", {0x0E08, 0x0E08, 0x0F09}},
    {"\x1b[Z", {0x0F00}},
    // control codes keep their letter's scan code
    {"\x01\x03\x1a\x11", {0x1E01, 0x2E03, 0x2C1A, 0x1011}},
    // function keys: xterm, vt220, Linux console
    {"\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
    {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
    {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
    {"\x1b[23~\x1b[24~", {0x8500, 0x8600}},
    {"\x1b[[A\x1b[[E", {0x3B00, 0x3F00}},
    {"\x1b[1;2P", {0x3B00}},
    // cursor keys in normal and application mode, with a modifier
    {"\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
    {"\x1bOA\x1bOB\x1bOC\x1bOD", {0x4800, 0x5000, 0x4D00, 0x4B00}},
    {"\x1b[1;5A", {0x4800}},
    // Home, End, PgUp, PgDn, Ins, Del in their several forms
    {"\x1b[H\x1b[F\x1bOH\x1bOF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
    {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
    {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
    // UTF-8 is skipped whole, around and between keys
    {"\xc3\xa9x\xe2\x94\x80y\xf0\x9f\x98\x80", {0x2D78, 0x1579}},
    // unknown sequences and terminal reports are dropped, the keys around them kept
    {"a\x1b[99~b", {0x1E61, 0x3062}},
    {"\x1b[<0;10;5M\x1b[?1;2c\x1b[I", {}},
    {"\x1b[200~", {}},
    // ESC before a byte that starts no sequence is the Esc key, then that byte
    {"\x1bx", {0x011B, 0x2D78}},
    {"\x1b\x1b[A", {0x011B, 0x4800}},
    // a control byte breaks off a sequence and counts as itself
    {"\x1b[1\r", {0x1C0D}},
    // an endless sequence is given up and decoding carries on
    {"\x1b[" + std::string(40, '1') + "~q", {0x1071}},
};

TEST(KeyDecoder, DecodesEveryFormWholeOrSplitAnywhere) {
  for (const auto& c : kCases) {
    KeyDecoder whole;
    Codes got;
    whole.feed(c.bytes, got);
    EXPECT_EQ(got, c.codes) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(whole.pending()) << testing::PrintToString(c.bytes);

    KeyDecoder split;
    Codes by_byte;
    for (char b : c.bytes) split.feed(std::string_view(&b, 1), by_byte);
    EXPECT_EQ(by_byte, c.codes) << "byte by byte: " << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, LoneEscIsEscOnlyAfterTheTimeout) {
  KeyDecoder d;
  Codes out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.timed_out(out);
  EXPECT_EQ(out, Codes{0x011B});
  EXPECT_FALSE(d.pending());

  // An unfinished sequence at the timeout is dropped and the next key decodes cleanly.
  out.clear();
  d.feed("\x1b[1", out);
  EXPECT_TRUE(d.pending());
  d.timed_out(out);
  d.feed("5", out);
  EXPECT_EQ(out, Codes{0x0635});

  // A timeout with nothing pending gives nothing.
  out.clear();
  d.timed_out(out);
  EXPECT_TRUE(out.empty());
}

TEST(KeyDecoder, KeyForCharMatchesTheDecoderForEveryAsciiByte) {
  for (int c = 0; c < 0x80; ++c) {
    if (c == 0x1B) continue;  // ESC waits for the timeout
    KeyDecoder d;
    Codes out;
    const char b = static_cast<char>(c);
    d.feed(std::string_view(&b, 1), out);
    ASSERT_EQ(out.size(), 1u) << c;
    EXPECT_EQ(out[0], key_for_char(static_cast<unsigned char>(c))) << c;
    EXPECT_EQ(out[0] & 0xFF, c == 0x7F || c == 0x08 ? 0x08 : c == '\n' ? '\r' : c) << c;
    EXPECT_NE(out[0] >> 8, 0) << c;
  }
  EXPECT_EQ(key_for_char(0xE9), 0);
}

}  // namespace
}  // namespace okavin
