// The real console in tmux against okavin-nodes over a pty, as the README tells an operator to run them.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e/tmux_session.hpp"
#include "line_disturbed.hpp"
#include "support/long_frame_gap.hpp"
#include "support/nodes_process.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

struct ConsoleOverNodes : okavin::test::RealTime<ConsoleOverNodes> {};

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
    ASSERT_TRUE(tmux.shows("Select serial port 1 or 2 :")) << tmux.capture();
    tmux.keys("1 Enter");
    ASSERT_TRUE(tmux.shows("Please select the chioe:")) << tmux.capture();
    tmux.keys("3 Enter");
    ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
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
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.shows("Select choice ?")) << tmux.capture();
    tmux.keys("0");
    EXPECT_EQ(tmux.exit_line(), "EXIT=0\n") << tmux.capture();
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

}  // namespace
}  // namespace okavin
