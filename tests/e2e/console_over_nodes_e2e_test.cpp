// The real console in tmux against okavin-nodes over a pty, as the README tells an operator to run them.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/tmux_session.hpp"
#include "line_disturbed.hpp"
#include "support/long_frame_gap.hpp"
#include "support/nodes_process.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

struct ConsoleOverNodes : okavin::test::RealTime<ConsoleOverNodes> {};

// Through the start-up dialog to the menu: port 1, then the baud choice given.
void to_the_menu(const e2e::TmuxSession& tmux, const std::string& baud_choice) {
  ASSERT_TRUE(tmux.shows("Select serial port 1 or 2 :")) << tmux.capture();
  tmux.keys("1 Enter");
  ASSERT_TRUE(tmux.shows("Please select the chioe:")) << tmux.capture();
  tmux.keys(baud_choice + " Enter");
  ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
}

// From an operation's Enter prompt back to the menu, and out with 0.
void back_and_out(const e2e::TmuxSession& tmux) {
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
  tmux.keys("0");
  EXPECT_EQ(tmux.exit_line(), "EXIT=0\n") << tmux.capture();
}

TEST_F(ConsoleOverNodes, StartUpCheckActiveAndOut) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const auto link = std::filesystem::temp_directory_path() / ("okavin-bus-e2e-" + std::to_string(getpid()));
  test::NodesProcess nodes(test::with_long_frame_gap({"--nodes", "3,1b", "--link", link.string()}));
  ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);
  const auto trace = link.string() + ".trace";
  std::filesystem::remove(trace);

  {
    e2e::TmuxSession tmux(std::string(OKAVIN_BIN) + " --com1 " + link.string() + " --trace " + trace,
                          "okavin-nodes-e2e");
    ASSERT_NO_FATAL_FAILURE(to_the_menu(tmux, "3"));
    // A pass at step n prints n - 1: node 03 shows as "3" (judged at step 4), node 1b as "1b". A
    // sweep whose trace marks a probe disturbed (a loaded machine held the nodes up past the answer
    // test) is made again, up to twice more.
    for (int attempt = 1;; ++attempt) {
      const std::size_t traced = e2e::read_file(trace).size();
      tmux.keys("2");
      ASSERT_TRUE(tmux.shows("Type enter key")) << tmux.capture();
      const std::string list = tmux.capture();
      if (attempt < 3 && test::trace_says_disturbed(e2e::read_file(trace).substr(traced))) {
        std::printf("the line was disturbed during the sweep; once more\n");
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
        continue;
      }
      EXPECT_NE(list.find("  3  "), std::string::npos) << list;
      EXPECT_NE(list.find("  1b  "), std::string::npos) << list;
      EXPECT_EQ(list.find("  4  "), std::string::npos) << list;
      break;
    }
    back_and_out(tmux);
  }

  kill(nodes.pid, SIGTERM);
  EXPECT_EQ(nodes.wait_exit(), 0);
  // The monitor saw the start-up frame (nobody at 02) and the sweep's answers.
  EXPECT_NE(nodes.stderr_text.find("02 02 20 00 03 23  (no answer: no node at 02)"), std::string::npos)
      << nodes.stderr_text.substr(0, 2000);
  EXPECT_NE(nodes.stderr_text.find("02 1b 20 00 03 3a  -> 02 1b 20 00 03 3a"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  std::filesystem::remove(trace);
}

// Set relay 0a on and then, typed ahead, Set relay 0b on (0b is not there) at 1200 baud, through
// nodes that hand each reply over whole, with --echo on a bus that echoes and without either: the
// poll reply to 0a's probe can come in while 0b's frames go out. Then 0b's result line says
// "Not connect:", or the trace says that the verdict on 0b does not stand: never " Complet   :"
// without a word.
TEST_F(ConsoleOverNodes, ATypedAheadRelayToANodeNotThereIsNeverSilentlyComplete) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echoing bus, --echo" : "no echo");
    const auto link = std::filesystem::temp_directory_path() /
                      ("okavin-typed-ahead-e2e-" + std::to_string(getpid()) + (echo ? "-echo" : ""));
    std::vector<std::string> args = {"--nodes", "a", "--burst", "--link", link.string()};
    if (echo) args.push_back("--echo");
    test::NodesProcess nodes(test::with_long_frame_gap(args));
    ASSERT_EQ(nodes.first_line().rfind("/dev/pts/", 0), 0u);
    const auto trace = link.string() + ".trace";
    std::filesystem::remove(trace);
    std::string screen;
    {
      e2e::TmuxSession tmux(std::string(OKAVIN_BIN) + " --com1 " + link.string() + (echo ? " --echo" : "") +
                                " --trace " + trace,
                            "okavin-typed-ahead-e2e");
      ASSERT_NO_FATAL_FAILURE(to_the_menu(tmux, "0"));
      // A first Set relay 0a, from which the port learns that the device hands replies over whole.
      tmux.keys("7 a Enter 1 Enter");
      ASSERT_TRUE(tmux.shows("Type enter key")) << tmux.capture();
      tmux.keys("Enter");
      ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
      // The second, and the one to 0b typed with it, which waits in the keyboard buffer meanwhile.
      tmux.keys("7 a Enter 1 Enter Enter 7 b Enter 1 Enter");
      ASSERT_TRUE(e2e::eventually([&] {
        screen = tmux.capture();
        return screen.find("Control number: b") != std::string::npos && screen.find("Type enter key") != std::string::npos;
      })) << screen;
      back_and_out(tmux);
    }
    kill(nodes.pid, SIGTERM);
    EXPECT_EQ(nodes.wait_exit(), 0);
    const std::string traced = e2e::read_file(trace);
    std::filesystem::remove(trace);
    const bool not_connect = screen.find("Not connect:") != std::string::npos;
    const bool told = traced.find("? port 1: verdict on 0b (pass) does not stand") != std::string::npos;
    EXPECT_TRUE(not_connect || told) << screen << traced;
    // Node 0b never answered: the bus heard both its frames and answered neither.
    EXPECT_NE(nodes.stderr_text.find("02 0b 25 00 03 2f  (no answer: no node at 0b)"), std::string::npos)
        << nodes.stderr_text;
  }
}

}  // namespace
}  // namespace okavin
