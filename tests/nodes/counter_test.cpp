// The counter runs on the time it is read at: exact on a virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "nodes/node.hpp"

namespace okavin {
namespace {

std::array<std::uint8_t, 6> six(const char* s) {
  std::array<std::uint8_t, 6> a{};
  for (int i = 0; i < 6; ++i) a[i] = static_cast<std::uint8_t>(s[i]);
  return a;
}

std::string shown(const Node& n, Micros t) {
  auto d = n.display(t);
  return std::string(d.begin(), d.end());
}

TEST(Counter, CountsOncePerPeriodScaledByTheDivider) {
  struct Case {
    const char* divider;
    Micros period;
  };
  for (const Case& c : {Case{"000001", 100'000}, Case{"000010", 1'000'000}, Case{"000250", 25'000'000},
                        Case{"000000", 100'000}, Case{"00A001", 100'000}}) {
    SCOPED_TRACE(c.divider);
    Node n(1, 0);
    n.set_divider(six(c.divider), 0);
    EXPECT_EQ(n.period(), c.period);
    EXPECT_EQ(n.value(c.period - 1), 0);
    EXPECT_EQ(n.value(c.period), 1);
    EXPECT_EQ(n.value(7 * c.period + c.period / 2), 7);
  }
}

TEST(Counter, ShowsSixDigitsAndWrapsBothWays) {
  Node up(1, 0);
  up.preset(six("999998"), 0);
  EXPECT_EQ(shown(up, 100'000), "999999");
  EXPECT_EQ(shown(up, 200'000), "000000");
  EXPECT_EQ(shown(up, 300'000), "000001");

  Node down(2, 0);
  down.setup(0x01, 0);
  down.preset(six("000001"), 0);
  EXPECT_EQ(shown(down, 100'000), "000000");
  EXPECT_EQ(shown(down, 200'000), "999999");
}

TEST(Counter, ChangesKeepCountsMadeAndThePhase) {
  Node n(1, 0);
  EXPECT_EQ(n.value(450'000), 4);
  n.setup(0x01, 450'000);                    // now counting down from 4, next count still at 500 ms
  EXPECT_EQ(n.value(499'999), 4);
  EXPECT_EQ(n.value(500'000), 3);
  n.set_divider(six("000005"), 550'000);     // one count per 500 ms from the count at 500 ms
  EXPECT_EQ(n.value(999'999), 3);
  EXPECT_EQ(n.value(1'000'000), 2);
  n.reset(1'200'000);
  EXPECT_EQ(n.value(1'699'999), 0);
  EXPECT_EQ(n.value(1'700'000), 999'999);
}

}  // namespace
}  // namespace okavin
