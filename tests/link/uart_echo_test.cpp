// Local echo taken off the line inside the emulated port: on a device that hands every byte sent back
// as it leaves the wire, the status words and their timing are those of a line without echo; and the
// imperfect echoes (late, missing, wrong) are handled and reported.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "link/scripted_transport.hpp"
#include "link/uart.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

using test::Script;
using test::ScriptedTransport;

constexpr Micros kMs = 1000;
constexpr Micros kTimeout = 100 * kMs;

// An adapter that hears its own sending: each byte written comes back when it has left the wire,
// `late` after that. `alter` may change or drop (nullopt) the echo of the n-th byte written.
struct EchoingAdapter {
  using Alter = std::function<std::optional<RxByte>(int n, std::uint8_t byte)>;
  EchoingAdapter(Script& script, double ct, Micros late = 0, Alter alter = {}) {
    script.on_write = [&script, ct, late, alter, wire = -1e18, n = 0](Micros at, std::uint8_t byte) mutable {
      wire = std::max(double(at), wire) + ct;
      std::optional<RxByte> back = RxByte{byte, 0};
      if (alter) back = alter(n, byte);
      ++n;
      if (back) script.arrive_one(Micros(std::ceil(wire)) + late, back->value, back->errors);
    };
  }
};

// One emulated port on the virtual clock, over a scripted device that may echo.
struct Port {
  // `echoing`: the adapter echoes; `expect`: the port is told so.
  Port(int setp, bool echoing, bool expect, Micros late = 0, EchoingAdapter::Alter alter = {}) {
    uart.initialise(setp);
    if (echoing) adapter.emplace(*script, uart.char_time(), late, std::move(alter));
    // Faults of echoes expected; without, the frames found echoed all the same.
    auto heard = [this](const EchoFault& f) { faults.push_back(f); };
    if (expect) {
      uart.expect_echo(heard);
    } else {
      uart.watch_for_echo(heard);
    }
  }
  double ct() const { return uart.char_time(); }
  std::vector<int> send(const std::vector<std::uint8_t>& frame) {
    std::vector<int> words;
    for (auto b : frame) words.push_back(uart.send(b));
    return words;
  }
  // A reply of the node: byte by byte at the wire rate from `start`, or all at once when its last
  // byte is through.
  void reply(Micros start, const std::vector<std::uint8_t>& bytes, bool burst = false) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const double at = start + (burst ? bytes.size() : i + 1) * ct();
      script->arrive_one(Micros(std::ceil(at)), bytes[i]);
    }
  }
  // When the last frame sent has left the wire (its last send returned two characters before).
  Micros wire_end() const { return clock.now() + Micros(std::ceil(2 * ct())); }

  VirtualClock clock{1'000'000};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Uart uart{clock, kTimeout, std::make_unique<ScriptedTransport>(clock, script)};
  std::optional<EchoingAdapter> adapter;
  std::vector<EchoFault> faults;
};

// What the program sees of one run: every status word and when each call returned.
struct Seen {
  std::vector<int> words;
  std::vector<Micros> times;
  std::vector<Micros> writes;
};

struct Scenario {
  const char* name;
  int setp;
  std::function<void(Port&, Seen&)> run;
};

void note(Port& p, Seen& s, const std::vector<int>& words) {
  for (int w : words) {
    s.words.push_back(w);
    s.times.push_back(p.clock.now());
  }
}

const std::vector<std::uint8_t> kAck = node_frame(7, kRelayOn);

const Scenario kScenarios[] = {
    {"check active at 9600: a reply in the pause, silence after", 0xE3,
     [](Port& p, Seen& s) {
       note(p, s, p.send(node_frame(0x0C, kCheckActive)));
       p.reply(p.wire_end() + 2 * kMs, node_frame(0x0C, kCheckActive));
       p.clock.sleep_for(20 * kMs);
       note(p, s, p.send(node_frame(0x0D, kCheckActive)));
       p.clock.sleep_for(20 * kMs);
       note(p, s, p.send(node_frame(0x0E, kCheckActive)));
     }},
    {"set relay at 1200: the acknowledgement runs into the probe", 0x83,
     [](Port& p, Seen& s) {
       note(p, s, p.send(kAck));
       p.reply(p.wire_end() + 2 * kMs, kAck);
       p.clock.sleep_for(50 * kMs);
       note(p, s, p.send(node_frame(7, kPoll)));
       p.clock.sleep_for(100 * kMs);
       note(p, s, p.send(node_frame(7, kPoll)));
     }},
    {"set relay at 1200, burst: the acknowledgement lands inside the probe", 0x83,
     [](Port& p, Seen& s) {
       note(p, s, p.send(kAck));
       p.reply(p.wire_end() + 2 * kMs, kAck, true);
       p.clock.sleep_for(50 * kMs);
       note(p, s, p.send(node_frame(7, kPoll)));
     }},
    {"polling at 9600: a burst reply taken by a run of receives, the rest through the register", 0xE3,
     [](Port& p, Seen& s) {
       const auto reply = node_frame(5, kPoll, {'1', '2', '3', '4', '5', '6'});
       note(p, s, p.send(node_frame(5, kPoll)));
       p.reply(p.wire_end() + 2 * kMs, reply, true);
       for (int i = 0; i < 10; ++i) note(p, s, {p.uart.receive()});
       p.clock.sleep_for(50 * kMs);
       note(p, s, p.send(node_frame(6, kPoll)));
       for (int i = 0; i < 3; ++i) note(p, s, {p.uart.receive()});
     }},
    {"polling at 1200: a paced reply whose head comes while the receives wait", 0x83,
     [](Port& p, Seen& s) {
       const auto reply = node_frame(5, kPoll, {'0', '0', '4', '2', '0', '0'});
       note(p, s, p.send(node_frame(5, kPoll)));
       p.reply(p.wire_end() + 2 * kMs, reply);
       for (int i = 0; i < 13; ++i) note(p, s, {p.uart.receive()});
     }},
    {"a byte with a line error in the pause", 0xC3,
     [](Port& p, Seen& s) {
       note(p, s, p.send(node_frame(3, kReset)));
       p.script->arrive(p.wire_end() + 3 * kMs, {0x00}, kBreak);
       p.clock.sleep_for(50 * kMs);
       note(p, s, p.send(node_frame(3, kPoll)));
       note(p, s, {p.uart.receive()});
     }},
};

// Both with arrival times (a simulated line) and without (a tty: only the span between two reads).
TEST(UartEcho, StatusWordsAndTimingAsOnALineWithoutEcho) {
  for (const auto& sc : kScenarios) for (const bool stamped : {true, false}) {
    SCOPED_TRACE(std::string(sc.name) + (stamped ? ", arrival known" : ", arrival not known"));
    Port plain(sc.setp, false, false), echoing(sc.setp, true, true), unaware(sc.setp, true, false);
    Seen seen[3];
    Port* ports[3] = {&plain, &echoing, &unaware};
    for (int i = 0; i < 3; ++i) {
      ports[i]->script->stamped = stamped;
      sc.run(*ports[i], seen[i]);
      for (const auto& w : ports[i]->script->writes) seen[i].writes.push_back(w.at);
    }
    EXPECT_EQ(seen[1].words, seen[0].words);
    EXPECT_EQ(seen[1].times, seen[0].times);
    EXPECT_EQ(seen[1].writes, seen[0].writes);
    EXPECT_TRUE(echoing.faults.empty());
    EXPECT_NE(seen[2].words, seen[0].words) << "the scenario does not show the echo at all";
  }
}

// The same frame without --echo on the echoing adapter: its own bytes fill the register.
TEST(UartEcho, WithoutExpectingItTheEchoIsReceived) {
  Port p(0xE3, true, false);
  p.send(node_frame(0x20, kCheckActive));
  p.clock.sleep_for(20 * kMs);
  EXPECT_EQ(status_xor(p.send(node_frame(0x21, kCheckActive))), 0x4200) << "nobody answered, yet it passes";
}

TEST(UartEcho, LateEchoWithinTheTimeOutIsStillTaken) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "arrival known" : "arrival not known");
    Port p(0xE3, true, true, 30 * kMs);  // as a USB adapter without low latency might
    p.script->stamped = stamped;
    p.send(node_frame(1, kPoll));
    p.clock.sleep_for(50 * kMs);
    EXPECT_EQ(status_xor(p.send(node_frame(2, kPoll))), 0x4000);
    // Read long after it came, as after the Enter prompt: still the echo, not a reply.
    p.clock.sleep_for(10'000 * kMs);
    EXPECT_EQ(p.send(node_frame(3, kPoll))[0] >> 8, 0x60);
    EXPECT_TRUE(p.faults.empty());
  }
}

// The adapter drops the echo of the first frame and echoes the second. A byte that comes just after
// the time-out is a received byte, handed to the receive waiting for it at once.
TEST(UartEcho, MissingEchoIsGivenUpAfterTheTimeOutAndHoldsNothingBack) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "arrival known" : "arrival not known");
    Port p(0xE3, true, true, 0, [](int n, std::uint8_t b) -> std::optional<RxByte> {
      if (n < 6) return std::nullopt;
      return RxByte{b, 0};
    });
    p.script->stamped = stamped;
    const auto frame = node_frame(1, kPoll);
    p.send(frame);
    const Micros after = p.wire_end() + kTimeout + 1 * kMs;
    p.script->arrive(after, {0x02});
    EXPECT_EQ(p.uart.receive(), 0x8000);
    EXPECT_EQ(p.uart.receive(), 0x02);
    EXPECT_EQ(p.clock.now(), after);
    std::vector<std::uint8_t> given_up;
    for (const auto& f : p.faults) {
      EXPECT_EQ(f.kind, EchoFault::Kind::missing);
      given_up.insert(given_up.end(), f.sent.begin(), f.sent.end());
    }
    EXPECT_EQ(given_up, frame);
    // The second frame's echo is taken: nothing comes into the register, no further fault.
    const std::size_t faults = p.faults.size();
    p.clock.sleep_for(20 * kMs);
    EXPECT_EQ(status_xor(p.send(node_frame(2, kPoll))), 0x4000);
    p.clock.sleep_for(20 * kMs);
    EXPECT_EQ(p.send(node_frame(3, kPoll))[0] >> 8, 0x60);
    EXPECT_EQ(p.faults.size(), faults);
  }
}

TEST(UartEcho, MissingEchoIsFoundByAReceiveThatWaitsItOut) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "arrival known" : "arrival not known");
    Port p(0xE3, true, true, 0, [](int n, std::uint8_t b) -> std::optional<RxByte> {
      if (n == 5) return std::nullopt;  // the check byte never comes back
      return RxByte{b, 0};
    });
    p.script->stamped = stamped;
    p.send(node_frame(4, kPoll));
    const Micros t = p.clock.now();
    EXPECT_EQ(p.uart.receive(), 0x8000);
    EXPECT_EQ(p.clock.now() - t, kTimeout) << "the echo does not lengthen the receive";
    EXPECT_EQ(p.uart.receive(), 0x8000);
    ASSERT_EQ(p.faults.size(), 1u);
    EXPECT_EQ(p.faults[0].kind, EchoFault::Kind::missing);
    EXPECT_EQ(p.faults[0].sent, std::vector<std::uint8_t>{node_frame(4, kPoll)[5]});
  }
}

// A byte due as the echo that differs ends the wait for the rest of that frame: it and the rest of
// the frame's echo go through, and the answer test sees the disturbance. Without arrival times the
// wrong byte may have come early, so it is the next echo, surely due, that ends the wait.
TEST(UartEcho, WrongEchoEndsTheWaitForThatFrameAndGoesThrough) {
  const struct {
    const char* name;
    RxByte instead;
  } cases[] = {
      {"another value", {0x61, 0}},
      {"the right value with a framing error", {0x21, kFramingError}},
  };
  const auto frame = node_frame(0x0A, kPoll);
  for (const auto& c : cases) for (const bool stamped : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (stamped ? ", arrival known" : ", arrival not known"));
    Port p(0xE3, true, true, 0, [&](int n, std::uint8_t b) -> std::optional<RxByte> {
      if (n == 2) return c.instead;  // the command code of the first frame collides
      return RxByte{b, 0};
    });
    p.script->stamped = stamped;
    const auto words = p.send(frame);
    // The wrong byte came while the frame was still going out, and the next echo behind it.
    EXPECT_EQ(words[4] >> 8, 0x21 | c.instead.errors);
    EXPECT_EQ(words[5] >> 8, 0x23);
    ASSERT_EQ(p.faults.size(), 1u);
    EXPECT_EQ(p.faults[0].kind, EchoFault::Kind::wrong);
    if (stamped) {
      EXPECT_EQ(p.faults[0].came, (c.instead.errors << 8) | c.instead.value);
      EXPECT_EQ(p.faults[0].sent, (std::vector<std::uint8_t>{frame[2], frame[3]}));
    } else {
      EXPECT_EQ(p.faults[0].came, frame[3]);
      EXPECT_EQ(p.faults[0].sent, (std::vector<std::uint8_t>{frame[2], frame[3], frame[4]}));
    }
    p.clock.sleep_for(20 * kMs);
    // The rest of the frame came back unawaited: lost on the full register.
    EXPECT_EQ(p.send(node_frame(0x0B, kPoll))[0] >> 8, 0x63);
    EXPECT_EQ(p.uart.receive(), c.instead.value) << "its error was reported by the send";
    // The next frame is awaited again.
    p.clock.sleep_for(20 * kMs);
    EXPECT_EQ(p.send(node_frame(0x0C, kPoll))[0] >> 8, 0x60);
    EXPECT_EQ(p.faults.size(), 1u);
  }
}

// An adapter that echoes, on a port told nothing of it: the first frame is found coming back as it
// goes out, once, however late the adapter hands the echo over within the frame's own sends.
TEST(UartEcho, WithoutExpectingItAFrameThatComesBackAsItGoesOutIsTold) {
  const struct {
    const char* name;
    int setp;
    Micros late;
  } cases[] = {
      {"9600", 0xE3, 0}, {"9600, 2 ms late", 0xE3, 2 * kMs}, {"1200", 0x83, 0}, {"1200, 20 ms late", 0x83, 20 * kMs},
  };
  for (const auto& c : cases) for (const bool stamped : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (stamped ? ", arrival known" : ", arrival not known"));
    Port p(c.setp, true, false, c.late);
    p.script->stamped = stamped;
    const auto first = node_frame(2, kCheckActive);
    p.send(first);
    for (int to : {1, 2, 3}) {
      p.clock.sleep_for(50 * kMs);
      p.send(node_frame(to, kPoll));
    }
    ASSERT_EQ(p.faults.size(), 1u);
    EXPECT_EQ(p.faults[0].kind, EchoFault::Kind::unexpected);
    EXPECT_EQ(p.faults[0].sent, first);
  }
}

// Behind a device server the echo comes only once the line pauses, together with the reply: too late
// to have come while the frame went out. A node that repeats the frame in its acknowledgement brings
// it back a second time, which no node does alone; one that answers otherwise, or none, leaves
// nothing to tell by.
TEST(UartEcho, BehindADeviceServerTheEchoIsToldByTheAcknowledgementThatRepeatsIt) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> reply;  // the node's, right behind the echo
    bool told;
  } cases[] = {
      {"set relay to a node that is there", kAck, kAck, true},
      {"a poll: the reply is no copy", node_frame(7, kPoll), node_frame(7, kPoll, {'0', '0', '0', '0', '4', '2'}), false},
      {"a frame nobody answers", node_frame(0x20, kRelayOn), {}, false},
  };
  for (const auto& c : cases) for (const bool stamped : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (stamped ? ", arrival known" : ", arrival not known"));
    Port p(0xE3, true, false, 10 * kMs);  // the echo 10 ms after each byte has left the wire
    p.script->stamped = stamped;
    p.send(c.frame);
    const Micros echo_end = p.wire_end() + 10 * kMs;
    for (auto b : c.reply) p.script->arrive(echo_end, {b});
    p.clock.sleep_for(50 * kMs);
    p.send(node_frame(0x21, kCheckActive));
    EXPECT_EQ(p.faults.size(), c.told ? 1u : 0u);
    if (c.told && !p.faults.empty()) {
      EXPECT_EQ(p.faults[0].kind, EchoFault::Kind::unexpected);
      EXPECT_EQ(p.faults[0].sent, c.frame);
    }
  }
}

// What a node sends is never taken for an echo, however it falls. At 1200 baud an acknowledgement
// runs into the next frame, and Check active sends address 1 the same frame twice: the tail of the
// first one's acknowledgement comes as the second goes out, with the very bytes of that frame; a
// slow node's may even come exactly when the second frame's echo would.
TEST(UartEcho, ALateReplyIsNoEcho) {
  const double ct = 10e6 / 1200;
  const auto twice = node_frame(1, kCheckActive);
  const auto relay = node_frame(7, kRelayOn);
  const struct {
    const char* name;
    std::vector<std::uint8_t> frame, next;
    Micros turnaround;
    bool burst;
    bool stray = false;  // a byte of noise just before the next frame
  } cases[] = {
      {"the same frame twice, its acknowledgement running into the second", twice, twice, 2 * kMs, false},
      {"the same frame twice, the acknowledgement in one burst", twice, twice, 2 * kMs, true},
      {"the same frame twice, a slow node acknowledging as the echo would come", twice, twice,
       50 * kMs - Micros(2 * ct), false},
      {"the same, after a byte of noise", twice, twice, 50 * kMs - Micros(2 * ct), false, true},
      {"relay and probe, the acknowledgement running into the probe", relay, node_frame(7, kPoll), 2 * kMs, false},
      {"relay and probe, in one burst", relay, node_frame(7, kPoll), 2 * kMs, true},
      {"a slow node acknowledging while the probe goes out", relay, node_frame(7, kPoll), 40 * kMs, false},
  };
  for (const auto& c : cases) for (const bool stamped : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (stamped ? ", arrival known" : ", arrival not known"));
    Port p(0x83, false, false);
    p.script->stamped = stamped;
    p.send(c.frame);
    p.reply(p.wire_end() + c.turnaround, c.frame, c.burst);
    if (c.stray) p.script->arrive(p.clock.now() + 45 * kMs, {0x55});
    p.clock.sleep_for(50 * kMs);
    const auto words = p.send(c.next);
    p.reply(p.wire_end() + 2 * kMs, c.next, c.burst);
    p.clock.sleep_for(50 * kMs);
    p.send(node_frame(2, kCheckActive));
    p.clock.sleep_for(50 * kMs);
    p.send(node_frame(3, kCheckActive));
    EXPECT_NE(probe_disturbance(words), Reason::none) << "the reply did not reach the next frame";
    EXPECT_TRUE(p.faults.empty()) << "taken for an echo: " << int(p.faults.front().kind);
  }
}

// A device that holds bytes back (a loaded device server, a simulator in bursts) can hand over the
// acknowledgement of a frame sent twice only once the second copy has begun to go out, or both only
// after it: the node's two answers, which look like an echo and the acknowledgement behind it.
TEST(UartEcho, TwoAcknowledgementsOfAFrameSentTwiceAreNoEcho) {
  const auto twice = node_frame(1, kCheckActive);
  const struct {
    const char* name;
    bool first_while_second_goes;  // else both after the second copy
  } cases[] = {{"the first acknowledgement while the second copy goes out", true},
               {"both acknowledgements together after the second copy", false}};
  for (const auto& c : cases) for (const bool stamped : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (stamped ? ", arrival known" : ", arrival not known"));
    Port p(0x83, false, false);
    p.script->stamped = stamped;
    const double reply = std::ceil(twice.size() * p.ct());
    p.send(twice);
    p.clock.sleep_for(20 * kMs);
    if (c.first_while_second_goes) p.reply(p.clock.now() + Micros(2 * p.ct()) - Micros(reply), twice, true);
    p.send(twice);
    const Micros handed = p.wire_end() + 5 * kMs;
    if (!c.first_while_second_goes) p.reply(handed, twice, true);
    p.reply(handed + Micros(reply), twice, true);
    p.clock.sleep_for(200 * kMs);
    p.send(node_frame(2, kCheckActive));
    p.clock.sleep_for(100 * kMs);
    p.send(node_frame(3, kCheckActive));
    EXPECT_TRUE(p.faults.empty()) << "taken for an echo";
  }
}

// Echo expected on an adapter that gives none: a frame nobody answers goes missing as a whole; a
// frame that its node acknowledges with its own bytes has the acknowledgement taken for its echo, and
// the probe's verdict is lost with it; the head of the poll reply then comes in place of the probe's
// echo, before any echo came back as its frame went out.
TEST(UartEcho, ExpectedOnALineThatDoesNotEchoTheFramesComeBackWrongOrNotAtAll) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "arrival known" : "arrival not known");
    {
      Port p(0xE3, false, true);
      p.script->stamped = stamped;
      p.send(node_frame(0x20, kRelayOn));
      p.uart.settle();
      EXPECT_GT(p.clock.now(), p.script->writes.back().at + kTimeout) << "settled before the time-out";
      ASSERT_FALSE(p.faults.empty());
      std::vector<std::uint8_t> lost;
      for (const auto& f : p.faults) {
        EXPECT_EQ(f.kind, EchoFault::Kind::missing);
        lost.insert(lost.end(), f.sent.begin(), f.sent.end());
      }
      EXPECT_EQ(lost, node_frame(0x20, kRelayOn));
      EXPECT_TRUE(p.faults.back().whole_frame);
    }
    {
      Port p(0xE3, false, true);
      p.script->stamped = stamped;
      p.send(kAck);
      p.reply(p.wire_end() + 2 * kMs, kAck);
      p.clock.sleep_for(50 * kMs);
      EXPECT_EQ(status_xor(p.send(node_frame(7, kPoll))), 0x4000) << "the node's answer was taken away";
      p.reply(p.wire_end() + 2 * kMs, node_frame(7, kPoll, {'0', '0', '0', '0', '4', '2'}));
      p.clock.sleep_for(50 * kMs);
      p.send(node_frame(8, kPoll));
      ASSERT_EQ(p.faults.size(), 1u);
      EXPECT_EQ(p.faults[0].kind, EchoFault::Kind::wrong);
      EXPECT_EQ(p.faults[0].came, 0x06);
      EXPECT_TRUE(p.faults[0].none_seen_yet);
      EXPECT_FALSE(p.uart.echo_seen());
    }
  }
}

// On an adapter that echoes, a collision after the first frame is a wrong echo like any other: the
// line has shown that it echoes.
TEST(UartEcho, AWrongEchoAfterEchoesCameBackIsNoDoubt) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "arrival known" : "arrival not known");
    Port p(0xE3, true, true, 0, [](int n, std::uint8_t b) -> std::optional<RxByte> {
      if (n == 8) return RxByte{0x61, 0};  // in the second frame
      return RxByte{b, 0};
    });
    p.script->stamped = stamped;
    p.send(node_frame(2, kCheckActive));
    p.clock.sleep_for(50 * kMs);
    p.send(node_frame(7, kPoll));
    p.uart.settle();
    EXPECT_TRUE(p.uart.echo_seen());
    ASSERT_EQ(p.faults.size(), 1u);
    EXPECT_EQ(p.faults[0].kind, EchoFault::Kind::wrong);
    EXPECT_FALSE(p.faults[0].none_seen_yet);
  }
}

}  // namespace
}  // namespace okavin
