#include "link/quiet_line.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "protocol/frame.hpp"

namespace okavin {
namespace {

constexpr double kCt = 8'333;  // 1200 baud

// A frame of six bytes whose first byte was handed over at `began`: the last four character times
// later, and through the wire two more after that.
LedgerFrame frame_at(Micros began, std::uint8_t code = kCheckActive) {
  LedgerFrame f;
  f.began = began;
  f.handed_end = began + Micros(4 * kCt);
  f.wire_end = double(began) + 6 * kCt;
  f.bytes = build_frame(0x05, code);
  return f;
}

// Bytes of a reply that come while the next frame is still being handed over were a stall of the
// line: the quiet gap grows by it. Bytes that come once its last byte is handed over may be its own
// reply, from a peer with no wire before it: they teach nothing.
TEST(QuietLine, OnlyBytesWhileAFrameIsHandedOverAreAStall) {
  const LedgerFrame next = frame_at(100'000);
  for (const double after_last_handed : {-10'000.0, 1'000.0}) {
    SCOPED_TRACE(after_last_handed);
    QuietLine quiet(0);
    quiet.set_line(kCt, 0);
    quiet.heard(40'000, &next, next.wire_end);  // the reply before, taken to be over
    const Micros before = quiet.quiet_gap();
    quiet.heard(double(next.handed_end) + after_last_handed, &next, next.wire_end);
    if (after_last_handed < 0)
      EXPECT_GT(quiet.quiet_gap(), before + 40'000);
    else
      EXPECT_EQ(quiet.quiet_gap(), before);
  }
}

// Six bytes handed over at one moment were held by the device: the pause before a probe with nothing
// in since the frame went out then waits as long as a whole reply to that frame takes (a poll's twelve
// bytes as well as an acknowledgement's six), and the bunch says when the first of it can have come.
// A bunch that the wire's own pace explains teaches nothing.
TEST(QuietLine, ABunchHandedOverAtOnceTeachesTheHold) {
  QuietLine quiet(0);
  quiet.set_line(kCt, 0);
  EXPECT_FALSE(quiet.handed_together(6, 5 * kCt, 500'000));
  const auto came_by = quiet.handed_together(6, 0, 500'000);
  ASSERT_TRUE(came_by);
  EXPECT_DOUBLE_EQ(*came_by, 500'000 - 5 * kCt);
  EXPECT_EQ(quiet.hand_over_delay(), Micros(std::ceil(5 * kCt)));
  const LedgerFrame last = frame_at(600'000);
  const Micros pause_end = last.handed_end + 50'000;
  EXPECT_EQ(quiet.ready_at(PauseEnd::reply_over, pause_end, &last, last.wire_end), pause_end + quiet.hand_over_delay());
  const LedgerFrame poll = frame_at(600'000, kPoll);
  EXPECT_EQ(quiet.ready_at(PauseEnd::reply_over, pause_end, &poll, poll.wire_end), pause_end + Micros(std::ceil(11 * kCt)));
  // A pause that waits only for what it has seen coming in ends with its own length.
  EXPECT_LE(quiet.ready_at(PauseEnd::reply_seen_over, pause_end, &poll, poll.wire_end), pause_end);
  // Every answer to the last frame is in once its longest reply has had time after the allowance.
  EXPECT_EQ(quiet.ready_at(PauseEnd::answers_in, pause_end, &last, last.wire_end),
            Micros(std::ceil(last.wire_end + 6 * kCt)) + kTurnaroundAllowance + quiet.quiet_gap());
}

}  // namespace
}  // namespace okavin
