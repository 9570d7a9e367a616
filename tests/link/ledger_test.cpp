#include "link/ledger.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame.hpp"

namespace okavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes heard one a millisecond from `at`.
void hear(Ledger& ledger, Micros at, const Bytes& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) ledger.arrived(double(at + Micros(i) * 1'000), bytes[i]);
}

// The replies among the bytes heard are found whole, by what they say, whatever came around them;
// anything else is stray.
TEST(Ledger, FindsTheWholeRepliesAmongTheBytesHeard) {
  const Bytes ack = build_frame(0x0a, kCheckActive);
  const Bytes reading = build_frame(0x1b, kPoll, Bytes{'0', '1', '0', '2', '0', '3'});
  Bytes bad_check = build_frame(0x0c, kRelayOn);
  bad_check.back() ^= 0xFF;
  Bytes heard = {0x55, 0x02};  // noise, and the head of a reply that never came
  heard.insert(heard.end(), ack.begin(), ack.end());
  heard.insert(heard.end(), reading.begin(), reading.end());
  heard.insert(heard.end(), bad_check.begin(), bad_check.end());
  Ledger ledger;
  hear(ledger, 0, heard);
  const auto replies = ledger.replies_within(-1, 1e9);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].bytes, ack);
  EXPECT_EQ(replies[0].first_at, 2'000);
  EXPECT_EQ(replies[1].bytes, reading);
  EXPECT_EQ(replies[1].address(), 0x1b);
  EXPECT_EQ(replies[1].last_at, 19'000);
  EXPECT_EQ(ledger.stray_within(-1, 1e9), 2u + bad_check.size());
  EXPECT_EQ(ledger.stray_within(1'500, 19'000), 0u) << "between the noise and the bad frame";
  // A frame the console sends (a poll has no data) is no node's reply.
  Ledger own;
  hear(own, 0, build_frame(0x0a, kPoll));
  EXPECT_TRUE(own.replies_within(-1, 1e9).empty());
}

// Frames are cut by their length byte, or where a byte follows an idle line; each keeps its bytes
// and the status word of each send.
TEST(Ledger, KeepsEachFrameSentWithItsStatusWords) {
  Ledger ledger;
  const Bytes preset = build_frame(0x05, kPreset, Bytes{'1', '2', '3', '4', '5', '6'});
  const Bytes poll = build_frame(0x05, kPoll);
  Micros t = 1'000;
  for (const Bytes* f : {&preset, &poll})
    for (std::size_t i = 0; i < f->size(); ++i, t += 1'000) ledger.sent(t, double(t) + 1'042, 0x2000 | (*f)[i], false);
  ASSERT_EQ(ledger.frames().size(), 2u);
  EXPECT_EQ(ledger.frames()[0].bytes, preset);
  EXPECT_EQ(ledger.frames()[1].bytes, poll);
  EXPECT_EQ(ledger.frames()[1].words.front(), 0x2002);
  EXPECT_EQ(ledger.frames()[1].began, 13'000);
  EXPECT_EQ(ledger.frames()[1].handed_end, 18'000);
  EXPECT_EQ(ledger.frames()[1].longest_reply(), 12u);
  EXPECT_EQ(ledger.frames()[0].longest_reply(), 6u);
  EXPECT_EQ(ledger.frame_at(13'000), 1u);
  EXPECT_EQ(ledger.frame_at(12'500), 1u) << "the moment before its first send";
  EXPECT_FALSE(ledger.frame_at(19'000));
}

}  // namespace
}  // namespace okavin
