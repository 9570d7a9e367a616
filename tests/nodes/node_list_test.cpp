// Node addresses as typed on the command line.
#include <gtest/gtest.h>

#include "nodes/node_list.hpp"

namespace okavin {
namespace {

TEST(NodeList, ReadsHexAddressesAndRanges) {
  struct Case {
    const char* text;
    std::vector<int> want;  // empty: refused
  };
  // Bare digits are read as hex, so "42" gives 0x42. "3,1-3,2" comes back as 1, 2, 3: in order,
  // each address once.
  const std::vector<Case> cases = {
      {"1-9,1b,42", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x1B, 0x42}},
      {"0x1B,FF", {0x1B, 0xFF}},
      {"3,1-3,2", {1, 2, 3}},
      {"a-a", {0x0A}},
      {"0", {}},
      {"100", {}},
      {"1-100", {}},
      {"5-1", {}},
      {"1,", {}},
      {"", {}},
      {"-3", {}},
      {"1 ,2", {}},
      {"0x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 99 is a marker: a refused text must leave it in place, and an accepted one must replace
    // it, not add to it.
    std::vector<int> got{99};
    std::string error;
    const bool ok = parse_node_list(c.text, got, error);
    EXPECT_EQ(ok, !c.want.empty());
    if (ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(error.find("bad node address"), std::string::npos);
      EXPECT_EQ(got, std::vector<int>{99});  // left as it was
    }
  }
}

}  // namespace
}  // namespace okavin
