/*
 * Checks that text with control characters comes out as visible escapes within a given length,
 * where each escape counts at its written size and the dots count too.
 */
#include "base/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace okavin {
namespace {

TEST(Printable, EscapesControlCharactersAndShortensInTheMiddleWithoutCuttingAnEscape) {
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"/dev/ttyUSB0", 120, "/dev/ttyUSB0"},
      {"/dev/tty\nS0\r\t\\", 120, "/dev/tty\\nS0\\r\\t\\\\"},
      {std::string("a\x1b[2J\x7f") + '\0' + "b", 120, "a\\x1b[2J\\x7f\\x00b"},
      {"0123456789", 10, "0123456789"},
      {"0123456789a", 10, "0123...89a"},
      // An escape that does not fit whole beside the cut goes entirely.
      {"ab\n\n\n\n\n\nyz", 9, "ab...\\nyz"},
      {"ab\n\n\n\n\n\nyz", 8, "ab...yz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = printable(c.text, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max);
  }
  // Each newline is written as two characters. Beside the dots 117 remain: 29 escapes on either
  // side take 116, and the last one cannot hold half an escape.
  std::string half;
  for (int i = 0; i < 29; ++i) half += "\\n";
  EXPECT_EQ(printable(std::string(100'000, '\n'), 120), half + "..." + half);
}

}  // namespace
}  // namespace okavin
