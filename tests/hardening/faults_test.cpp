// Faults on the line, through the real emulated port: the device vanishing in the middle of an
// operation and coming back (simulated, and once for real behind an okavin-nodes link), and noise on
// the line (random bytes, a reply with a bad check byte, a break, bytes during a probe frame). The
// operations must end, judge sanely and pick up again once the line is good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/hex.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "link/uart.hpp"
#include "operations/operations.hpp"
#include "operations/platform.hpp"
#include "protocol/frame_parser.hpp"
#include "support/nodes_process.hpp"
#include "support/sim_line.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

// Bytes that reach the console on top of what the nodes send, each at its time.
struct Noise {
  std::deque<std::pair<Micros, RxByte>> due;
  void add(Micros at, std::initializer_list<int> bytes, std::uint8_t errors = 0) {
    for (int b : bytes) due.push_back({at, {static_cast<std::uint8_t>(b), errors}});
  }
};

class NoisyTransport final : public Transport {
 public:
  NoisyTransport(std::unique_ptr<Transport> inner, VirtualClock& clock, std::shared_ptr<Noise> noise)
      : inner_(std::move(inner)), clock_(clock), noise_(std::move(noise)) {}
  void set_rate(int baud) override { inner_->set_rate(baud); }
  IoResult write_byte(std::uint8_t byte, Micros deadline) override { return inner_->write_byte(byte, deadline); }
  IoResult read_ready(std::vector<RxByte>& out, std::size_t max) override {
    const std::size_t before = out.size();
    const IoResult r = inner_->read_ready(out, max);
    while (out.size() - before < max && !noise_->due.empty() && noise_->due.front().first <= clock_.now()) {
      out.push_back(noise_->due.front().second);
      noise_->due.pop_front();
    }
    return r;
  }
  bool wait_readable(Micros deadline) override {
    const Micros next = noise_->due.empty() ? deadline : std::min(deadline, noise_->due.front().first);
    if (inner_->wait_readable(next)) return true;
    return !noise_->due.empty() && noise_->due.front().first <= clock_.now();
  }
  std::uint8_t modem_status() override { return inner_->modem_status(); }

 private:
  std::unique_ptr<Transport> inner_;
  VirtualClock& clock_;
  std::shared_ptr<Noise> noise_;
};

// One operation at 9600 baud on the simulated bus, with a hook at every wait and noise on demand.
struct Rig {
  explicit Rig(std::vector<int> nodes) : line(BusOptions{.nodes = std::move(nodes)}, 1'000'000) {
    settings = {0, parameter_byte(3), 3};
    auto plain = line.factory();
    factory = [this, plain](const std::string& device, std::string& error) -> std::unique_ptr<Transport> {
      auto inner = plain(device, error);
      if (!inner) return nullptr;
      return std::make_unique<NoisyTransport>(std::move(inner), line.clock(), noise);
    };
    serial = make_bios_serial(PortOptions{}, line.clock(), factory);
    serial->open(settings.port_index);
    serial->bioscom(0, settings.parameter_byte, settings.port_index);
    io = std::make_unique<Platform>(screen, keyboard, *serial, line.clock(), [this] {
      if (on_wait) on_wait(waits);
      ++waits;
    });
  }

  SimLine line;
  LineSettings settings;
  std::shared_ptr<Noise> noise = std::make_shared<Noise>();
  TransportFactory factory;
  std::unique_ptr<SerialLine> serial;
  Screen screen;
  ScriptedKeys keys{line.clock()};
  Keyboard keyboard{keys};
  int waits = 0;
  std::function<void(int)> on_wait;  // gets the number of the wait
  std::unique_ptr<Platform> io;
};

// The Check active list as verdicts by step: the address shown, or -1 for " ... ".
std::vector<int> check_active_list(const Screen& s) {
  std::string text;
  for (int y = 7; y <= 23; ++y) text += s.text(y);
  std::istringstream in(text);
  std::vector<int> steps;
  for (std::string token; in >> token;) steps.push_back(token == "..." ? -1 : std::stoi(token, nullptr, 16));
  return steps;
}

std::vector<int> answered(const std::vector<int>& steps) {
  std::vector<int> out;
  for (int v : steps)
    if (v >= 0) out.push_back(v);
  return out;
}

void expect_only_good_frames(const SimLine& line) {
  FrameParser parser;
  std::vector<ParseEvent> events;
  for (const auto& b : line.sent()) parser.push(b.value, events);
  parser.flush(events);
  for (const auto& e : events) EXPECT_TRUE(e.ok()) << hex_list(e.bytes);
}

// ---------------------------------------------------------------------------------------------------
// The device vanishing and coming back, on the simulated line.

struct DeviceVanishes : okavin::test::RealTime<DeviceVanishes> {};

// Each step of the sweep waits once (its pause) before its frame: the dead stretch covers the steps
// that judge node 40 and nothing after the reopening misses a node.
TEST_F(DeviceVanishes, CheckActiveListsWhatAnsweredWhileTheLineWasUp) {
  Rig rig({0x03, 0x40, 0x80, 0xc0});
  rig.on_wait = [&](int n) {
    if (n == 0x30) rig.line.set_dead(true);
    if (n == 0x50) rig.line.set_dead(false);
  };
  check_active(*rig.io, rig.settings);
  const auto steps = check_active_list(rig.screen);
  ASSERT_EQ(steps.size(), 255u);
  EXPECT_EQ(answered(steps), (std::vector<int>{0x03, 0x80, 0xc0}));
  // The port found the device again within its reopen interval: the frames to the addresses after
  // that were heard by the bus.
  bool heard_7f = false;
  for (const auto& f : rig.line.sent_frames()) heard_7f |= f.bytes.size() > 1 && f.bytes[1] == 0x7f;
  EXPECT_TRUE(heard_7f);
  expect_only_good_frames(rig.line);
}

bool six_digits(const Screen& s, int x, int y) {
  for (int i = 0; i < 6; ++i)
    if (s.at(x + i, y).ch < '0' || s.at(x + i, y).ch > '9') return false;
  return true;
}

// The grid's value places of the nine nodes from the start address.
struct Place {
  int x, y;
};
Place value_place(int k) { return {24 + 10 * (k % 3), 13 + 2 * (k / 3)}; }

// Keys for Polling data: the start address, then nothing until `passes` passes are over, then Enter.
// The keyboard is looked at between serial calls too; the end of a pass is the look that comes right
// after the result line was drawn (the cursor behind its prompt, something new on the screen). A hook
// sees the screen there.
class PassKeys final : public KeySource {
 public:
  PassKeys(std::string address, int passes, std::function<void(int, const Screen&)> at_pass, const Screen& s)
      : typed_(std::move(address) + "\r"), passes_(passes), at_pass_(std::move(at_pass)), screen_(s) {}
  std::optional<std::uint16_t> next_key(bool wait) override {
    if (wait) {
      if (next_ < typed_.size()) return key_for_char(static_cast<unsigned char>(typed_[next_++]));
      throw ScriptEnded();
    }
    const bool pass_end = screen_.wherex() == 55 && screen_.wherey() == 19 && screen_.generation() != seen_;
    if (!pass_end) return std::nullopt;
    seen_ = screen_.generation();
    at_pass_(++pass_, screen_);
    return pass_ >= passes_ ? std::optional<std::uint16_t>(kEnter) : std::nullopt;
  }

 private:
  std::string typed_;
  std::size_t next_ = 0;
  int passes_, pass_ = 0;
  std::uint64_t seen_ = 0;
  std::function<void(int, const Screen&)> at_pass_;
  const Screen& screen_;
};

// Nodes 1 and 3 of the grid answer the sweep, 2 does not. The line dies after pass 2 and comes back
// after pass 4: the passes in between show no reading, the failed node stays " ERR! ", and once the
// port has found the device again every passed node shows six digits again.
TEST_F(DeviceVanishes, PollingDataReadsAgainOnceTheLineIsBack) {
  Rig rig({0x01, 0x03});
  std::vector<Screen> passes;
  PassKeys keys("1", 9, [&](int pass, const Screen& s) {
    passes.push_back(s);
    if (pass == 2) rig.line.set_dead(true);
    if (pass == 4) rig.line.set_dead(false);
  }, rig.screen);
  Keyboard keyboard(keys);
  Platform io(rig.screen, keyboard, *rig.serial, rig.line.clock());
  polling_data(io, rig.settings);
  ASSERT_EQ(passes.size(), 9u);

  auto reads = [&](const Screen& s, int k) { return six_digits(s, value_place(k).x, value_place(k).y); };
  auto err = [&](const Screen& s, int k) { return s.text(value_place(k).y, value_place(k).x, value_place(k).x + 5) == " ERR! "; };
  for (int pass : {0, 1}) {
    EXPECT_TRUE(reads(passes[pass], 0)) << pass;
    EXPECT_TRUE(reads(passes[pass], 2)) << pass;
  }
  EXPECT_FALSE(reads(passes[3], 0));  // a whole pass with the line down
  EXPECT_FALSE(reads(passes[3], 2));
  for (int pass : {7, 8}) {
    EXPECT_TRUE(reads(passes[pass], 0)) << pass;
    EXPECT_TRUE(reads(passes[pass], 2)) << pass;
  }
  for (const auto& s : passes) EXPECT_TRUE(err(s, 1));
  expect_only_good_frames(rig.line);
}

// ---------------------------------------------------------------------------------------------------
// Noise. Check active never reads the line: bytes that come in change only the status words of the
// frame they fall into, so only the steps that were hit may judge differently from a clean sweep.

struct NoiseCase {
  const char* name;
  std::function<void(Noise&, Micros at)> add;  // noise somewhere in the frame that starts at `at`
};

std::vector<NoiseCase> noise_cases() {
  return {
      {"RandomBytes",
       [](Noise& n, Micros at) {
         std::mt19937 rng(static_cast<unsigned>(at));
         for (int i = 0; i < 8; ++i) n.add(at + 300 * i, {static_cast<int>(rng() & 0xFF)});
       }},
      {"ReplyWithBadCheckByte", [](Noise& n, Micros at) { n.add(at + 1500, {0x02, 0x40, 0x20, 0x00, 0x03, 0x00}); }},
      {"Break", [](Noise& n, Micros at) { n.add(at + 2000, {0x00}, kBreak); }},
      {"OneByteMidFrame", [](Noise& n, Micros at) { n.add(at + 2500, {0x55}); }},
  };
}

class LineNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(LineNoise, CheckActiveOnlyTheStruckStepsMayChange) {
  const std::vector<int> nodes{0x03, 0x40, 0x80, 0xc0};
  Rig clean(nodes);
  check_active(*clean.io, clean.settings);
  const auto want = check_active_list(clean.screen);
  ASSERT_EQ(answered(want), nodes);

  // Steps 4 (node 3 answers), 0x41 (node 40) and 0x42 (nobody at 41) are struck during their frames.
  Rig rig(nodes);
  const std::vector<int> struck{4, 0x41, 0x42};
  rig.on_wait = [&](int n) {
    for (int step : struck)
      if (n == step) GetParam().add(*rig.noise, rig.line.clock().now() + 20'000);  // after the pause
  };
  check_active(*rig.io, rig.settings);
  const auto got = check_active_list(rig.screen);
  ASSERT_EQ(got.size(), 255u);
  for (int step = 1; step <= 255; ++step) {
    if (std::find(struck.begin(), struck.end(), step) != struck.end()) continue;
    EXPECT_EQ(got[step - 1], want[step - 1]) << "step " << step;
  }
  EXPECT_TRUE(rig.noise->due.empty()) << "the noise never reached the port";
  expect_only_good_frames(rig.line);
}

// Polling data reads the line: noise in one pass may garble that pass, and the grid is sane again
// within two passes after it.
TEST_P(LineNoise, PollingDataRecoversAfterTheNoise) {
  Rig rig({0x01, 0x02, 0x03});
  std::vector<Screen> passes;
  PassKeys keys("1", 6, [&](int pass, const Screen& s) {
    passes.push_back(s);
    if (pass == 2) {
      const Micros now = rig.line.clock().now();
      for (Micros t = 60'000; t < 300'000; t += 40'000) GetParam().add(*rig.noise, now + t);
    }
  }, rig.screen);
  Keyboard keyboard(keys);
  Platform io(rig.screen, keyboard, *rig.serial, rig.line.clock());
  polling_data(io, rig.settings);
  ASSERT_EQ(passes.size(), 6u);
  EXPECT_TRUE(rig.noise->due.empty()) << "the noise never reached the port";
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(six_digits(passes[1], value_place(k).x, value_place(k).y)) << k;
    EXPECT_TRUE(six_digits(passes[5], value_place(k).x, value_place(k).y)) << k;
  }
  for (int k = 3; k < 9; ++k)
    EXPECT_EQ(passes[5].text(value_place(k).y, value_place(k).x, value_place(k).x + 5), " ERR! ");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineNoise, ::testing::ValuesIn(noise_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// On real ptys.

struct MasterPty {
  MasterPty() {
    fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0) slave = ::ptsname(fd);
  }
  ~MasterPty() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string slave;
};

struct PtyLine : okavin::test::RealTime<PtyLine> {};

// A pty cannot carry a real break: the kernel doubles an FF coming from the master, so the marks
// FF 00 00 written there arrive as three data bytes and must not be taken for a break.
TEST_F(PtyLine, MarkBytesFromTheFarEndAreDataNotABreak) {
  MasterPty pty;
  ASSERT_FALSE(pty.slave.empty());
  RealClock clock;
  PortOptions options;
  options.com1 = pty.slave;
  options.rx_timeout = 200'000;
  auto serial = make_bios_serial(options, clock, device_factory(clock));
  ASSERT_EQ(serial->open(0), "");
  serial->bioscom(0, 0xE3, 0);
  const std::uint8_t bytes[] = {0x31, 0xFF, 0x00, 0x00, 0x32, 0xFF, 0xFF};
  ASSERT_EQ(::write(pty.fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  for (int want : {0x31, 0xFF, 0x00, 0x00, 0x32, 0xFF, 0xFF}) EXPECT_EQ(serial->bioscom(2, 0, 0), want);
  EXPECT_EQ(serial->bioscom(2, 0, 0), 0x8000);
}

// okavin-nodes killed in the middle of a real-time sweep and started again behind the same link: the
// port reopens the link by itself, and the list shows the nodes that answered while a bus was there.
TEST_F(DeviceVanishes, RealSimulatorKilledAndStartedAgainBehindItsLink) {
  const auto dir = std::filesystem::temp_directory_path() / ("okavin-faults-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "bus").string();
  const std::vector<std::string> args{"--nodes", "8,40,f0", "--link", link, "--quiet"};
  auto nodes = std::make_unique<test::NodesProcess>(args);
  ASSERT_EQ(nodes->first_line().rfind("/dev/pts/", 0), 0u);

  RealClock clock;
  PortOptions options;
  options.com1 = link;
  auto serial = make_bios_serial(options, clock, device_factory(clock));
  ASSERT_EQ(serial->open(0), "");
  const LineSettings settings{0, parameter_byte(3), 3};
  serial->bioscom(0, settings.parameter_byte, settings.port_index);

  Screen screen;
  ScriptedKeys keys(clock);
  Keyboard keyboard(keys);
  int waits = 0;
  std::unique_ptr<test::NodesProcess> second;
  Platform io(screen, keyboard, *serial, clock, [&] {
    if (waits == 0x30) {
      ::kill(nodes->pid, SIGKILL);  // gone at once
      nodes->wait_exit();
      // A killed simulator leaves its link pointing at a pty number that the kernel hands to the next
      // pty made on this machine (tests run in parallel): take it away as a clean exit would, or the
      // console reopens someone else's pty.
      std::filesystem::remove(link);
    }
    if (waits == 0x50) {
      second = std::make_unique<test::NodesProcess>(args);
      second->first_line();
    }
    ++waits;
  });
  check_active(io, settings);

  const auto steps = check_active_list(screen);
  ASSERT_EQ(steps.size(), 255u);
  EXPECT_EQ(answered(steps), (std::vector<int>{0x08, 0xf0}));
  ASSERT_TRUE(second);
  ::kill(second->pid, SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace okavin
