// The judge's rules on recorded lines: a frame F, the probe P that judges it and the next frame N, at
// 9600 baud, with the bytes heard and when, and whether each verdict stands.
#include "operations/judge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.hpp"

namespace okavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kCt = 1'042;  // one character at 9600 baud
// Each frame's first byte goes at its time, the rest a character time apart after the second.
constexpr Micros kF = 100'000, kP = 130'000, kN = 160'000;

// The line status of the six sends of P: a reply in before it, nothing, or bytes as it went out (a
// pass, where they fell so).
enum class Words { pass, fail, disturbed };

struct Heard {
  Micros at;  // the first byte's; the others follow a character time apart, or all at once
  Bytes bytes;
  bool at_once = false;  // handed over at one moment (the device held them)
};

struct RecordedLine {
  const char* name;
  Bytes f;        // the frame judged (P always polls F's node, or, after a Check active frame, the next)
  Words words;
  std::vector<Heard> heard;
  Reason want;
  // Bytes of no whole reply came in the exchange, whatever rule decided: always where the reason is
  // stray_bytes.
  bool stray = false;
};

void send(Ledger& ledger, Micros began, const Bytes& frame, const std::vector<int>& highs) {
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const Micros handed = began + (i < 2 ? 0 : Micros((i - 1) * kCt));
    const int high = i < highs.size() ? highs[i] : 0x20;
    ledger.sent(handed, double(handed) + (i + 1) * kCt, high << 8 | frame[i], i == 0);
  }
}

Ledger record(const RecordedLine& line) {
  Ledger ledger;
  const std::uint8_t a = line.f[1];
  const bool scan = line.f[2] == kCheckActive;
  const Bytes p = scan ? build_frame(std::uint8_t(a + 1), kCheckActive) : build_frame(a, kPoll);
  const std::vector<int> highs = line.words == Words::pass   ? std::vector<int>{0x63, 0x21, 0x21, 0x21, 0x21, 0x21}
                                 : line.words == Words::fail ? std::vector<int>{0x60, 0x20, 0x20, 0x20, 0x20, 0x20}
                                                             : std::vector<int>{0x60, 0x20, 0x21, 0x23, 0x21, 0x21};
  send(ledger, kF, line.f, {});
  // What came in is told to the ledger in the order of its times, frames included.
  std::vector<std::pair<Micros, std::uint8_t>> bytes;
  for (const Heard& h : line.heard)
    for (std::size_t i = 0; i < h.bytes.size(); ++i) bytes.push_back({h.at_once ? h.at : h.at + Micros(i * kCt), h.bytes[i]});
  std::stable_sort(bytes.begin(), bytes.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  bool p_sent = false, n_sent = false;
  for (const auto& [at, value] : bytes) {
    if (!p_sent && at > kP) send(ledger, kP, p, highs), p_sent = true;
    if (!n_sent && at > kN) send(ledger, kN, build_frame(0x70, kPoll), {}), n_sent = true;
    ledger.arrived(double(at), value);
  }
  if (!p_sent) send(ledger, kP, p, highs);
  if (!n_sent) send(ledger, kN, build_frame(0x70, kPoll), {});
  for (const Heard& h : line.heard)
    if (h.at_once) ledger.held_back(double(h.at) - double(h.bytes.size() - 1) * kCt, h.at);
  return ledger;
}

TEST(Judge, EachRuleOnRecordedLines) {
  const Bytes relay = build_frame(0x1b, kRelayOn), relay_ack = relay;
  const Bytes scan_0a = build_frame(0x0a, kCheckActive), ack_0a = scan_0a, ack_0b = build_frame(0x0b, kCheckActive);
  const Bytes poll_reply_0a = build_frame(0x0a, kPoll, Bytes{'1', '2', '3', '4', '5', '6'});
  const Bytes poll_reply_1b = build_frame(0x1b, kPoll, Bytes{'0', '0', '0', '0', '0', '7'});
  const Bytes poll_05 = build_frame(0x05, kPoll);
  const Bytes poll_reply_05 = build_frame(0x05, kPoll, Bytes{'0', '0', '0', '0', '2', '9'});
  Bytes twice_05 = poll_reply_05;
  twice_05.insert(twice_05.end(), poll_reply_05.begin(), poll_reply_05.end());
  const Micros after_f = kF + 8'000;  // F's last byte through the wire, and a turnaround of 2 ms
  const RecordedLine lines[] = {
      // 1: the status words
      {"bytes came in as the probe went out", relay, Words::disturbed, {{after_f, relay_ack}}, Reason::bytes_during_probe},
      {"part of a reply came in as the probe went out", relay, Words::disturbed, {{after_f, {0x02, 0x1b, 0x25}}},
       Reason::bytes_during_probe, true},
      // 2: handed over late
      {"a reply in before the probe, handed over after it", relay, Words::fail, {{kP + 3'000, relay_ack, true}},
       Reason::held_back},
      {"the probe's own reply handed over whole", scan_0a, Words::fail, {{kP + 5'000, ack_0b, true}}, Reason::none},
      // ... where the probe polls F's node again, its reply reads as F's: after F's own, it is the probe's
      {"a poll's reply, then the probe's handed over whole", poll_05, Words::pass,
       {{after_f, poll_reply_05, true}, {kP + 2'000, poll_reply_05, true}}, Reason::none},
      {"a poll's reply held back across the probe, with the probe's", poll_05, Words::fail,
       {{kP + 2'000, twice_05, true}}, Reason::held_back},
      {"one reply before the probe and two handed over after it", poll_05, Words::pass,
       {{after_f, poll_reply_05}, {kP + 2'000, twice_05, true}}, Reason::held_back},
      {"a poll's reply, then another node's handed over after the probe", poll_05, Words::pass,
       {{after_f, poll_reply_05}, {kP + 2'000, poll_reply_0a, true}}, Reason::held_back},
      {"a poll's reply, then part of one handed over after the probe", poll_05, Words::pass,
       {{after_f, poll_reply_05}, {kP + 2'000, {0x02, 0x05, 0x21, 0x06}, true}}, Reason::held_back, true},
      // 3: a pass on the node's own reply
      {"its acknowledgement in the window", relay, Words::pass, {{after_f, relay_ack}}, Reason::none},
      {"from a peer with no wire, before the frame has left the wire", relay, Words::pass, {{kF + 4'200, relay_ack}},
       Reason::none},
      {"the frame's own bytes as it went out are no answer", relay, Words::pass, {{kF + 1'000, relay_ack}},
       Reason::another_answer},
      // 4: a pass on bytes that are not the node's
      {"another node's reply before the probe", relay, Words::pass, {{after_f, poll_reply_0a}}, Reason::another_answer},
      {"another node's reply, and the node's own after the probe", relay, Words::pass,
       {{kF + 1'000, poll_reply_0a}, {kP + 9'000, poll_reply_1b}}, Reason::late_answer},
      {"bytes that make no reply", relay, Words::pass, {{after_f, {0x55, 0x02, 0x1b}}}, Reason::stray_bytes},
      // 5: a fail while the node's reply was on its way
      {"its acknowledgement after the probe", scan_0a, Words::fail, {{kP + 7'000, ack_0a}}, Reason::late_answer},
      {"its acknowledgement long after", scan_0a, Words::fail, {{kN + 400'000, ack_0a}}, Reason::late_answer},
      // 6: a fail where bytes went missing
      {"part of a reply after the probe", relay, Words::fail, {{kP + 9'000, {0x02, 0x1b, 0x21}}}, Reason::stray_bytes},
      {"the probe's own acknowledgement after it", scan_0a, Words::fail, {{kP + 9'000, ack_0b}}, Reason::none},
      {"another node's reply after the probe", relay, Words::fail, {{kP + 9'000, poll_reply_0a}}, Reason::none},
      {"nothing at all", relay, Words::fail, {}, Reason::none},
  };
  for (const RecordedLine& line : lines) {
    SCOPED_TRACE(line.name);
    const Judgement j = judge(record(line), kP);
    EXPECT_EQ(j.address, line.f[1]);
    EXPECT_EQ(j.answered, line.words != Words::fail);
    EXPECT_EQ(reason_label(j.reason), std::string(reason_label(line.want)));
    EXPECT_EQ(j.stray_bytes, line.stray || line.want == Reason::stray_bytes);
  }
}

TEST(Judge, AProbeTheLedgerDoesNotHoldIsIrregular) {
  Ledger ledger;
  EXPECT_EQ(judge(ledger, kP).reason, Reason::irregular);
  send(ledger, kP, build_frame(0x05, kPoll), {0x63, 0x21, 0x21, 0x21, 0x21, 0x21});
  EXPECT_EQ(judge(ledger, kP).reason, Reason::irregular) << "no frame before it";
}

}  // namespace
}  // namespace okavin
