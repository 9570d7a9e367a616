// The names file: `address name [unit]` a line, the address in hexadecimal, a name with spaces in
// quotes; every line that is not one of those refused with its number.
#include <gtest/gtest.h>

#include "service/node_names.hpp"

namespace okavin::service {
namespace {

// Runs whole texts through parse_node_names and checks both ways it ends: a map keyed by the
// numeric address, or an empty result with the message in `error`.
TEST(NodeNames, ALineEachAddressInHexadecimal) {
  std::string error;
  const auto names = parse_node_names(
      "# the boiler house\n"
      "1b Boiler kWh\n"
      "\n"
      "  05   \"Pump house 2\"   m3   # the second pump\r\n"
      "0x0a gate\n"
      "ff \"\xc3\xa9tage\"\n",
      error);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(names) << error;
  // Six lines give four entries: the comment and the blank line add none.
  ASSERT_EQ(names->size(), 4u);
  EXPECT_EQ(names->at(0x1b).name, "Boiler");
  EXPECT_EQ(names->at(0x1b).unit, "kWh");
  EXPECT_EQ(names->at(0x05).name, "Pump house 2");
  // Neither the trailing comment nor the carriage return ends up in the unit.
  EXPECT_EQ(names->at(0x05).unit, "m3");
  EXPECT_EQ(names->at(0x0a).unit, "");
  EXPECT_EQ(names->at(0xff).name, "\xc3\xa9tage");
}

TEST(NodeNames, EachFaultWithItsLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"1b\n", "line 1: not `address name [unit]`"},
      {"ok name\n", "line 1: the address must be"},
      {"1b a b c\n", "line 1: not `address name [unit]`"},
      {"1b a\n\n1b b\n", "line 3: node 1b is named twice"},
      {"0 zero\n", "line 1: the address must be 1 to ff"},
      {"100 big\n", "line 1: the address must be 1 to ff"},
      {"27x a\n", "line 1: the address must be"},
      {"1b \"open\n", "line 1: a name in quotes is not closed"},
      {"1b a\"b\n", "line 1: a name in quotes is not closed, or a quote stands inside a word"},
      {"1b \"  \"\n", "line 1: a name is 1 to 64 printable characters"},
      {"1b " + std::string(65, 'n') + "\n", "line 1: a name is 1 to 64"},
      {"1b \"a\tb\"\n", "line 1: a name is 1 to 64 printable characters"},
      {"1b a " + std::string(17, 'u') + "\n", "line 1: a unit is 1 to 16"},
  };
  for (const auto& [text, message] : cases) {
    std::string error;
    EXPECT_FALSE(parse_node_names(text, error)) << text;
    // Searching back from position 0 matches only a prefix, so a message may say more than its
    // case lists.
    EXPECT_EQ(error.rfind(message, 0), 0u) << text << ": " << error;
  }
}

}  // namespace
}  // namespace okavin::service
