// Type-ahead: while an operation works the keyboard holds fifteen keys, as the PC's buffer did, and
// rings for each one that does not fit; at a prompt a paste is taken whole.
#include <gtest/gtest.h>

#include <string>

#include "operations/operations.hpp"
#include "support.hpp"

namespace okavin::testing {
namespace {

TEST(TypeAhead, WhileAnOperationWorksFifteenKeysWaitAndTheRestRing) {
  OpRig rig({0x03});
  const Micros typed = rig.line.clock().now() + 2'000'000;  // in the middle of the sweep
  rig.keys.type("abcdefghijklmnopqrstuvwxyz0123", typed);
  rig.run(check_active);
  EXPECT_EQ(rig.keys.remaining(), 0u);
  EXPECT_EQ(rig.keyboard.waiting(), Keyboard::kBufferKeys);
  EXPECT_EQ(rig.screen.bells(), 30 - static_cast<int>(Keyboard::kBufferKeys));
  std::string kept;
  while (rig.keyboard.waiting()) kept += static_cast<char>(rig.keyboard.bioskey(0) & 0xFF);
  EXPECT_EQ(kept, "abcdefghijklmno") << "the first ones typed are kept";
}

// The six answers of Setup pasted at its first prompt: 21 keys, every one taken.
TEST(TypeAhead, APasteAtAPromptIsTakenWhole) {
  OpRig rig({0x01});
  rig.keys.type("00001\r01\r00\r01\r00\r03\r");
  rig.run(setup);
  const auto frames = rig.frame_bytes();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], node_frame(0x01, kSetup, {0x35}));
  EXPECT_EQ(rig.screen.bells(), 0);
}

}  // namespace
}  // namespace okavin::testing
