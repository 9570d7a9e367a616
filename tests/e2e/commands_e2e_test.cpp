// The commands as cron, systemd or ssh without -t run them: no terminal at all (a session of their
// own, standard input /dev/null, output on pipes) over the demo bus and okavin-nodes; stopped by a
// signal between frames with the device put back; and scan's progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "monitor_bytes.hpp"
#include "nodes/long_frame_gap.hpp"
#include "nodes/nodes_process.hpp"
#include "tmux_session.hpp"

namespace okavin::e2e {
namespace {

using okavin::test::NodesProcess;
using Steady = std::chrono::steady_clock;

// okavin with no terminal: its own session (no controlling tty), stdin /dev/null, stdout and stderr
// collected from pipes.
struct Detached {
  explicit Detached(const std::vector<std::string>& args) {
    int o[2], e[2];
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      for (int fd : {o[0], o[1], e[0], e[1], null}) ::close(fd);
      std::vector<char*> argv{const_cast<char*>(OKAVIN_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(OKAVIN_BIN, argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out_fd = o[0];
    err_fd = e[0];
  }
  ~Detached() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out_fd);
    ::close(err_fd);
  }
  // Collects the output until the program ends; its exit status, or -1 after `limit`.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
      ::poll(p, 2, 20);
      drain(out_fd, out);
      drain(err_fd, err);
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        drain(out_fd, out);
        drain(err_fd, err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  static void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  std::string out, err;
};

TEST(CommandsWithoutATerminal, ResultsAndStatusesOnTheDemoBus) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a regular expression for the whole of standard output
    std::string err;  // the same for standard error
  } cases[] = {
      {{"relay", "1b", "on", "--demo"}, 0, "relay 1b: answered\n", ""},
      {{"relay", "7e", "off", "--demo", "--json"}, 3,
       R"(\{"command":"relay","address":126,"relay":"off","answered":false,"judged":true\}\n)", ""},
      {{"setup", "3", "0", "1", "0", "1", "9", "--demo", "--baud", "4800", "--port", "2"}, 0,
       "setup 03: answered\n", ""},
      {{"poll", "a", "--csv", "-", "--demo", "--passes", "2"}, 0,
       "time,0a,0b,0c,0d,0e,0f,10,11,12\n"
       R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,[0-9a-f]{6},[0-9a-f]{6},[0-9a-f]{6}(,ERR){6}\n){2})",
       ""},
      {{"preset", "1", "12345", "--demo"}, 2, "",
       "okavin: VALUE must be exactly six printable characters: 12345\nusage: (.|\n)*"},
      {{"reset", "1", "--com1", "/nonexistent/tty"}, 1, "",
       "okavin: /nonexistent/tty: no such device\n"},
      {{"poll", "1", "--demo", "--csv", "/nonexistent/dir/r.csv"}, 2, "",
       "okavin: cannot write the CSV file /nonexistent/dir/r.csv: No such file or directory\n"},
      // A row that cannot be written is no success, whatever the nodes answered.
      {{"poll", "1", "--demo", "--csv", "/dev/full"}, 1, "pass 1: 01=[0-9a-f]{6} .*\n",
       "okavin: cannot write the CSV file /dev/full: No space left on device\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Detached run(c.args);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
  }
}

// A scan that a loaded machine held up in the middle of a probe says so, with status 4: that run
// tells nothing about the bus, and it is made again, up to twice more.
constexpr int kNotJudged = 4;
constexpr int kScanAttempts = 3;

// A whole scan with no terminal: the list and no progress line, since standard error is a pipe.
TEST(CommandsWithoutATerminal, ScanListsTheDemoNodes) {
  for (int attempt = 1;; ++attempt) {
    Detached run({"scan", "--demo"});
    const int status = run.wait();
    if (status == kNotJudged && attempt < kScanAttempts) {
      std::printf("%s: once more\n", run.err.c_str());
      continue;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run.out,
              "present: 01 02 03 04 05 06 07 08 09 0a 0b 0c 1b\n"
              "not judged: ff (no frame follows the one to ff)\n");
    EXPECT_EQ(run.err, "");
    break;
  }
}

std::string stty_of(const std::string& device) {
  return run_command("stty -g -F " + device + " 2>&1");
}

// SIGINT and SIGTERM in the middle of a scan: the status of the signal, soon, with every frame the
// bus heard whole, and the tty's settings as they were before the command took it.
TEST(CommandsWithoutATerminal, SignalStopsBetweenFramesAndPutsTheDeviceBack) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string link = "/tmp/okavin-cmd-e2e-" + std::to_string(::getpid());
    NodesProcess nodes(test::with_long_frame_gap({"--link", link, "--nodes", "1-3"}));
    ASSERT_FALSE(nodes.first_line().empty());
    const std::string before = stty_of(link);
    Detached run({"scan", "--com1", link});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(::kill(run.pid, sig), 0);
    EXPECT_EQ(run.wait(), 128 + sig);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(stty_of(link), before);

    ::kill(nodes.pid, SIGTERM);
    EXPECT_EQ(nodes.wait_exit(), 0);
    // The monitor: the start-up frame, then check-active frames, and the last one whole.
    const std::string bytes = heard_bytes(nodes.stderr_text);
    const std::regex frames_only(R"((02 [0-9a-f]{2} 20 00 03 [0-9a-f]{2} )+)");
    EXPECT_TRUE(std::regex_match(bytes, frames_only)) << bytes;
    const std::size_t frames = bytes.size() / 18;
    // Stopped soon, not at the end of the sweep.
    EXPECT_GT(frames, 20u);
    EXPECT_LT(frames, 250u);
  }
}

// okavin-nodes on a pty with and without the echo of an adapter that hears its own sending: the
// option that does not fit the line stops the command with status 1 and says what to do; the one
// that fits gives the verdict.
TEST(CommandsWithoutATerminal, AnEchoOtherwiseThanToldIsToldAndTheRightOptionWorks) {
  const struct {
    bool bus_echoes;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {true, {"scan"}, 1, "",
       "okavin: scan: the frames sent come back as they go out: this adapter echoes; use --echo\n"},
      {true, {"relay", "1b", "on", "--echo"}, 0, "relay 1b: answered\n", ""},
      {false, {"relay", "1b", "on", "--echo"}, 1, "",
       "okavin: relay: the echo of the frames sent did not come back: does this adapter echo? leave out "
       "--echo\n"},
  };
  for (const auto& c : cases) {
    std::string shown = c.bus_echoes ? "okavin-nodes --echo: " : "okavin-nodes: ";
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const std::string link = "/tmp/okavin-cmd-echo-" + std::to_string(::getpid());
    auto nodes_args = test::with_long_frame_gap({"--link", link, "--nodes", "2,1b", "--quiet"});
    if (c.bus_echoes) nodes_args.push_back("--echo");
    NodesProcess nodes(nodes_args);
    ASSERT_FALSE(nodes.first_line().empty());
    auto args = c.args;
    args.insert(args.end(), {"--com1", link});
    Detached run(args);
    EXPECT_EQ(run.wait(), c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    ::kill(nodes.pid, SIGTERM);
    EXPECT_EQ(nodes.wait_exit(), 0);
  }
}

// On a terminal, scan tells on standard error where it is, and takes the line away at the end.
TEST(CommandsOnATerminal, ScanShowsItsProgressOnStandardError) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (int attempt = 1;; ++attempt) {
    TmuxSession tmux(std::string(OKAVIN_BIN) + " scan --demo");
    ASSERT_TRUE(tmux.shows(" of 255, ")) << tmux.capture();
    const std::regex progress(R"(okavin scan: address (\d+) of 255, (\d+\.\d) s elapsed, (\d+\.\d) s remaining)");
    std::smatch m;
    const std::string row = tmux.row(1);
    ASSERT_TRUE(std::regex_search(row, m, progress)) << row;
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), 255);
    const std::string exit = tmux.exit_line();
    if (exit == "EXIT=" + std::to_string(kNotJudged) + "\n" && attempt < kScanAttempts) {
      std::printf("not judged on this machine just now: once more\n");
      continue;
    }
    EXPECT_EQ(exit, "EXIT=0\n") << tmux.capture();
    const std::string screen = tmux.capture();
    EXPECT_NE(screen.find("present: 01 02 03 04 05 06 07 08 09 0a 0b 0c 1b"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("remaining"), std::string::npos) << screen;
    break;
  }
}

}  // namespace
}  // namespace okavin::e2e
