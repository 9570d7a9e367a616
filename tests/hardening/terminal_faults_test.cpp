// The real console in tmux under what a terminal can do to it: signals in the middle of its work,
// resizes at every kind of screen, a terminal that is too small, and a second console on the same port.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/tmux_session.hpp"
#include "line_disturbed.hpp"
#include "support/long_frame_gap.hpp"
#include "support/nodes_process.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using e2e::eventually;

// One program in a detached tmux pane of a given size on a private server socket.
struct Pane : e2e::TmuxSession {
  Pane(const std::string& command, int cols, int rows)
      : e2e::TmuxSession(command, cols, rows, "okavin-hardening") {}
};

const std::string kDemo = std::string(OKAVIN_BIN) + " --demo";

void to_menu(const Pane& p, const char* baud = "3") {
  ASSERT_TRUE(p.shows("Select serial port 1 or 2 :")) << p.capture();
  p.keys("1 Enter");
  ASSERT_TRUE(p.shows("Please select the chioe:")) << p.capture();
  p.keys(std::string(baud) + " Enter");
  ASSERT_TRUE(p.shows("Select choice ?")) << p.capture();
}

void expect_terminal_restored(const Pane& p) {
  const std::string stty = p.stty();
  ASSERT_FALSE(stty.empty());
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_NE(stty.find("icanon"), std::string::npos) << stty;
}

// Two moments in the middle of work, for the signal and the Ctrl+C tables: the sweep of Check active at
// 1200 baud begun, and Polling data of node 1 showing its readings.
void into_the_sweep_at_1200(const Pane& p) {
  to_menu(p, "0");
  p.keys("2");
  ASSERT_TRUE(p.shows("CHECK ACTIVE"));
}

void into_polling_data(const Pane& p) {
  to_menu(p);
  p.keys("1");
  ASSERT_TRUE(p.shows("Node address :"));
  p.keys("1 Enter");
  ASSERT_TRUE(p.shows("Complete   :"));
}

// ---------------------------------------------------------------------------------------------------

struct SignalCase {
  const char* name;
  int signal;
  int status;
  void (*reach)(const Pane&);  // brings the console to the moment of the signal
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

std::vector<SignalCase> signal_cases() {
  return {
      {"SigtermWhileTypingThePort", SIGTERM, 143,
       [](const Pane& p) {
         ASSERT_TRUE(p.shows("Select serial port 1 or 2 :"));
         p.keys("1");
       }},
      {"SighupInTheMiddleOfA1200BaudSweep", SIGHUP, 129,
       [](const Pane& p) {
         into_the_sweep_at_1200(p);
         ::usleep(1'000'000);
         ASSERT_EQ(p.capture().find("Type enter key"), std::string::npos) << "the sweep ended too soon";
       }},
      {"SigtermDuringPollingData", SIGTERM, 143, into_polling_data},
      {"SighupAtTheWarning", SIGHUP, 129,
       [](const Pane& p) {
         to_menu(p);
         p.keys("8 x");
         ASSERT_TRUE(p.shows("Type enter key only!"));
       }},
  };
}

class Signals : public okavin::test::RealTime<Signals, ::testing::TestWithParam<SignalCase>> {};

TEST_P(Signals, EndWithTheirStatusAndTheTerminalBack) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto& c = GetParam();
  Pane pane(kDemo, 80, 25);
  c.reach(pane);
  if (HasFatalFailure()) return;
  ASSERT_GT(pane.pid(), 0);
  ASSERT_EQ(::kill(pane.pid(), c.signal), 0);
  EXPECT_EQ(pane.exit_line(), "EXIT=" + std::to_string(c.status) + "\n") << pane.capture();
  expect_terminal_restored(pane);
}

INSTANTIATE_TEST_SUITE_P(Console, Signals, ::testing::ValuesIn(signal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Ctrl+C in the middle of work ends the program at once (between two serial calls), with status 1
// and the terminal back. The bound only catches a program that waits for its work to end: the
// sweep at 1200 baud has some twenty seconds to go, a paste of a hundred keys fifty.

struct CtrlCCase {
  const char* name;
  void (*reach)(const Pane&);
};
void PrintTo(const CtrlCCase& c, std::ostream* os) { *os << c.name; }

class CtrlCInTheMiddle : public okavin::test::RealTime<CtrlCInTheMiddle, ::testing::TestWithParam<CtrlCCase>> {};

TEST_P(CtrlCInTheMiddle, EndsAtOnceWithTheTerminalBack) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(kDemo, 80, 25);
  GetParam().reach(pane);
  if (HasFatalFailure()) return;
  const auto sent = std::chrono::steady_clock::now();
  pane.keys("C-c");
  EXPECT_EQ(pane.exit_line(), "EXIT=1\n") << pane.capture();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  expect_terminal_restored(pane);
}

INSTANTIATE_TEST_SUITE_P(
    Console, CtrlCInTheMiddle,
    ::testing::Values(CtrlCCase{"CheckActiveAt1200Baud",
                                [](const Pane& p) {
                                  into_the_sweep_at_1200(p);
                                  ::usleep(500'000);
                                }},
                      CtrlCCase{"PollingDataBehindAHundredKeys",
                                [](const Pane& p) {
                                  into_polling_data(p);
                                  p.keys("-l " + std::string(100, 'x'));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Resizes. Shrinking below 80x24 replaces the screen by a message; growing back must draw the whole
// screen again, since the terminal itself keeps nothing of what the message covered.

struct ResizeCase {
  const char* name;
  void (*reach)(const Pane&);
  const char* shown;   // a text of that screen
  const char* key;     // a key that screen takes afterwards
  const char* answer;  // what the key brings
};
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

std::vector<ResizeCase> resize_cases() {
  return {
      {"PortPrompt", [](const Pane& p) { ASSERT_TRUE(p.shows("Select serial port 1 or 2 :")); },
       "Select serial port 1 or 2 :", "1 Enter", "Please select the chioe:"},
      {"Menu", [](const Pane& p) { to_menu(p); }, "Select choice ?", "1", "Node address :"},
      {"CheckActiveList",
       [](const Pane& p) {
         to_menu(p);
         p.keys("2");
         ASSERT_TRUE(p.shows("Type enter key"));
       },
       "  1b  ", "Enter", "Select choice ?"},
      {"PollingData",
       [](const Pane& p) {
         to_menu(p);
         p.keys("1");
         ASSERT_TRUE(p.shows("Node address :"));
         p.keys("1 Enter");
         ASSERT_TRUE(p.shows("Complete   :"));
       },
       "ADDR:9", "Enter", "Select choice ?"},
      {"SetupHalfTyped",
       [](const Pane& p) {
         to_menu(p);
         p.keys("6");
         ASSERT_TRUE(p.shows("Setup node address"));
         p.keys("3 Enter 1");
         ASSERT_TRUE(p.shows("Count (0=Up,1=Down)   : 1"));
       },
       "Count (0=Up,1=Down)   : 1", "Enter 0 Enter 0 Enter 0 Enter 5 Enter", "Complet    :"},
  };
}

class Resize : public okavin::test::RealTime<Resize, ::testing::TestWithParam<ResizeCase>> {};

TEST_P(Resize, MessageWhileTooSmallThenTheScreenDrawnAgainAndStillWorking) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto& c = GetParam();
  Pane pane(kDemo, 80, 25);
  c.reach(pane);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pane.shows(c.shown)) << pane.capture();

  pane.resize(100, 30);
  EXPECT_TRUE(pane.shows(c.shown)) << pane.capture();
  pane.resize(60, 20);
  EXPECT_TRUE(pane.shows("needs a terminal of at least 80x24")) << pane.capture();
  EXPECT_TRUE(pane.gone(c.shown)) << pane.capture();
  pane.resize(80, 25);
  EXPECT_TRUE(pane.shows(c.shown)) << pane.capture();
  EXPECT_TRUE(pane.gone("needs a terminal")) << pane.capture();
  // The logo header came back with the rest (the port indicator, once chosen, lives there too).
  EXPECT_NE(pane.capture().find("OKAVIN DIRECT CONTROL MONITOR"), std::string::npos) << pane.capture();

  pane.keys(c.key);
  EXPECT_TRUE(pane.shows(c.answer)) << pane.capture();
  pane.keys("C-c");
  EXPECT_EQ(pane.exit_line(), "EXIT=1\n");
  expect_terminal_restored(pane);
}

INSTANTIATE_TEST_SUITE_P(EveryScreen, Resize, ::testing::ValuesIn(resize_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct SmallTerminal : okavin::test::RealTime<SmallTerminal> {};

// Started on a 70x20 terminal: the message, and the port answer typed meanwhile does nothing; at
// 80x25 the start-up dialog, which takes the answer typed then.
TEST_F(SmallTerminal, MessageFirstThenTheDialogOnceItIsBigEnough) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(kDemo, 70, 20);
  ASSERT_TRUE(pane.shows("needs a terminal of at least 80x24; this one is 70x20")) << pane.capture();
  pane.keys("1 Enter");
  pane.resize(80, 25);
  EXPECT_TRUE(pane.shows("Select serial port 1 or 2 :")) << pane.capture();
  pane.keys("2 Enter");
  EXPECT_TRUE(pane.shows("Please select the chioe:")) << pane.capture();
  EXPECT_NE(pane.capture().find("COM 2"), std::string::npos) << pane.capture();
  pane.keys("3 Enter");
  EXPECT_TRUE(pane.shows("Select choice ?")) << pane.capture();
  pane.keys("0");
  EXPECT_EQ(pane.exit_line(), "EXIT=0\n");
  expect_terminal_restored(pane);
}

// Keys pressed at the menu while only the message shows run no operation (here they would reset
// node 03): once the screen is back, the menu still waits for its key.
TEST_F(SmallTerminal, MenuKeysPressedWhileTooSmallDoNothing) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(kDemo, 80, 25);
  to_menu(pane);
  if (HasFatalFailure()) return;
  pane.resize(60, 20);
  ASSERT_TRUE(pane.shows("needs a terminal of at least 80x24")) << pane.capture();
  pane.keys("5 3 Enter");
  pane.resize(80, 25);
  ASSERT_TRUE(pane.shows("Select choice ?")) << pane.capture();
  pane.keys("7");
  EXPECT_TRUE(pane.shows("Control number:")) << pane.capture();
  pane.keys("C-c");
  EXPECT_EQ(pane.exit_line(), "EXIT=1\n");
}

// ---------------------------------------------------------------------------------------------------

struct SecondConsole : okavin::test::RealTime<SecondConsole> {};

// Two consoles on one port: the second is told on row 18 that the device is in use and may pick
// again, while the first goes on working.
TEST_F(SecondConsole, RefusedWithTheReasonOnRow18WhileTheFirstWorks) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto dir = std::filesystem::temp_directory_path() / ("okavin-second-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "bus").string();
  test::NodesProcess nodes(test::with_long_frame_gap({"--nodes", "5,1b", "--link", link, "--quiet"}));
  ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);

  const std::string console = std::string(OKAVIN_BIN) + " --com1 " + link + " --com2 " + link;
  Pane first(console, 80, 25);
  to_menu(first);
  if (HasFatalFailure()) return;

  Pane second(console, 80, 25);
  ASSERT_TRUE(second.shows("Select serial port 1 or 2 :")) << second.capture();
  second.keys("1 Enter");
  EXPECT_TRUE(eventually([&] { return second.row(18).find("in use by another program") != std::string::npos; }))
      << second.capture();
  EXPECT_NE(second.row(18).find(link), std::string::npos) << second.row(18);
  // Still at the port question, which takes another answer.
  EXPECT_EQ(second.capture().find("chioe"), std::string::npos);
  second.keys("2 Enter");
  EXPECT_TRUE(eventually([&] { return second.row(18).find("in use by another program") != std::string::npos; }));

  first.keys("2");
  EXPECT_TRUE(first.shows("Type enter key")) << first.capture();
  EXPECT_NE(first.capture().find("  1b  "), std::string::npos) << first.capture();
  first.keys("Enter");
  EXPECT_TRUE(first.shows("Select choice ?"));
  first.keys("0");
  EXPECT_EQ(first.exit_line(), "EXIT=0\n");

  second.keys("C-c");
  EXPECT_EQ(second.exit_line(), "EXIT=1\n");
  expect_terminal_restored(second);
  ::kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------------
// The trace file. While the Enter prompt waits, the probe frame's line is already in the file; a signal
// then loses nothing and writes nothing twice.

struct TraceSignalCase {
  const char* name;
  int signal;
  int status;
};
void PrintTo(const TraceSignalCase& c, std::ostream* os) { *os << c.name; }

class TraceAtThePrompt : public okavin::test::RealTime<TraceAtThePrompt, ::testing::TestWithParam<TraceSignalCase>> {};

TEST_P(TraceAtThePrompt, HoldsTheProbeLineBeforeTheSignalAndAfterIt) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto& c = GetParam();
  const std::string trace = (std::filesystem::temp_directory_path() /
                             ("okavin-trace-prompt-" + std::to_string(::getpid()) + c.name)).string();
  std::filesystem::remove(trace);
  Pane pane(kDemo + " --trace " + trace, 80, 25);
  to_menu(pane);
  if (HasFatalFailure()) return;
  pane.keys("7");
  ASSERT_TRUE(pane.shows("SET RELAY ACTIVE")) << pane.capture();
  pane.keys("a Enter 1 Enter");
  ASSERT_TRUE(pane.shows("Type enter key")) << pane.capture();
  const std::string probe = " > 02 0a 21 00 03 2a  |";
  auto count = [&] {
    const std::string text = e2e::read_file(trace);
    std::size_t n = 0;
    for (auto at = text.find(probe); at != std::string::npos; at = text.find(probe, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count() == 1; }, std::chrono::seconds(5))) << e2e::read_file(trace);
  ASSERT_EQ(::kill(pane.pid(), c.signal), 0);
  EXPECT_EQ(pane.exit_line(), "EXIT=" + std::to_string(c.status) + "\n");
  EXPECT_EQ(count(), 1u) << e2e::read_file(trace);
  expect_terminal_restored(pane);
  std::filesystem::remove(trace);
}

INSTANTIATE_TEST_SUITE_P(Console, TraceAtThePrompt,
                         ::testing::Values(TraceSignalCase{"Sigterm", SIGTERM, 143},
                                           TraceSignalCase{"Sighup", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TraceWriteErrors : okavin::test::RealTime<TraceWriteErrors> {};

// A trace file that takes no writes: the program runs as usual and says at the end, on the restored
// terminal, how many lines were lost.
TEST_F(TraceWriteErrors, ToldAfterTheTerminalIsBack) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string err = (std::filesystem::temp_directory_path() /
                           ("okavin-trace-full-" + std::to_string(::getpid()))).string();
  Pane pane(kDemo + " --trace /dev/full 2>" + err, 80, 25);
  to_menu(pane);
  if (HasFatalFailure()) return;
  pane.keys("0");
  EXPECT_EQ(pane.exit_line(), "EXIT=0\n");
  // The run's header at the start, then the port's opening, the initialise line and the start-up
  // frame's at the menu's wait.
  EXPECT_EQ(e2e::read_file(err),
            "okavin: the trace file /dev/full could not be written (No space left on device): 4 lines lost\n");
  expect_terminal_restored(pane);
  std::filesystem::remove(err);
}

struct TraceFileName : okavin::test::RealTime<TraceFileName> {};

// A trace name that is a symbolic link, or a FIFO nobody reads, is refused before the screen is taken
// over, at once and naming it; the link's target is left untouched.
TEST_F(TraceFileName, LinkAndReaderlessFifoRefusedAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("okavin-trace-names-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "root-only";
  std::ofstream(target) << "keep\n";
  std::filesystem::create_symlink(target, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* says;
  } cases[] = {{"link", "it is a symbolic link"}, {"fifo", "a FIFO with no reader"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    const std::string out =
        e2e::run_command("timeout 10 " + kDemo + " --trace " + path + " </dev/null 2>&1; echo status=$?");
    EXPECT_NE(out.find("okavin: cannot write the trace file " + path + ": " + c.says), std::string::npos) << out;
    EXPECT_NE(out.find("status=2"), std::string::npos) << out;
  }
  EXPECT_EQ(e2e::read_file(target.string()), "keep\n");
  std::filesystem::remove_all(dir);
}

struct Rs485Refused : okavin::test::RealTime<Rs485Refused> {};

// A port whose driver has no RS-485 mode (a pty) is an open failure like any other: the reason on
// row 18 names the device and RS-485, the question is asked again, and the port is left free.
TEST_F(Rs485Refused, ReasonOnRow18AndThePortLeftFree) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto dir = std::filesystem::temp_directory_path() / ("okavin-rs485-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "bus").string();
  test::NodesProcess nodes(test::with_long_frame_gap({"--nodes", "5", "--link", link, "--quiet"}));
  ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);

  {
    Pane refused(std::string(OKAVIN_BIN) + " --com1 " + link + " --rs485=rts-on-send=low", 80, 25);
    ASSERT_TRUE(refused.shows("Select serial port 1 or 2 :")) << refused.capture();
    refused.keys("1 Enter");
    EXPECT_TRUE(eventually([&] { return refused.row(18).find("RS-485") != std::string::npos; }))
        << refused.capture();
    EXPECT_NE(refused.row(18).find(link + ": the driver refuses RS-485 mode ("), std::string::npos)
        << refused.row(18);
    EXPECT_EQ(refused.capture().find("chioe"), std::string::npos) << "still at the port question";
    // Without --rs485 another console takes the same port at once.
    Pane plain(std::string(OKAVIN_BIN) + " --com1 " + link, 80, 25);
    to_menu(plain);
    plain.keys("0");
    EXPECT_EQ(plain.exit_line(), "EXIT=0\n");
    refused.keys("C-c");
    EXPECT_EQ(refused.exit_line(), "EXIT=1\n");
    expect_terminal_restored(refused);
  }
  ::kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------------
// RS-485 mode on a pty that has it, through a stand-in driver preloaded into the console: the settings
// as the list asks, the port working in that mode, and the previous settings back on every way out.

// How the port stands before the console opens it: the board's bus termination on, RS-485 mode off.
serial_rs485 board_settings(unsigned delay_before) {
  serial_rs485 s{};
  s.flags = SER_RS485_TERMINATE_BUS;
  s.delay_rts_before_send = delay_before;
  return s;
}

struct FakeRs485 {
  explicit FakeRs485(const serial_rs485& previous) {
    std::filesystem::create_directories(dir);
    put(previous);
  }
  ~FakeRs485() { std::filesystem::remove_all(dir); }
  void put(const serial_rs485& s) const {
    std::ofstream(state, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(&s), sizeof s);
  }
  // Every setting made, oldest first; the last one is where the port stands.
  std::vector<serial_rs485> made() const {
    std::ifstream in(state + ".log", std::ios::binary);
    std::vector<serial_rs485> out;
    for (serial_rs485 s{}; in.read(reinterpret_cast<char*>(&s), sizeof s);) out.push_back(s);
    return out;
  }
  std::string console(const std::string& options, bool no_delays = false) const {
    return "env FAKE_RS485_STATE=" + state + (no_delays ? " FAKE_RS485_NO_DELAYS=1" : "") +
           " LD_PRELOAD=" + FAKE_RS485_DRIVER + " ASAN_OPTIONS=verify_asan_link_order=0 " +
           OKAVIN_BIN + " " + options;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("okavin-fake-rs485-" + std::to_string(::getpid()));
  const std::string state = (dir / "state").string();
};

bool same(const serial_rs485& a, const serial_rs485& b) {
  return a.flags == b.flags && a.delay_rts_before_send == b.delay_rts_before_send &&
         a.delay_rts_after_send == b.delay_rts_after_send;
}

struct WayOut {
  const char* name;
  void (*take)(const Pane&);
  int status;
};
void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class Rs485Mode : public okavin::test::RealTime<Rs485Mode, ::testing::TestWithParam<WayOut>> {};

TEST_P(Rs485Mode, SetAsAskedWorksAndPutBackOnTheWayOut) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const serial_rs485 previous = board_settings(7);
  FakeRs485 driver(previous);
  const std::string link = (driver.dir / "bus").string();
  test::NodesProcess nodes(test::with_long_frame_gap({"--nodes", "5", "--link", link, "--quiet"}));
  ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);
  const std::string trace = (driver.dir / "trace").string();
  {
    Pane pane(driver.console("--com1 " + link + " --rs485=rts-on-send=low,delay-after=3 --trace " + trace), 80,
              25);
    to_menu(pane);
    if (HasFatalFailure()) return;
    auto made = driver.made();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].flags, unsigned(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_TERMINATE_BUS));
    EXPECT_EQ(made[0].delay_rts_before_send, 0u);
    EXPECT_EQ(made[0].delay_rts_after_send, 3u);
    // Set relay on node 5. A run whose trace marks the probe disturbed (a loaded machine held the
    // simulated node up past the answer test) is made again, up to twice more, from the menu.
    for (int attempt = 1;; ++attempt) {
      const std::size_t traced = e2e::read_file(trace).size();
      pane.keys("7");
      ASSERT_TRUE(pane.shows("Control number:")) << pane.capture();
      pane.keys("5 Enter 1 Enter");
      ASSERT_TRUE(pane.shows("Type enter key")) << pane.capture();
      if (attempt < 3 && test::trace_says_disturbed(e2e::read_file(trace).substr(traced))) {
        std::printf("set relay: the line was disturbed; once more\n");
        pane.keys("Enter");
        ASSERT_TRUE(pane.shows("Select choice ?")) << pane.capture();
        continue;
      }
      EXPECT_NE(pane.row(19).find(" Complet   :"), std::string::npos) << pane.row(19);
      break;
    }
    GetParam().take(pane);
    EXPECT_EQ(pane.exit_line(), "EXIT=" + std::to_string(GetParam().status) + "\n");
    expect_terminal_restored(pane);
  }
  const auto made = driver.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(same(made[1], previous)) << "flags " << made[1].flags;
  ::kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, Rs485Mode,
    ::testing::Values(WayOut{"MenuKey0",
                             [](const Pane& p) {
                               p.keys("Enter");
                               EXPECT_TRUE(p.shows("Select choice ?"));
                               p.keys("0");
                             },
                             0},
                      WayOut{"Sigterm", [](const Pane& p) { ::kill(p.pid(), SIGTERM); }, 143},
                      WayOut{"Sighup", [](const Pane& p) { ::kill(p.pid(), SIGHUP); }, 129},
                      WayOut{"CtrlC", [](const Pane& p) { p.keys("C-c"); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that takes the mode but drops a setting is refused like one without the mode, naming what
// it gives, and its previous settings go back at once.
TEST(Rs485Mode, DriverThatChangesASettingIsAnOpenFailure) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const serial_rs485 previous = board_settings(0);  // a driver without delays has none to keep
  FakeRs485 driver(previous);
  const std::string link = (driver.dir / "bus").string();
  test::NodesProcess nodes(test::with_long_frame_gap({"--nodes", "5", "--link", link, "--quiet"}));
  ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);
  {
    Pane pane(driver.console("--com1 " + link + " --rs485=delay-after=3", true), 80, 25);
    ASSERT_TRUE(pane.shows("Select serial port 1 or 2 :")) << pane.capture();
    pane.keys("1 Enter");
    // The reason runs on from row 18 to 19.
    const std::string says = link +
                             ": the driver changed the RS-485 settings (asked rts-on-send=high,delay-after=3, "
                             "it gives rts-on-send=high)";
    auto shown = [&] {
      std::string rows;
      for (int y : {18, 19}) {
        std::string row = pane.row(y);
        row.erase(0, row.find_first_not_of(' '));
        row.erase(row.find_last_not_of(' ') + 1);
        rows += (rows.empty() ? "" : " ") + row;
      }
      return rows;
    };
    EXPECT_TRUE(eventually([&] { return shown() == says; })) << shown();
    EXPECT_EQ(pane.capture().find("chioe"), std::string::npos) << "still at the port question";
    pane.keys("C-c");
    EXPECT_EQ(pane.exit_line(), "EXIT=1\n");
  }
  const auto made = driver.made();
  ASSERT_GE(made.size(), 2u);
  EXPECT_TRUE(same(made.back(), previous)) << "flags " << made.back().flags;
  ::kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
}

// ---------------------------------------------------------------------------------------------------
// The modem lines and the driver's low-latency flag, through the stand-in driver on a pty (a pty has
// neither of its own): the console raises DTR and RTS and asks for low latency while it runs, and puts
// back what it found on every way out. A pty cannot show what a real adapter does with them (an FTDI
// chip's latency timer, a modem that hangs up on DTR): only that the driver is given the old levels.

struct FakeLines {
  int modem;
  int serial_flags;
};

struct FakeModemLines {
  explicit FakeModemLines(const FakeLines& before) {
    std::filesystem::create_directories(dir);
    std::ofstream(state, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(&before), sizeof before);
  }
  ~FakeModemLines() { std::filesystem::remove_all(dir); }
  FakeLines now() const {
    FakeLines l{};
    std::ifstream(state, std::ios::binary).read(reinterpret_cast<char*>(&l), sizeof l);
    return l;
  }
  std::string console(const std::string& options) const {
    return "env FAKE_LINES_STATE=" + state + " LD_PRELOAD=" + FAKE_RS485_DRIVER +
           " ASAN_OPTIONS=verify_asan_link_order=0 " + OKAVIN_BIN + " " + options;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("okavin-fake-lines-" + std::to_string(::getpid()));
  const std::string state = (dir / "state").string();
};

class ModemLines : public okavin::test::RealTime<ModemLines, ::testing::TestWithParam<WayOut>> {};

TEST_P(ModemLines, RaisedWhileTheConsoleRunsAndPutBackOnTheWayOut) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // RTS up and DTR down, another flag of the driver's set, low latency off.
  const FakeLines before{TIOCM_RTS | TIOCM_CTS, ASYNC_SKIP_TEST};
  FakeModemLines driver(before);
  const std::string link = (driver.dir / "bus").string();
  test::NodesProcess nodes({"--nodes", "5", "--link", link, "--quiet"});
  ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);
  {
    Pane pane(driver.console("--com1 " + link), 80, 25);
    to_menu(pane);
    if (HasFatalFailure()) return;
    const FakeLines running = driver.now();
    EXPECT_EQ(running.modem, TIOCM_RTS | TIOCM_CTS | TIOCM_DTR);
    EXPECT_EQ(running.serial_flags, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
    GetParam().take(pane);
    EXPECT_EQ(pane.exit_line(), "EXIT=" + std::to_string(GetParam().status) + "\n");
  }
  const FakeLines after = driver.now();
  EXPECT_EQ(after.modem, before.modem);
  EXPECT_EQ(after.serial_flags, before.serial_flags);
  ::kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, ModemLines,
    ::testing::Values(WayOut{"MenuKey0",
                             [](const Pane& p) {
                               EXPECT_TRUE(p.shows("Select choice ?"));
                               p.keys("0");
                             },
                             0},
                      WayOut{"Sigterm", [](const Pane& p) { ::kill(p.pid(), SIGTERM); }, 143},
                      WayOut{"CtrlC", [](const Pane& p) { p.keys("C-c"); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace okavin
