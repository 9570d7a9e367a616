// The bus's wire: when the nodes hear a frame, and when each reply byte is there to be read.
#include <gtest/gtest.h>

#include "frames.hpp"
#include "nodes/bus.hpp"

namespace okavin {
namespace {

using test::Bytes;
using test::frame;

// Hands the bytes over as the emulated UART does: two at once, then one per character time.
void hand_over_paced(Bus& bus, const Bytes& f, Micros t0, double ct_us) {
  for (std::size_t i = 0; i < f.size(); ++i)
    bus.hear(f[i], t0 + (i < 2 ? 0 : static_cast<Micros>((i - 1) * ct_us)));
}

struct DueTimes {
  std::vector<Micros> times;
  Bytes bytes;
};

// Steps through the due times the bus announces and collects each byte with its time.
DueTimes drain(Bus& bus) {
  DueTimes d;
  while (auto t = bus.next_due()) {
    Bytes got;
    bus.take_due(*t - 1, got);
    EXPECT_TRUE(got.empty()) << "a byte was there before its time";
    bus.take_due(*t, got);
    for (auto b : got) {
      d.times.push_back(*t);
      d.bytes.push_back(b);
    }
  }
  return d;
}

struct TimingCase {
  int baud;
  bool burst;
  Micros turnaround;
};

TEST(BusTiming, ReplyBytesAreDueAtTheWireRateAfterTheTurnaround) {
  for (const TimingCase& c : {TimingCase{9600, false, 2000}, TimingCase{9600, true, 2000},
                              TimingCase{1200, false, 2000}, TimingCase{4800, true, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.baud << (c.burst ? " burst" : " paced"));
    Bus bus({.nodes = {0x05}, .turnaround = c.turnaround, .burst = c.burst, .baud = c.baud});
    const double ct = 10e6 / c.baud;
    const Micros t0 = 100'000;
    hand_over_paced(bus, frame(0x05, 0x21), t0, ct);
    const double frame_end = t0 + 6 * ct;  // the sixth byte is through the wire
    DueTimes d = drain(bus);
    ASSERT_EQ(d.bytes.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
      const double want = frame_end + c.turnaround + (c.burst ? 12 : i + 1) * ct;
      EXPECT_NEAR(d.times[i], want, 1.0) << "byte " << i;
    }
  }
}

// With no wire the frame is heard as its last byte is read, and the reply written from then on.
TEST(BusTiming, WithNoWireAReplyBeginsAsTheFramesLastByteIsRead) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "paced");
    Bus bus({.nodes = {0x05}, .turnaround = 0, .burst = burst, .no_wire = true, .baud = 1200});
    const double ct = 10e6 / 1200;
    const Micros t0 = 100'000;
    hand_over_paced(bus, frame(0x05, 0x20), t0, ct);
    const double last_read = t0 + 4 * ct;  // two character times before it is through a wire
    DueTimes d = drain(bus);
    ASSERT_EQ(d.bytes, frame(0x05, 0x20));
    for (std::size_t i = 0; i < d.times.size(); ++i)
      EXPECT_NEAR(d.times[i], last_read + (burst ? 0 : i * ct), 1.0) << "byte " << i;
  }
}

TEST(BusTiming, RepliesQueueBehindEachOther) {
  // A poll and a frame to another node back to back: the second reply waits until the 12-byte poll
  // reply is through instead of starting at its own turnaround.
  Bus bus({.nodes = {0x05, 0x06}, .baud = 1200});
  Bytes both = frame(0x05, 0x21);
  Bytes second = frame(0x06, 0x20);
  both.insert(both.end(), second.begin(), second.end());
  test::hear_all(bus, both, 0);
  DueTimes d = drain(bus);
  ASSERT_EQ(d.bytes.size(), 18u);
  const double ct = 10e6 / 1200;
  EXPECT_NEAR(d.times[11], 6 * ct + 2000 + 12 * ct, 1.0);
  EXPECT_NEAR(d.times[12], d.times[11] + ct, 1.0);  // its own turnaround would give 12 ct + 2 ms + ct
  EXPECT_EQ(Bytes(d.bytes.begin() + 12, d.bytes.end()), second);
}

TEST(BusTiming, AQuietLineEndsAFrameInProgress) {
  // The start of a preset frame, then silence, then a poll: without the gap the poll's bytes would be
  // taken as the preset's data and the poll lost.
  Bus bus({.nodes = {0x05}});
  test::hear_all(bus, {0x02, 0x05, 0x22, 0x06}, 0);
  test::hear_all(bus, frame(0x05, 0x21), 50'000);
  ASSERT_EQ(bus.log().size(), 2u);
  EXPECT_EQ(bus.log()[0].reason, "frame cut short");
  EXPECT_TRUE(bus.log()[1].answered);
  const auto due = bus.next_due();
  ASSERT_TRUE(due);
  EXPECT_NEAR(*due, 50'000 + 6 * 1041.67 + 2000 + 1041.67, 1.0);
}

// A console held up inside a frame: the frame stays whole while the line is quiet for no longer than
// the frame gap (4 character times and at least 8 ms, or the gap given), and is cut short past it,
// whether the rest of the frame comes later or the line stays quiet.
TEST(BusTiming, APauseInsideAFrameSplitsItOnlyPastTheFrameGap) {
  struct Case {
    int baud;
    Micros frame_gap;
    Micros pause;
    bool whole;
  };
  const Case cases[] = {
      {9600, 0, 7'500, true},          {9600, 0, 8'500, false},          // the floor of 8 ms
      {1200, 0, 33'000, true},         {1200, 0, 34'000, false},         // 4 character times
      {9600, 200'000, 199'000, true},  {9600, 200'000, 201'000, false},  // the gap given
      {1200, 10'000, 12'000, false},                                     // even below 4 ct
  };
  const Bytes poll = frame(0x05, 0x21);
  for (const Case& c : cases) {
    for (const bool rest_comes : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.baud << " baud, gap " << c.frame_gap << ", pause " << c.pause
                                      << (rest_comes ? ", then the rest" : ", then nothing"));
      Bus bus({.nodes = {0x05}, .baud = c.baud, .frame_gap = c.frame_gap});
      test::hear_all(bus, Bytes(poll.begin(), poll.begin() + 3), 0);
      const Micros quiet_from = 3 * bus.char_time();  // the third byte is through
      if (rest_comes)
        test::hear_all(bus, Bytes(poll.begin() + 3, poll.end()), quiet_from + c.pause);
      else
        bus.idle(quiet_from + c.pause);
      if (c.whole) {
        ASSERT_EQ(bus.log().size(), rest_comes ? 1u : 0u);
        if (rest_comes) {
          EXPECT_TRUE(bus.log()[0].answered);
        }
        EXPECT_EQ(bus.mid_frame(), !rest_comes);
      } else {
        ASSERT_GE(bus.log().size(), 1u);
        EXPECT_EQ(bus.log()[0].reason, "frame cut short");
        EXPECT_EQ(bus.log()[0].heard, Bytes(poll.begin(), poll.begin() + 3));
        for (const auto& e : bus.log()) EXPECT_FALSE(e.answered);
      }
    }
  }
}

TEST(BusTiming, LowRateAcknowledgementIsStillArrivingWhenTheProbeFollows) {
  // At 1200 baud the 6-byte acknowledgement of a relay frame takes 50 ms on the wire; a probe sent
  // 50 ms after the relay frame was handed over starts while the last bytes are still coming. The bus
  // does not shorten the reply to fit: the console sees what it would see on the PC.
  Bus bus({.nodes = {0x07}, .baud = 1200});
  const double ct = 10e6 / 1200;
  hand_over_paced(bus, frame(0x07, 0x25), 0, ct);
  const Micros last_handed = static_cast<Micros>(4 * ct);  // the sixth send returns here
  const Micros probe_start = last_handed + 50'000;
  DueTimes d = drain(bus);
  ASSERT_EQ(d.bytes.size(), 6u);
  int after_probe_start = 0;
  for (auto t : d.times) after_probe_start += t > probe_start;
  // The reply ends at 6ct + 2 ms + 6ct = 102 ms, the probe starts at 4ct + 50 ms = 83.3 ms: the last
  // three bytes of the acknowledgement arrive while the probe goes out.
  EXPECT_EQ(after_probe_start, 3);
}

TEST(BusLog, RecordsWhatWasHeardAndWhatCameOfIt) {
  Bus bus({.nodes = {0x05}});
  std::vector<std::string> lines;
  bus.set_monitor([&](const BusEvent& e) { lines.push_back(monitor_line(e, 0)); });
  test::hear_all(bus, {0x55, 0xAA}, 0);
  test::hear_all(bus, frame(0x05, 0x23), 0);
  test::hear_all(bus, frame(0x09, 0x23), 50'000);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "     3.125 ms  55 aa  (no answer: not a frame)");
  EXPECT_EQ(lines[1], "     8.333 ms  02 05 23 00 03 27  -> 02 05 23 00 03 27");
  EXPECT_EQ(lines[2], "    56.250 ms  02 09 23 00 03 2b  (no answer: no node at 09)");
}

}  // namespace
}  // namespace okavin
