// The console through a real serial device server: Debian's ser2net on 127.0.0.1, raw and
// telnet(rfc2217), in front of a pty on which the simulator serves the bus. What the operator sees
// must be what the same bus gives on the pty directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/hex.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "link/uart.hpp"
#include "nodes/pty_bus.hpp"
#include "operations/judge.hpp"
#include "operations/operations.hpp"
#include "operations/platform.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"
#include "support/long_frame_gap.hpp"
#include "support/sim_line.hpp"
#include "e2e/detached.hpp"
#include "ser2net.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The demo bus and the three addresses whose frames carry bytes a telnet stream must escape or
// could mistake: de and df (their check bytes are ff), ff itself.
const std::set<int> kNodes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 0xC, 0x1B, 0xDE, 0xDF, 0xFF};
const std::set<int>& nodes_at(int) { return kNodes; }
constexpr Micros kTurnaround = 4000;

enum class Path { pty, raw, rfc2217 };
const char* name_of(Path p) { return p == Path::pty ? "pty" : p == Path::raw ? "tcp" : "rfc2217"; }

// ser2net must be there where the tests are meant to run against it.
bool skip_without_ser2net() {
  if (!test::find_ser2net().empty()) return false;
  if (std::getenv("CI")) ADD_FAILURE() << "ser2net is not installed (./dev installs it)";
  return true;
}


speed_t speed_of_pty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  const bool ok = fd >= 0 && ::tcgetattr(fd, &t) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? cfgetospeed(&t) : B0;
}

// What the operator sees of one session: start-up, Check active, then Set relay on ff and off on 7e
// (nobody there), with an operator's pause before each.
struct Outcome {
  std::string list;
  std::string relay_ff, relay_7e;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "relay ff \"" << o.relay_ff << "\", relay 7e \"" << o.relay_7e << "\", list \"" << o.list << "\"";
}

// Whether the console could have told that a verdict of the session does not stand: a probe whose
// status words are not those of a quiet line, or that the device handed bytes over across.
class Doubts final : public Report {
 public:
  explicit Doubts(LineView& line) : line_(line) {}
  void step(int, bool, std::span<const int>, ProbeSent sent) override { steps_.push_back(sent); }
  void probed(int, std::span<const int>, ProbeSent sent) override { probes_.push_back(sent); }
  // Asked once the session is over and whatever came late has come in.
  bool any() const {
    return std::any_of(steps_.begin(), steps_.end(), [&](const ProbeSent& p) { return doubt(p); }) ||
           std::any_of(probes_.begin(), probes_.end(), [&](const ProbeSent& p) { return doubt(p); });
  }
  // Whether the n-th Check active step (from 0), or the n-th probe of the relays, does not stand.
  bool step_doubted(std::size_t n) const { return n >= steps_.size() || doubt(steps_[n]); }
  bool probe_doubted(std::size_t n) const { return n >= probes_.size() || doubt(probes_[n]); }

 private:
  bool doubt(const ProbeSent& p) const { return !judge(line_.ledger(p.port_index), p.at).stands(); }
  LineView& line_;
  std::vector<ProbeSent> steps_, probes_;
};

// The entries of a Check active list, one per step.
std::vector<std::string> entries(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream words(list);
  for (std::string w; out.size() < 255 && words >> w;) out.push_back(w);
  return out;
}

Outcome session(SerialLine& serial, Clock& clock, int baud, Report& report = no_report()) {
  Screen screen;
  ScriptedKeys keys{clock};
  Keyboard keyboard{keys};
  Platform io{screen, keyboard, serial, clock};
  LineSettings line;
  line.baud_choice = baud_choice(baud);
  line.parameter_byte = parameter_byte(line.baud_choice);
  serial.bioscom(0, line.parameter_byte, 0);
  io.send_frame(0, node_frame(2, kCheckActive));
  Outcome o;
  clock.sleep_for(500'000);
  check_active(io, line, report);
  for (int y = 7; y <= Screen::kRows; ++y) o.list += screen.text(y);
  for (auto [typed, result] : {std::pair{"ff\r1\r", &o.relay_ff}, std::pair{"7e\r0\r", &o.relay_7e}}) {
    clock.sleep_for(500'000);
    keys.type(typed);
    set_relay(io, line, report);
    *result = screen.text(19, 25, 36);
  }
  return o;
}

// The nodes a Check active list shows: a pass at step n names node n - 1, the extra first step node 1.
std::set<int> shown_nodes(const std::string& list) {
  std::set<int> out;
  std::istringstream words(list);
  std::string w;
  for (int step = 1; step <= 255 && words >> w; ++step) {
    if (w == "...") continue;
    const int n = std::stoi(w, nullptr, 16);
    out.insert(n == 0 ? 1 : n);
  }
  return out;
}

BusOptions bus_at(int baud) {
  const auto& nodes = nodes_at(baud);
  return {.nodes = std::vector<int>(nodes.begin(), nodes.end()),
          .turnaround = kTurnaround,
          .baud = baud,
          .frame_gap = test::kLongFrameGap};
}

// The same session on the simulated line on the virtual clock: every byte where the wire puts it.
Outcome ideal(int baud) {
  SimLine sim(bus_at(baud), 1'000'000);
  auto serial = make_bios_serial(PortOptions{}, sim.clock(), sim.factory());
  EXPECT_EQ(serial->open(0), "");
  return session(*serial, sim.clock(), baud);
}

// The console's line on the pty directly or through ser2net.
struct Rig {
  Rig(Path path, int baud)
      : bus(bus_at(baud)),
        server(path == Path::pty ? nullptr : start_server(bus, baud)),
        bios(make_bios_serial(options_for(path), clock, device_factory(clock))) {}

  // The raw port runs at the rate the operator set on the server; the telnet port starts at another
  // one, so that only the console's setting can bring the pty to the chosen rate.
  static std::unique_ptr<test::Ser2net> start_server(const PtyBus& bus, int baud) {
    auto s = std::make_unique<test::Ser2net>(bus.slave_path(), std::to_string(baud) + "n81",
                                             baud == 1200 ? "9600n81" : "1200n81");
    EXPECT_TRUE(s->ready()) << s->log();
    return s;
  }
  PortOptions options_for(Path path) const {
    PortOptions options;
    options.com1 = path == Path::pty   ? bus.slave_path()
                   : path == Path::raw ? "tcp:" + server->raw()
                                       : "rfc2217:" + server->rfc2217();
    return options;
  }

  PtyBus bus;
  std::unique_ptr<test::Ser2net> server;
  RealClock clock;
  std::unique_ptr<SerialLine> bios;  // closed before the server goes
};

struct Case {
  Path path;
  int baud;
};
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(name_of(info.param.path)) + "_" + std::to_string(info.param.baud);
}

class ThroughTheServer : public okavin::test::RealTime<ThroughTheServer, ::testing::TestWithParam<Case>> {};

TEST_P(ThroughTheServer, CheckActiveAndSetRelayGiveTheVerdictsOfTheIdealLine) {
  if (GetParam().path != Path::pty && skip_without_ser2net()) GTEST_SKIP() << "ser2net is not installed";
  const int baud = GetParam().baud;
  const Outcome want = ideal(baud);
  // The console shows what the line gave; where it could tell that a verdict does not stand (a
  // loaded machine held the console or the server at the wrong moment), the session is made again on
  // a fresh rig, up to twice. Any other disagreement stands.
  std::unique_ptr<Rig> made;
  std::unique_ptr<Doubts> doubts;
  Outcome got;
  for (int attempt = 1;; ++attempt) {
    made = std::make_unique<Rig>(GetParam().path, baud);
    ASSERT_EQ(made->bios->open(0), "");
    doubts = std::make_unique<Doubts>(*made->bios);
    got = session(*made->bios, made->clock, baud, *doubts);
    if (got == want || !doubts->any() || attempt == 3) break;
    std::printf("a verdict of the session did not stand on this machine just now: once more\n");
  }
  Rig& rig = *made;
  if (got != want && doubts->any()) {
    // Still held up at the last attempt: every verdict that stands is the ideal line's.
    const auto shown = entries(got.list), ideal_shown = entries(want.list);
    ASSERT_EQ(shown.size(), ideal_shown.size());
    for (std::size_t n = 0; n < shown.size(); ++n) {
      if (!doubts->step_doubted(n)) {
        EXPECT_EQ(shown[n], ideal_shown[n]) << "step " << n + 1;
      }
    }
    if (!doubts->probe_doubted(0)) {
      EXPECT_EQ(got.relay_ff, want.relay_ff);
    }
    if (!doubts->probe_doubted(1)) {
      EXPECT_EQ(got.relay_7e, want.relay_7e);
    }
    got = want;  // what follows is about the ideal line and the bytes, not about these verdicts
  }
  // The rate reached the pty behind the server: the console's own on the telnet port.
  EXPECT_EQ(speed_of_pty(rig.bus.slave_path()), baud == 1200 ? speed_t(B1200) : speed_t(B9600));
  // A device server passes bytes on a little later than the wire brings them (ser2net 4.3: a reply in
  // one piece two character times after its end at 9600, byte by byte at 1200); the pauses before
  // the probes wait for it, so the console sees what the ideal line gives, at both rates.
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.relay_ff, " Complet   :");  // the ideal line itself finds the node
  std::set<int> judged = nodes_at(baud);
  judged.erase(0xFF);  // the reply to the sweep's last frame is never judged
  EXPECT_EQ(shown_nodes(want.list), judged);
  EXPECT_EQ(want.relay_7e, "Not connect:");

  // Every byte reached the bus, none lost, none added, in order; every node there answered. (The bus
  // cuts frames by the quiet on the line, which a server's own timing may move: the bytes are what
  // must cross whole.) A frame nobody answers is logged once the line has been quiet a while.
  Bytes sent = node_frame(2, kCheckActive);
  auto add = [&](const Bytes& f) { sent.insert(sent.end(), f.begin(), f.end()); };
  add(node_frame(1, kCheckActive));
  for (int n = 1; n <= 255; ++n) add(node_frame(n, kCheckActive));
  for (int a : {0xFF, 0x7E}) {
    add(node_frame(a, a == 0xFF ? kRelayOn : kRelayOff));
    add(node_frame(a, kPoll));
  }
  Bytes heard;
  std::set<int> answered;
  for (int i = 0; i < 100 && heard.size() < sent.size(); ++i) {
    usleep(10'000);
    heard.clear();
    for (const auto& e : rig.bus.log()) {
      heard.insert(heard.end(), e.heard.begin(), e.heard.end());
      if (e.answered) answered.insert(e.heard[1]);
    }
  }
  EXPECT_EQ(hex_list(heard), hex_list(sent));
  EXPECT_EQ(answered, nodes_at(baud));
}

INSTANTIATE_TEST_SUITE_P(Ser2net, ThroughTheServer,
                         ::testing::Values(Case{Path::pty, 9600}, Case{Path::raw, 9600},
                                           Case{Path::rfc2217, 9600}, Case{Path::pty, 1200},
                                           Case{Path::raw, 1200}, Case{Path::rfc2217, 1200}),
                         case_name);

class FramesThroughTheServer : public okavin::test::RealTime<FramesThroughTheServer, ::testing::TestWithParam<Path>> {};

// Frames carrying FF both ways, by the serial service's own calls: what the console sends arrives at
// the bus as it was sent, what the node answers arrives at the console as it was answered.
TEST_P(FramesThroughTheServer, ToAndFromDeDfAndFfArriveWhole) {
  if (skip_without_ser2net()) GTEST_SKIP() << "ser2net is not installed";
  Rig rig(GetParam(), 9600);
  ASSERT_EQ(rig.bios->open(0), "");
  rig.bios->bioscom(0, 0xE3, 0);
  std::vector<Bytes> frames;
  for (int a : {0xDE, 0xDF, 0xFF}) {
    frames.push_back(node_frame(a, kRelayOn));
    frames.push_back(node_frame(a, kPoll));
  }
  std::vector<Bytes> got;
  for (const auto& f : frames) {
    for (auto b : f) rig.bios->bioscom(1, b, 0);
    Bytes reply;
    for (;;) {
      const int w = rig.bios->bioscom(2, 0, 0);
      if (w & 0x8000) break;
      EXPECT_EQ(w >> 8, 0) << "no line error";
      reply.push_back(static_cast<std::uint8_t>(w));
    }
    got.push_back(reply);
  }
  const auto log = rig.bus.log();
  ASSERT_EQ(log.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(log[i].heard, frames[i]) << i;
    EXPECT_EQ(got[i], log[i].reply) << hex_list(frames[i]);
    EXPECT_EQ(got[i].size(), frames[i][2] == kPoll ? 12u : 6u) << hex_list(frames[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Ser2net, FramesThroughTheServer, ::testing::Values(Path::raw, Path::rfc2217),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// An echoing bus behind the server: the server hands the echo over with the acknowledgement once the
// line pauses, so the echo is told by the acknowledgement that repeats it. Without --echo that is the
// line fault; with it, nothing is amiss. A loaded machine can hold the console up until part of an
// echo arrives while it still sends, and the port loses those bytes as the PC's would: a run whose
// status words report an overrun is made again, up to twice more.
TEST_P(FramesThroughTheServer, AnEchoingBusBehindItIsToldWithoutEchoAndQuietWithIt) {
  if (skip_without_ser2net()) GTEST_SKIP() << "ser2net is not installed";
  const std::vector<Bytes> frames = {node_frame(2, kCheckActive), node_frame(5, kRelayOn), node_frame(5, kPoll)};
  for (const bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "--echo" : "without --echo");
    for (int attempt = 1;; ++attempt) {
      PtyBus bus({.nodes = {0x02, 0x05},
                  .turnaround = kTurnaround,
                  .echo = true,
                  .baud = 9600,
                  .frame_gap = test::kLongFrameGap});
      test::Ser2net server(bus.slave_path(), "9600n81", "1200n81");
      ASSERT_TRUE(server.ready()) << server.log();
      RealClock clock;
      PortOptions options;
      options.com1 = GetParam() == Path::raw ? "tcp:" + server.raw() : "rfc2217:" + server.rfc2217();
      options.echo = expect;
      auto bios = make_bios_serial(options, clock, device_factory(clock));
      ASSERT_EQ(bios->open(0), "");
      bios->bioscom(0, 0xE3, 0);
      // Each frame's answer (and, without --echo, its echo) is read in full before the next frame goes
      // out, as an operation waits for it: a loaded machine may hand it over late, never out of turn.
      std::vector<std::size_t> got, due;
      bool lost = false;  // a status word with overrun: the port itself says a byte was lost
      for (const auto& f : frames) {
        for (auto b : f) lost = lost || ((bios->bioscom(1, b, 0) >> 8) & kOverrun);
        due.push_back((f[2] == kPoll ? 12u : 6u) + (expect ? 0u : f.size()));
        got.push_back(0);
        for (const Micros until = clock.now() + 3'000'000; got.back() < due.back() && clock.now() < until;) {
          const int w = bios->bioscom(2, 0, 0);
          lost = lost || ((w >> 8) & kOverrun);
          if (!(w & 0x8000)) ++got.back();
        }
      }
      bios->settle(0, true);
      if (lost && attempt < 3) {
        std::printf("the port lost a byte while the machine held it up; once more\n");
        continue;
      }
      EXPECT_EQ(got, due);
      EXPECT_EQ(bios->line_fault(0),
                expect ? "" : "the frames sent come back as they go out: this adapter echoes; use --echo");
      break;
    }
  }
}

struct Ser2netPorts : okavin::test::RealTime<Ser2netPorts> {};

// Each device kind on the other kind's port: refused when the port is opened, with the reason the
// operator reads on row 18, and never a negotiation byte taken as line data.
TEST_F(Ser2netPorts, TheWrongKindOfPortIsToldAtOpen) {
  if (skip_without_ser2net()) GTEST_SKIP() << "ser2net is not installed";
  PtyBus bus({.nodes = {0x05}}), other({.nodes = {0x05}});
  test::Ser2net server(bus.slave_path(), "9600n81", "9600n81", other.slave_path());
  ASSERT_TRUE(server.ready()) << server.log();
  RealClock clock;
  PortOptions options;
  options.com1 = "tcp:" + server.rfc2217();
  options.com2 = "rfc2217:" + server.raw();
  auto bios = make_bios_serial(options, clock, device_factory(clock));
  EXPECT_EQ(bios->open(0), "tcp:" + server.rfc2217() +
                               ": the server speaks telnet (it opened with option negotiation); for a "
                               "telnet port use rfc2217:" + server.rfc2217());
  EXPECT_EQ(bios->open(1), "rfc2217:" + server.raw() +
                               ": the server does not accept RFC 2217: no answer to the com port option "
                               "within 3 s (it sent no telnet negotiation at all: a raw port? use tcp:" +
                               server.raw() + ")");
}

// While another client holds the server's port, ser2net says so and closes the stream: an open
// failure at once, for either kind of port, quoting what the server said.
TEST_F(Ser2netPorts, APortAnotherClientHoldsIsAnOpenFailureQuotingTheServer) {
  if (skip_without_ser2net()) GTEST_SKIP() << "ser2net is not installed";
  PtyBus bus({.nodes = {0x05}});
  test::Ser2net server(bus.slave_path(), "9600n81", "9600n81");
  ASSERT_TRUE(server.ready()) << server.log();
  RealClock clock;
  PortOptions holder_options;
  holder_options.com1 = "tcp:" + server.raw();
  auto holder = make_bios_serial(holder_options, clock, device_factory(clock));
  ASSERT_EQ(holder->open(0), "");

  PortOptions options;
  options.com1 = "tcp:" + server.raw();
  options.com2 = "rfc2217:" + server.rfc2217();
  auto bios = make_bios_serial(options, clock, device_factory(clock));
  EXPECT_EQ(bios->open(0), "tcp:" + server.raw() + ": the server turned the connection away: \"Port already in use\"");
  EXPECT_EQ(bios->open(1),
            "rfc2217:" + server.rfc2217() + ": the server turned the connection away: \"Port's device already in use\"");
  // Once the first client lets go, the port opens.
  holder.reset();
  std::string again = "not tried";
  for (int i = 0; i < 50 && !again.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = bios->open(0);
  }
  EXPECT_EQ(again, "");
}

// The commands through the server at every rate: node 02, which the start-up frame goes to, and 1b
// are there; a command to a node that is not there says so, one to a node that is answers. Each runs
// right after the one before it. A verdict the command says it could not judge (status 4) is asked
// for again, up to three times; any other disagreement stands.
class CommandsThroughTheServer
    : public okavin::test::RealTime<CommandsThroughTheServer, ::testing::TestWithParam<Case>> {};

TEST_P(CommandsThroughTheServer, AnswerOnlyForANodeThatIsThere) {
  if (skip_without_ser2net()) GTEST_SKIP() << "ser2net is not installed";
  const auto [path, baud] = GetParam();
  PtyBus bus({.nodes = {0x02, 0x1B}, .turnaround = kTurnaround, .baud = baud});
  // The raw port runs at the rate set on the server; the telnet port at the console's.
  test::Ser2net server(bus.slave_path(), std::to_string(baud) + "n81", "9600n81");
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string device = path == Path::raw ? "tcp:" + server.raw() : "rfc2217:" + server.rfc2217();
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"relay", "1b", "on"}, 0},
      {{"relay", "1c", "on"}, 3},
      {{"setup", "7e", "0", "0", "0", "0", "1"}, 3},
      {{"preset", "7e", "123456"}, 3},
      {{"divider", "7e", "000010"}, 3},
      {{"reset", "7e"}, 3},
      {{"relay", "7e", "off"}, 3},
      {{"reset", "1b"}, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto args = c.args;
    args.insert(args.end(), {"--com1", device, "--baud", std::to_string(baud)});
    for (int attempt = 1;; ++attempt) {
      e2e::Detached run(args);
      const int status = run.wait(std::chrono::seconds(30));
      if (status == 4 && attempt < 4) {
        std::printf("not judged on this machine just now (%s): once more\n", run.err.c_str());
        continue;
      }
      EXPECT_EQ(status, c.status) << run.out << run.err;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ser2net, CommandsThroughTheServer,
                         ::testing::Values(Case{Path::raw, 1200}, Case{Path::raw, 2400}, Case{Path::raw, 4800},
                                           Case{Path::raw, 9600}, Case{Path::rfc2217, 1200},
                                           Case{Path::rfc2217, 2400}, Case{Path::rfc2217, 4800},
                                           Case{Path::rfc2217, 9600}),
                         case_name);

}  // namespace
}  // namespace okavin
