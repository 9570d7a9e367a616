// The real console in tmux on its demo bus (nodes 01 to 0c and 1b): operations as the operator sees
// them, on the plain demo bus and on the echoing one with --echo, which must look the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tmux_session.hpp"
#include "support/realtime.hpp"

namespace okavin::e2e {
namespace {

// The pane's rows with one character per cell (each UTF-8 box glyph becomes '#').
std::vector<std::string> rows_of(const std::string& pane) {
  std::vector<std::string> rows;
  std::istringstream in(pane);
  for (std::string line; std::getline(in, line);) {
    std::string cells;
    for (unsigned char c : line) {
      if (c >= 0x80 && c < 0xC0) continue;
      cells += c >= 0xC0 ? '#' : static_cast<char>(c);
    }
    rows.push_back(cells);
  }
  return rows;
}

// Characters x1..x2 (1-based) of row y, blanks where the pane ends early.
std::string cells(const std::vector<std::string>& rows, int y, int x1, int x2) {
  std::string row = y <= static_cast<int>(rows.size()) ? rows[y - 1] : "";
  row.resize(80, ' ');
  return row.substr(x1 - 1, x2 - x1 + 1);
}

class OperationsOnDemo
    : public okavin::test::RealTime<OperationsOnDemo, ::testing::TestWithParam<const char*>> {  // extra options
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    session = std::make_unique<TmuxSession>(std::string(OKAVIN_BIN) + " --demo" + GetParam(), "okavin-ops");
    ASSERT_TRUE(session->shows("Select serial port")) << session->capture();
    session->keys("1 Enter");
    ASSERT_TRUE(session->shows("chioe")) << session->capture();
    session->keys("3 Enter");
    ASSERT_TRUE(session->shows("Select choice ?")) << session->capture();
  }
  // Waits for the pane to satisfy `done` and returns its rows.
  template <typename F>
  std::vector<std::string> wait_for(F done) {
    std::vector<std::string> rows;
    eventually([&] { return done(rows = rows_of(session->capture())); });
    return rows;
  }
  std::unique_ptr<TmuxSession> session;
};

TEST_P(OperationsOnDemo, ResetOfAPresentNodeReportsComplet) {
  session->keys("5");
  ASSERT_TRUE(session->shows("Reset node number:"));
  session->keys("3 Enter");
  const auto rows = wait_for([](const auto& r) { return cells(r, 19, 40, 53) == "Type enter key"; });
  EXPECT_EQ(cells(rows, 19, 25, 36), "Complet    :") << session->capture();
  EXPECT_EQ(cells(rows, 8, 32, 45), " RESET ACTIVE ");
}

TEST_P(OperationsOnDemo, RelayOfAMissingNodeReportsNotConnect) {
  session->keys("7");
  ASSERT_TRUE(session->shows("Control number:"));
  session->keys("20 Enter");
  ASSERT_TRUE(session->shows("Status (0=OFF, 1=ON):"));
  session->keys("1 Enter");
  const auto rows = wait_for([](const auto& r) { return cells(r, 19, 40, 53) == "Type enter key"; });
  EXPECT_EQ(cells(rows, 19, 25, 36), "Not connect:") << session->capture();
}

// Each node shows at the step after its own frame; node 1 also answers the extra first frame.
TEST_P(OperationsOnDemo, CheckActiveListsTheDemoNodes) {
  const std::set<int> nodes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x1B};
  std::string want;
  for (int ndx = 1; ndx <= 255; ++ndx) {
    const int judged = ndx - 1;
    char entry[16];
    std::snprintf(entry, sizeof entry, "  %x  ", judged);
    want += nodes.count(judged == 0 ? 1 : judged) ? entry : " ... ";
  }
  session->keys("2");
  const auto rows = wait_for([](const auto& r) { return cells(r, 24, 33, 46) == "Type enter key"; });
  std::string list;
  for (int y = 7; y <= 22; ++y) list += cells(rows, y, 1, 80);
  EXPECT_EQ(list.substr(0, want.size()), want) << session->capture();
  EXPECT_EQ(cells(rows, 5, 33, 44), "CHECK ACTIVE");
}

// The first node's reading moves on while the refresh runs, and Enter ends it for the menu.
TEST_P(OperationsOnDemo, PollingDataShowsALiveReadingUntilEnter) {
  session->keys("1");
  ASSERT_TRUE(session->shows("Node address :"));
  session->keys("1 Enter");
  auto is_reading = [](const std::string& s) {
    return s.size() == 6 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  auto rows = wait_for([&](const auto& r) {
    return cells(r, 19, 25, 36) == "Complete   :" && is_reading(cells(r, 13, 24, 29));
  });
  const std::string first = cells(rows, 13, 24, 29);
  ASSERT_TRUE(is_reading(first)) << session->capture();
  EXPECT_EQ(cells(rows, 12, 24, 29), "ADDR:1");
  EXPECT_EQ(cells(rows, 12, 44, 49), "ADDR:3");
  rows = wait_for([&](const auto& r) {
    const std::string now = cells(r, 13, 24, 29);
    return is_reading(now) && now != first;
  });
  EXPECT_NE(cells(rows, 13, 24, 29), first) << session->capture();
  EXPECT_TRUE(is_reading(cells(rows, 13, 44, 49))) << session->capture();

  session->keys("Enter");
  EXPECT_TRUE(session->shows("Select choice ?")) << session->capture();
}

INSTANTIATE_TEST_SUITE_P(Demo, OperationsOnDemo, ::testing::Values("", " --echo"),
                         [](const auto& info) { return info.param[0] ? "echo" : "plain"; });

}  // namespace
}  // namespace okavin::e2e
