#include <gtest/gtest.h>

#include <vector>

#include "link/line_record.hpp"

namespace okavin {
namespace {

// A frame F, the probe P that judges it, and the next frame N; replies of six bytes, one a millisecond.
struct Line {
  LineRecord record;
  static constexpr Micros kF = 0, kP = 100'000, kN = 200'000;
  Line() {
    record.frame_began(kF, 50'000);
    record.frame_began(kP, 150'000);
    record.frame_began(kN, 250'000);
  }
  void reply(Micros from, int bytes) {
    for (int i = 1; i <= bytes; ++i) record.arrived(double(from + i * 1'000), 0x55);
  }
};

// After a probe that failed, the probe's own reply is all that may come before the next frame: more
// is the answer to the frame before it, late. Where its frame asks nobody there for anything, nothing
// may come at all.
TEST(LineRecord, AFailedProbeIsALateAnswerWhereMoreCameAfterItThanItsOwnReply) {
  const struct {
    const char* name;
    int bytes_after_probe;
    bool silence_after_fail;
    std::size_t probe_reply;
    Disturbance want;
  } cases[] = {
      {"nothing after the probe", 0, false, 6, Disturbance::none},
      {"the probe's own reply", 6, false, 6, Disturbance::none},
      {"a late answer and the probe's own reply", 12, false, 6, Disturbance::late_answer},
      {"more than the probe's reply, not asked to count", 12, false, 0, Disturbance::none},
      {"anything after a probe that asks for nothing", 1, true, 0, Disturbance::late_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    line.reply(Line::kP + 60'000, c.bytes_after_probe);
    EXPECT_EQ(line.record.misjudged(Line::kP, true, c.silence_after_fail, c.probe_reply), c.want);
    // A probe that passed is judged by what came before it, not after.
    EXPECT_EQ(line.record.misjudged(Line::kP, false, c.silence_after_fail, c.probe_reply), Disturbance::none);
  }
}

// A node's acknowledgement names it, so it is known for its own whenever it came: a probe that
// failed because it came too late is told by it.
TEST(LineRecord, AnAcknowledgementIsHeardSinceItsFrameWheneverItCame) {
  const std::vector<std::uint8_t> ack{0x02, 0x0a, 0x20, 0x00, 0x03, 0x29};
  const auto heard = [](const std::vector<std::uint8_t>& bytes, Micros at) {
    LineRecord r;
    for (std::size_t i = 0; i < bytes.size(); ++i) r.arrived(double(at + Micros(i) * 1'000), bytes[i]);
    return r;
  };
  EXPECT_TRUE(heard(ack, 500'000).heard_since(100'000, ack)) << "long after its frame";
  EXPECT_FALSE(heard(ack, 50'000).heard_since(100'000, ack)) << "before its frame went out";
  std::vector<std::uint8_t> broken = ack;
  broken.insert(broken.begin() + 3, 0x55);
  EXPECT_FALSE(heard(broken, 500'000).heard_since(100'000, ack)) << "not one byte after the other";
  std::vector<std::uint8_t> other = ack;
  other[1] = 0x0b;
  EXPECT_FALSE(heard(other, 500'000).heard_since(100'000, ack)) << "another node's";
}

}  // namespace
}  // namespace okavin
