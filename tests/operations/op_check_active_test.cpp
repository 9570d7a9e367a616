// Check active on the simulated bus: the sweep's frames and pauses, and the running list it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "operations/operations.hpp"
#include "support.hpp"

namespace okavin::testing {
namespace {

// The list as the operator reads it from column 1 of row 7 on, `length` characters.
std::string list_text(const Screen& s, std::size_t length) {
  std::string out;
  for (int y = 7; y <= Screen::kRows && out.size() < length; ++y) out += s.text(y);
  return out.substr(0, length);
}

// The entries a bus with `nodes` earns: a node's reply is judged by the frame after it, so node n shows
// as n at step n + 1, and node 1, which also gets the extra first frame, as 0 and 1.
std::string expected_list(const std::set<int>& nodes) {
  std::string out;
  for (int ndx = 1; ndx <= 255; ++ndx) {
    const int judged = ndx - 1;  // the address of the frame before this one (the first goes to 1)
    if (nodes.count(judged == 0 ? 1 : judged)) {
      char entry[16];
      std::snprintf(entry, sizeof entry, "  %x  ", judged);
      out += entry;
    } else {
      out += " ... ";
    }
  }
  return out;
}

// 256 frames: two to address 1, one to each of 2..255, none to 0; 50 ms before the first, Z before
// each of the others, Z chosen by the baud.
TEST(CheckActiveSweep, FramesAndPausesAtEveryBaud) {
  const struct {
    int baud;
    Micros Z;
  } cases[] = {{1200, 50'000}, {2400, 40'000}, {4800, 30'000}, {9600, 20'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    OpRig rig({}, c.baud);
    rig.run(check_active);
    std::vector<Bytes> want{node_frame(1, kCheckActive)};
    for (int n = 1; n <= 255; ++n) want.push_back(node_frame(n, kCheckActive));
    EXPECT_EQ(rig.frame_bytes(), want);
    const auto pauses = rig.pauses();
    ASSERT_EQ(pauses.size(), 256u);
    EXPECT_EQ(pauses[0], 50'000);
    for (std::size_t i = 1; i < pauses.size(); ++i) ASSERT_EQ(pauses[i], c.Z) << "frame " << i;
    EXPECT_EQ(rig.calls_of(2), 0);
  }
  // The frame to 1b carries check byte 3a.
  OpRig rig({});
  rig.run(check_active);
  EXPECT_EQ(rig.frame_bytes()[0x1B], (Bytes{0x02, 0x1B, 0x20, 0x00, 0x03, 0x3A}));
}

// The verdicts as the nodes answer them, where a reply fits into the pause.
TEST(CheckActiveList, EachNodeShowsAtTheStepAfterItsFrame) {
  const std::set<int> nodes{1, 2, 0x0C, 0x1B, 0xFE, 0xFF};
  for (const int baud : {9600, 4800}) {
    SCOPED_TRACE(baud);
    OpRig rig(std::vector<int>(nodes.begin(), nodes.end()), baud);
    rig.run(check_active);
    const std::string want = expected_list(nodes);
    EXPECT_EQ(list_text(rig.screen, want.size()), want);
    EXPECT_NE(want.find("  1b  "), std::string::npos);
    EXPECT_EQ(rig.screen.at(1, 7).attr, attr(10, 1));
  }
}

TEST(CheckActiveList, NonePassingEndsInColumn75OfRow22) {
  OpRig rig({});
  rig.screen.gotoxy(76, 22);
  rig.screen.cputs("#");  // a cell the list must not reach
  rig.run(check_active);
  std::string dots;
  for (int i = 0; i < 255; ++i) dots += " ... ";
  EXPECT_EQ(list_text(rig.screen, dots.size()), dots);
  EXPECT_EQ(rig.screen.text(22, 71, 76), " ... #");
}

// Every step passes: the longest list, ending in column 74 of row 25 without scrolling the screen.
TEST(CheckActiveList, AllPassingEndsInColumn74OfRow25WithoutScrolling) {
  std::vector<int> all;
  for (int n = 1; n <= 255; ++n) all.push_back(n);
  OpRig rig(all);
  rig.screen.gotoxy(1, 1);
  rig.screen.cputs("top");
  rig.run(check_active);
  std::set<int> everyone(all.begin(), all.end());
  const std::string want = expected_list(everyone);
  ASSERT_EQ(want.size(), 1514u);
  // Row 24 is under the grey bar; compare the rows around it.
  const std::string got = list_text(rig.screen, want.size());
  EXPECT_EQ(got.substr(0, 17 * 80), want.substr(0, 17 * 80));
  EXPECT_EQ(rig.screen.text(25, 1, 74), want.substr(18 * 80));
  EXPECT_EQ(rig.screen.text(25, 69, 75), "  fe   ");
  EXPECT_EQ(rig.screen.text(1, 1, 3), "top");
}

TEST(CheckActiveScreen, TitleAndTheGreyBarWithItsBlinkingPrompt) {
  OpRig rig({1});
  rig.run(check_active);
  EXPECT_EQ(rig.screen.text(5, 33, 44), "CHECK ACTIVE");
  EXPECT_EQ(rig.screen.at(33, 5).attr, attr(14, 1));
  EXPECT_TRUE(colours_are(rig.screen, 24, 1, 32, attr(7, 7)));
  EXPECT_TRUE(colours_are(rig.screen, 24, 33, 47, attr(4, 7, true)));
  EXPECT_TRUE(colours_are(rig.screen, 24, 48, 80, attr(7, 7)));
  EXPECT_EQ(rig.screen.text(24, 33, 47), "Type enter key ");
  EXPECT_EQ(rig.screen.at(1, 24).ch, 0xC0);
  EXPECT_EQ(rig.screen.at(80, 24).ch, 0xD9);
  // The menu box is blanked blue; the list runs across it on that blue.
  for (int x = 1; x <= 80; ++x) EXPECT_EQ(rig.screen.at(x, 20).attr.bg, 1) << x;
}

}  // namespace
}  // namespace okavin::testing
