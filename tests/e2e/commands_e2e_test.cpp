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
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detached.hpp"
#include "monitor_bytes.hpp"
#include "support/long_frame_gap.hpp"
#include "support/nodes_process.hpp"
#include "tmux_session.hpp"
#include "support/realtime.hpp"

namespace okavin::e2e {
namespace {

using okavin::test::NodesProcess;
using Steady = std::chrono::steady_clock;

struct CommandsWithoutATerminal : okavin::test::RealTime<CommandsWithoutATerminal> {};

TEST_F(CommandsWithoutATerminal, ResultsAndStatusesOnTheDemoBus) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a regular expression for the whole of standard output
    std::string err;  // the same for standard error
  } cases[] = {
      {{"relay", "1b", "on", "--demo"}, 0, "relay 1b: answered\n", ""},
      {{"relay", "7e", "off", "--demo", "--json"}, 3,
       R"(\{"command":"relay","address":126,"relay":"off","answered":false,"judged":true,"looks":1\}\n)", ""},
      // Node 02 acknowledges the start-up frame just before Setup's frame would go: that is no
      // answer from node 7e.
      {{"setup", "7e", "0", "0", "0", "0", "1", "--demo", "--json"}, 3,
       R"(\{"command":"setup","address":126,"answered":false,"judged":true,"looks":1\}\n)", ""},
      // A scan at the slowest rate lists every demo node, each confirmed by a second look.
      {{"scan", "--demo", "--baud", "1200"}, 0,
       "present: 01 02 03 04 05 06 07 08 09 0a 0b 0c 1b\nnot judged: ff \\(no frame follows the one to ff\\)\n", ""},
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
      {{"poll", "1", "--demo", "--csv", "/dev/full"}, 1, "",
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
// A CSV file that holds other addresses' readings is refused before anything is sent, and kept as it was.
TEST_F(CommandsWithoutATerminal, CsvFileOfOtherAddressesRefusedBeforeAnythingIsSent) {
  const std::string path = "/tmp/okavin-csv-other-" + std::to_string(::getpid()) + ".csv";
  const std::string held = "time,05,06,07,08,09,0a,0b,0c,0d\n2026-03-05T14:07:09.042+01:00,000123,ERR,ERR,ERR,ERR,ERR,ERR,ERR,ERR\n";
  { std::ofstream(path) << held; }
  const std::string trace = path + ".trace";
  Detached run({"poll", "6", "--demo", "--csv", path, "--trace", trace});
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(run.err, "okavin: the CSV file " + path +
                         " holds the readings of 05 to 0d, not those of 06 to 0e: give poll another file\n");
  EXPECT_EQ(read_file(path), held);
  EXPECT_EQ(read_file(trace).find(" > 02 "), std::string::npos) << "a frame went out: " << read_file(trace);
  std::remove(path.c_str());
  std::remove(trace.c_str());
}

TEST_F(CommandsWithoutATerminal, ScanListsTheDemoNodes) {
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

// The frames okavin-nodes heard, each of them whole; none when a frame was cut.
std::size_t whole_frames(const std::string& monitor) {
  const std::string bytes = heard_bytes(monitor);
  static const std::regex frames_only(R"((02 [0-9a-f]{2} [0-9a-f]{2} [0-9a-f]{2} 03 [0-9a-f]{2} )+)");
  EXPECT_TRUE(std::regex_match(bytes, frames_only)) << bytes;
  return bytes.size() / 18;
}

// SIGINT and SIGTERM in the middle of a scan or a poll: what was found so far, marked as cut short,
// then the status of the signal, soon, with every frame the bus heard whole, and the tty's settings
// as they were before the command took it.
TEST_F(CommandsWithoutATerminal, SignalCutsShortBetweenFramesTellingWhatWasFound) {
  const struct {
    std::vector<std::string> args;
    int sig;
    int after_ms;
    std::string out;  // a regular expression for standard output; its group: how far the command came
  } cases[] = {
      {{"scan"}, SIGINT, 1500,
       R"(present: 01 02 03\nnot judged: ff \(no frame follows the one to ff\)\nscan cut short after address ([0-9a-f]{2})\n)"},
      {{"scan", "--json"}, SIGTERM, 1500,
       R"(\{"command":"scan","present":\[1,2,3\],"not_judged":\[255\],"reasons":\{"255":"no frame follows the one to ff"\},)"
       R"("looks":\{\},"complete":false,"cut_short_after":(\d+)\}\n)"},
      {{"poll", "1", "--passes", "1000"}, SIGINT, 3000,
       R"((?:not judged: [^\n]*\n)?(?:pass \d+: [^\n]*\n)*poll cut short after (\d+) pass(?:es)?\n)"},
  };
  // A verdict the command itself could not judge (a loaded machine held it up in a probe): that run
  // tells nothing about the bus, and it is made again.
  const std::regex disturbed(R"(not judged: (?!ff \()|"not_judged":\[(?!255\]))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    for (int attempt = 1;; ++attempt) {
      const std::string link = "/tmp/okavin-cmd-e2e-" + std::to_string(::getpid());
      NodesProcess nodes(test::with_long_frame_gap({"--link", link, "--nodes", "1-3"}));
      ASSERT_FALSE(nodes.first_line().empty());
      const std::string before = stty_of(link);
      auto args = c.args;
      args.insert(args.end(), {"--com1", link});
      Detached run(args);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
      ASSERT_EQ(::kill(run.pid, c.sig), 0);
      EXPECT_EQ(run.wait(), 128 + c.sig);
      EXPECT_EQ(stty_of(link), before);
      ::kill(nodes.pid, SIGTERM);
      EXPECT_EQ(nodes.wait_exit(), 0);
      const std::size_t frames = whole_frames(nodes.stderr_text);
      if (c.args[0] == "scan" && std::regex_search(run.out, disturbed) && attempt < kScanAttempts) {
        std::printf("%s: once more\n", run.out.c_str());
        continue;
      }
      EXPECT_EQ(run.err, "");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(run.out, m, std::regex(c.out))) << run.out;
      if (c.args[0] == "scan") {
        // The start-up frame, the first to address 1, one per step taken, and maybe the one whose
        // status words the stop came before.
        const auto reached = std::stoul(m[1].str(), nullptr, c.args.size() > 1 ? 10 : 16);
        EXPECT_GE(reached + 3, frames);
        EXPECT_LE(reached + 2, frames);
        EXPECT_GT(frames, 20u);  // stopped soon, not at the end of the sweep
        EXPECT_LT(frames, 250u);
      } else {
        std::istringstream lines(run.out);
        std::size_t passes = 0;
        for (std::string line; std::getline(lines, line);) passes += line.starts_with("pass ") ? 1 : 0;
        EXPECT_EQ(std::stoul(m[1].str()), passes);
      }
      break;
    }
  }
}

// Nobody reads the results any more (`| head -1`): the command ends quietly at its next serial call,
// with the status of results that could not be written, every frame whole and the device put back.
TEST_F(CommandsWithoutATerminal, ClosedPipeEndsTheCommandQuietly) {
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--json"}, {"--csv", "-"}}) {
    std::vector<std::string> args{"poll", "1", "--passes", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(args.back());
    const std::string link = "/tmp/okavin-cmd-pipe-" + std::to_string(::getpid());
    NodesProcess nodes(test::with_long_frame_gap({"--link", link, "--nodes", "1-3"}));
    ASSERT_FALSE(nodes.first_line().empty());
    const std::string before = stty_of(link);
    args.insert(args.end(), {"--com1", link});
    Detached run(args);
    ::close(run.out_fd);  // the reader has gone: the pipe's read end is closed
    run.out_fd = -1;
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(stty_of(link), before);
    ::kill(nodes.pid, SIGTERM);
    EXPECT_EQ(nodes.wait_exit(), 0);
    EXPECT_GT(whole_frames(nodes.stderr_text), 0u);
  }
}

// okavin-nodes on a pty with and without the echo of an adapter that hears its own sending: the
// option that does not fit the line stops the command with status 1 and says what to do; the one
// that fits gives the verdict.
TEST_F(CommandsWithoutATerminal, AnEchoOtherwiseThanToldIsToldAndTheRightOptionWorks) {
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

// Runs appended to one trace file: each begins with its header (date, version, devices, rate and the
// command line), then what happened to the port, then the frames with their status words.
TEST_F(CommandsWithoutATerminal, EachRunInATraceFileHasItsHeader) {
  const std::string trace = "/tmp/okavin-cmd-trace-" + std::to_string(::getpid());
  std::remove(trace.c_str());
  Detached missing({"relay", "1b", "on", "--com1", "/nonexistent/tty", "--trace", trace});
  EXPECT_EQ(missing.wait(), 1);
  Detached demo({"setup", "1b", "1", "0", "1", "0", "3", "--demo", "--baud", "2400", "--trace", trace});
  EXPECT_EQ(demo.wait(), 0) << demo.err;
  std::vector<std::string> lines;
  {
    std::istringstream text(read_file(trace));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  std::remove(trace.c_str());
  ASSERT_GE(lines.size(), 6u);
  const std::string when = R"(# \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} okavin \d+\.\d+\.\d+; )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(when + "port 1 /nonexistent/tty, port 2 /dev/ttyS1; 9600 baud; "
                                                           "command line: .*/okavin relay 1b on --com1 "
                                                           "/nonexistent/tty --trace " + trace)))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"( +\d+\.\d{3} \* port 1: cannot open: /nonexistent/tty: no such device)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(when + "port 1 (/dev/pts/\\d+), port 2 \\1; 2400 baud; "
                                                           "command line: .* --baud 2400 --trace .*")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"( +\d+\.\d{3} \* port 1: opened /dev/pts/\d+)"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"( +\d+\.\d{3} = init a3 -> [0-9a-f]{4} \(2400 8N1\))")))
      << lines[4];
  // The setup frame carries its status words like the probe after it.
  std::string setup_frame;
  for (const auto& line : lines)
    if (line.find(" > 02 1b 27 01 35 03 09  |") != std::string::npos) setup_frame = line;
  EXPECT_TRUE(std::regex_search(setup_frame, std::regex(R"(\|( [0-9a-f]{4}){7}$)"))) << setup_frame;
}

struct CommandsOnATerminal : okavin::test::RealTime<CommandsOnATerminal> {};

// On a terminal, scan tells on standard error where it is, and takes the line away at the end.
TEST_F(CommandsOnATerminal, ScanShowsItsProgressOnStandardError) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (int attempt = 1;; ++attempt) {
    TmuxSession tmux(std::string(OKAVIN_BIN) + " scan --demo");
    ASSERT_TRUE(tmux.shows(" of ff, ")) << tmux.capture();
    // The address in hexadecimal, as everywhere else.
    const std::regex progress(R"(okavin scan: address ([0-9a-f]{2}) of ff, (\d+\.\d) s elapsed, (\d+\.\d) s remaining)");
    std::smatch m;
    const std::string row = tmux.row(1);
    ASSERT_TRUE(std::regex_search(row, m, progress)) << row;
    EXPECT_GE(std::stoi(m[1], nullptr, 16), 1);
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
