// The real console on a real terminal (tmux) over the demo's simulated bus: start-up to the menu and
// every way out, each leaving the terminal as it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "monitor_bytes.hpp"
#include "support/long_frame_gap.hpp"
#include "tmux_session.hpp"
#include "support/realtime.hpp"

namespace okavin::e2e {
namespace {

const std::string kDemo = std::string(OKAVIN_BIN) + " --demo";

void start_to_menu(const TmuxSession& tmux) {
  ASSERT_TRUE(tmux.shows("Select serial port 1 or 2 :")) << tmux.capture();
  tmux.keys("1 Enter");
  ASSERT_TRUE(tmux.shows("Please select the chioe:")) << tmux.capture();
  tmux.keys("3 Enter");
  ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
  EXPECT_NE(tmux.capture().find("COM 1"), std::string::npos);
}

void expect_terminal_restored(const TmuxSession& tmux) {
  const std::string stty = tmux.stty();
  ASSERT_FALSE(stty.empty());
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_NE(stty.find("icanon"), std::string::npos) << stty;
  EXPECT_NE(stty.find("echo"), std::string::npos) << stty;
}

struct WayOut {
  const char* name;
  const char* keys;  // typed at the menu (empty: a signal instead)
  int signal;
  int status;
};
inline std::ostream& operator<<(std::ostream& os, const WayOut& w) { return os << w.name; }


class WaysOut : public okavin::test::RealTime<WaysOut, ::testing::TestWithParam<WayOut>> {};

TEST_P(WaysOut, StatusAndTheTerminalBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const WayOut w = GetParam();
  TmuxSession tmux(kDemo);
  start_to_menu(tmux);
  if (HasFatalFailure()) return;
  if (w.signal) {
    ASSERT_GT(tmux.pid(), 0);
    ASSERT_EQ(::kill(tmux.pid(), w.signal), 0);
  } else {
    tmux.keys(w.keys);
  }
  EXPECT_EQ(tmux.exit_line(), "EXIT=" + std::to_string(w.status) + "\n") << tmux.capture();
  expect_terminal_restored(tmux);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, WaysOut,
    ::testing::Values(WayOut{"MenuKey0", "0", 0, 0}, WayOut{"TwoStrayKeys", "8 x y", 0, 1},
                      WayOut{"CtrlC", "C-c", 0, 1}, WayOut{"Sigint", "", SIGINT, 1},
                      WayOut{"Sigterm", "", SIGTERM, 143}, WayOut{"Sighup", "", SIGHUP, 129}),
    [](const auto& info) { return std::string(info.param.name); });

struct DemoConsole : okavin::test::RealTime<DemoConsole> {};

// A stray key after a key outside the menu shows the warning in the pane; Enter brings the menu back.
TEST_F(DemoConsole, WarningThenEnterThenExit) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession tmux(kDemo);
  start_to_menu(tmux);
  if (HasFatalFailure()) return;
  tmux.keys("8 x");
  ASSERT_TRUE(tmux.shows("Type enter key only!")) << tmux.capture();
  tmux.keys("Enter");
  EXPECT_TRUE(eventually([&] {
    const std::string s = tmux.capture();
    return s.find("Type enter key only!") == std::string::npos &&
           s.find("Select choice ?") != std::string::npos;
  })) << tmux.capture();
  tmux.keys("0");
  EXPECT_EQ(tmux.exit_line(), "EXIT=0\n");
}

struct StandaloneSimulator : okavin::test::RealTime<StandaloneSimulator> {};

// The standalone simulator on its own pty, named to the console with --com1: the console reaches the
// menu through it, the simulator's bus monitor shows the start-up frame, and "0" ends with status 0.
TEST_F(StandaloneSimulator, ConsoleOnItsLinkReachesTheMenuAndLeaves) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string dir = "/tmp/okavin-e2e-nodes-" + std::to_string(::getpid());
  run_command("rm -rf " + dir + " && mkdir -p " + dir);
  const std::string link = dir + "/bus";
  const std::string monitor = dir + "/monitor.log";
  const pid_t nodes = test::fork_child();
  ASSERT_GE(nodes, 0);
  if (nodes == 0) {
    const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(monitor.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(OKAVIN_NODES_BIN, OKAVIN_NODES_BIN, "--link", link.c_str(), "--frame-gap", test::kLongFrameGapMs,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::stat(link.c_str(), &st) == 0; })) << "no link at " << link;
  if (!HasFailure()) {
    TmuxSession tmux(std::string(OKAVIN_BIN) + " --com1 " + link);
    start_to_menu(tmux);
    if (!HasFatalFailure()) {
      EXPECT_TRUE(eventually([&] { return heard_bytes(read_file(monitor)).find("02 02 20 00 03 23 ") == 0; }))
          << read_file(monitor);
      tmux.keys("0");
      EXPECT_EQ(tmux.exit_line(), "EXIT=0\n");
      expect_terminal_restored(tmux);
    }
  }
  ::kill(nodes, SIGTERM);
  int status = 0;
  ::waitpid(nodes, &status, 0);
  run_command("rm -rf " + dir);
}

// The console on an echoing bus without --echo: its screens stay as they are, and once the terminal
// is back it says on standard error what it found.
TEST_F(StandaloneSimulator, ConsoleOnAnEchoingBusWithoutEchoSaysSoAtTheEnd) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string dir = "/tmp/okavin-e2e-echo-" + std::to_string(::getpid());
  run_command("rm -rf " + dir + " && mkdir -p " + dir);
  const std::string link = dir + "/bus";
  const pid_t nodes = test::fork_child();
  ASSERT_GE(nodes, 0);
  if (nodes == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(OKAVIN_NODES_BIN, OKAVIN_NODES_BIN, "--link", link.c_str(), "--echo", "--frame-gap",
            test::kLongFrameGapMs, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::stat(link.c_str(), &st) == 0; })) << "no link at " << link;
  if (!HasFailure()) {
    TmuxSession tmux(std::string(OKAVIN_BIN) + " --com1 " + link + " 2>" + dir + "/err");
    start_to_menu(tmux);
    if (!HasFatalFailure()) {
      // Set relay to a node that is not there: the console's own bytes stand in the way of its
      // verdict (which one it is depends on where they fall), and the screen shows it as it comes.
      // Three times, to three such nodes: each frame is a chance for the echo to show, which a loaded
      // machine can spoil (a frame that repeats the one before is never one).
      for (const char* node : {"7 e", "7 d", "7 c"}) {
        tmux.keys("7");
        ASSERT_TRUE(tmux.shows("Control number:")) << tmux.capture();
        tmux.keys(std::string(node) + " Enter 1 Enter");
        EXPECT_TRUE(eventually([&] {
          const std::string screen = tmux.capture();
          return screen.find(" Complet   :") != std::string::npos ||
                 screen.find("Not connect:") != std::string::npos;
        })) << tmux.capture();
        EXPECT_EQ(read_file(dir + "/err"), "") << "told before the terminal is back";
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
      }
      tmux.keys("0");
      EXPECT_EQ(tmux.exit_line(), "EXIT=0\n");
      expect_terminal_restored(tmux);
      EXPECT_EQ(read_file(dir + "/err"),
                "okavin: the frames sent come back as they go out: this adapter echoes; use --echo\n");
    }
  }
  ::kill(nodes, SIGTERM);
  int status = 0;
  ::waitpid(nodes, &status, 0);
  run_command("rm -rf " + dir);
}

// At 1200 baud, the slowest rate: Check active lists every demo node (a pass at step n names node
// n - 1, so node 1 shows as 0 and 1), and Set relay, Preset and Setup find a node that is there and
// not one that is not.
TEST_F(DemoConsole, AtTheSlowestRateEveryOperationFindsTheNodesThere) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession tmux(kDemo);
  ASSERT_TRUE(tmux.shows("Select serial port 1 or 2 :")) << tmux.capture();
  tmux.keys("1 Enter");
  ASSERT_TRUE(tmux.shows("Please select the chioe:")) << tmux.capture();
  tmux.keys("0 Enter");
  ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();

  tmux.keys("2");
  ASSERT_TRUE(eventually([&] { return tmux.row(24).find("Type enter key") != std::string::npos; },
                         std::chrono::seconds(60)))
      << tmux.capture();
  std::string list;
  for (int y = 7; y <= 23; ++y) list += tmux.row(y);
  std::vector<std::string> shown;
  std::istringstream words(list);
  for (std::string w; words >> w;)
    if (w != "...") shown.push_back(w);
  EXPECT_EQ(shown, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "1b"}))
      << list;
  tmux.keys("Enter");

  const struct {
    const char* keys;
    const char* result;
  } operations[] = {
      {"7 1 b Enter 1 Enter", " Complet   :"},
      {"7 7 e Enter 1 Enter", "Not connect:"},
      {"3 5 Enter 1 2 3 4 5 6", "Complet    :"},
      {"6 1 b Enter 1 Enter 0 Enter 1 Enter 0 Enter 3 Enter", "Complet    :"},
      {"6 7 e Enter 0 Enter 0 Enter 0 Enter 0 Enter 1 Enter", "Not connect:"},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.keys);
    ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
    tmux.keys(op.keys);
    ASSERT_TRUE(eventually([&] { return tmux.row(19).find("Type enter key") != std::string::npos; }))
        << tmux.capture();
    // The result from column 25, the prompt from column 40.
    EXPECT_NE(tmux.row(19).find(std::string(op.result) + "   Type enter key"), std::string::npos) << tmux.row(19);
    tmux.keys("Enter");
  }
  ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
  tmux.keys("0");
  EXPECT_EQ(tmux.exit_line(), "EXIT=0\n");
}

}  // namespace
}  // namespace okavin::e2e
