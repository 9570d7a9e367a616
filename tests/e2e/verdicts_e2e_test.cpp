// Verdicts that stand, on a real pty in front of okavin-nodes, at every rate, for nodes that turn
// around at once or late and hand their replies over paced or in one piece: the commands report each
// node that is there as answered and each one that is not as not answered, never the other way round,
// and a log holds only what a node sent. A line that babbles without end, and replies that arrive
// frames late, are told as not judged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detached.hpp"
#include "support/nodes_process.hpp"
#include "support/realtime.hpp"

namespace {

using okavin::e2e::Detached;
using okavin::test::NodesProcess;

constexpr int kNotJudged = 4;

struct Line {
  int baud;
  int turnaround_ms;
  bool burst;
  bool no_wire = false;  // the nodes answer as soon as they have read a frame (okavin-nodes --no-wire)
};

std::string name_of(const ::testing::TestParamInfo<Line>& info) {
  return std::to_string(info.param.baud) + "_turnaround" + std::to_string(info.param.turnaround_ms) +
         (info.param.burst ? "_burst" : "_paced") + (info.param.no_wire ? "_nowire" : "");
}

// okavin-nodes on a pty of its own, with these nodes and this line.
struct Bus {
  // The link in a directory of its own: no link that another run left behind is in its way.
  struct LinkDir {
    LinkDir() {
      char name[] = "/tmp/okavin-verdicts-XXXXXX";
      EXPECT_NE(::mkdtemp(name), nullptr);
      path = name;
    }
    ~LinkDir() {
      ::unlink((path + "/bus").c_str());
      ::rmdir(path.c_str());
    }
    std::string path;
  };
  Bus(const Line& line, const std::string& nodes) : link(dir.path + "/bus"), process(args(line, nodes, link)) {
    EXPECT_FALSE(process.first_line().empty()) << process.stderr_text;
  }
  static std::vector<std::string> args(const Line& line, const std::string& nodes, const std::string& link) {
    std::vector<std::string> a{"--link", link, "--nodes", nodes, "--quiet", "--turnaround",
                               std::to_string(line.turnaround_ms)};
    if (line.burst) a.push_back("--burst");
    if (line.no_wire) a.push_back("--no-wire");
    return a;
  }
  LinkDir dir;
  std::string link;
  NodesProcess process;
};

struct Result {
  int status;
  std::string out, err;
};

// The command on the bus at the line's rate. A verdict the command itself says it could not judge
// (status 4: the machine held the console up at the wrong moment, even through the command's own
// looks) is asked for again, up to three times; any other disagreement stands.
Result command(const Bus& bus, const Line& line, std::vector<std::string> args) {
  args.insert(args.end(), {"--com1", bus.link, "--baud", std::to_string(line.baud)});
  for (int attempt = 1;; ++attempt) {
    Detached run(args);
    Result r{run.wait(std::chrono::seconds(90)), run.out, run.err};
    if (r.status != kNotJudged || attempt == 4) return r;
    std::printf("not judged on this machine just now (%s): once more\n", r.err.c_str());
  }
}

class Verdicts : public okavin::test::RealTime<Verdicts, ::testing::TestWithParam<Line>> {};

// Node 02, which the start-up frame goes to, is there, so its acknowledgement is on the line as each
// command begins; so is the last reply of the command before. Each command runs right after the one
// before it.
TEST_P(Verdicts, OneNodeCommandsToNodesThereAndNotThere) {
  const Line line = GetParam();
  Bus bus(line, "2,5,1b");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"relay", "1b", "on"}, 0},
      {{"relay", "1c", "on"}, 3},  // the reply to the probe of 1b was still coming in as it began
      {{"setup", "7e", "0", "0", "0", "0", "1"}, 3},
      {{"setup", "1b", "1", "0", "1", "0", "3"}, 0},
      {{"preset", "5", "123456"}, 0},
      {{"preset", "6", "123456"}, 3},
      {{"divider", "7e", "000010"}, 3},
      {{"reset", "7e"}, 3},
      {{"reset", "5"}, 0},
      {{"relay", "1c", "off"}, 3},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = command(bus, line, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, Verdicts,
                         ::testing::Values(Line{1200, 0, false}, Line{1200, 10, false}, Line{1200, 3, true},
                                           Line{2400, 10, false}, Line{2400, 0, true}, Line{4800, 3, false},
                                           Line{4800, 10, true}, Line{9600, 0, false}, Line{9600, 10, true}),
                         name_of);

class Scans : public okavin::test::RealTime<Scans, ::testing::TestWithParam<Line>> {};

TEST_P(Scans, ListExactlyTheNodesThere) {
  const Line line = GetParam();
  Bus bus(line, "1,2,5,6,7,c,1b,fe");
  const Result r = command(bus, line, {"scan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "present: 01 02 05 06 07 0c 1b fe\nnot judged: ff (no frame follows the one to ff)\n");
}

INSTANTIATE_TEST_SUITE_P(Nodes, Scans,
                         ::testing::Values(Line{1200, 10, false}, Line{1200, 3, true}, Line{2400, 0, true},
                                           Line{9600, 10, true}),
                         name_of);

class Readings : public okavin::test::RealTime<Readings, ::testing::TestWithParam<Line>> {};

// Every node there is read (eight in a row, as on the demo bus); no CSV field holds anything but six
// characters a node sent, or ERR.
TEST_P(Readings, PollingDataReadsEveryNodeThere) {
  const Line line = GetParam();
  Bus bus(line, "5-c");
  const Result r = command(bus, line, {"poll", "5", "--passes", "3", "--csv", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex rows("time,05,06,07,08,09,0a,0b,0c,0d\n" R"((\S+(,\d{6}){8},ERR\n){3})");
  EXPECT_TRUE(std::regex_match(r.out, rows)) << r.out;
}

// Where a node stands after one that is not there, the poll made for the missing one leaves the rest
// of its reply coming in as the next node is read, at the slow rates: the console shows what came,
// the log an empty field, never a value that no node sent.
TEST_P(Readings, ALogHoldsNoValueThatNoNodeSent) {
  const Line line = GetParam();
  Bus bus(line, "5,7,b");
  const Result r = command(bus, line, {"poll", "5", "--passes", "3", "--csv", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string any = "(\\d{6}|)";
  const std::regex rows("time,05,06,07,08,09,0a,0b,0c,0d\n(\\S+," + any + ",ERR," + any + ",ERR,ERR,ERR," + any +
                        ",ERR,ERR\n){3}");
  EXPECT_TRUE(std::regex_match(r.out, rows)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Nodes, Readings,
                         ::testing::Values(Line{1200, 0, false}, Line{1200, 10, true}, Line{2400, 10, false},
                                           Line{2400, 3, true}, Line{1200, 0, true, true}, Line{9600, 0, true, true}),
                         name_of);

struct LateReplies : okavin::test::RealTime<LateReplies> {};

// The line at 1200 behind a raw TCP port, the console at 9600: every reply comes frames later than
// the console's timeline expects, and falls, clean, before the probes of other addresses. None of
// those is listed as present.
TEST_F(LateReplies, AWrongRateBehindARawPortListsNoPhantomNodes) {
  NodesProcess nodes({"--nodes", "5,6,40", "--listen", "127.0.0.1:0", "--baud", "1200", "--quiet"});
  const std::string where = nodes.first_line();
  ASSERT_FALSE(where.empty());
  Detached run({"scan", "--com1", "tcp:" + where});
  EXPECT_EQ(run.wait(std::chrono::seconds(60)), kNotJudged) << run.out << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "present: none") << run.out;
  EXPECT_NE(run.err.find("replies come later than this rate allows"), std::string::npos) << run.err;
  ::kill(nodes.pid, SIGTERM);
}

struct Babble : okavin::test::RealTime<Babble> {};

// A line that never goes quiet: every pause gives up waiting after its bound and the verdict is not
// judged; the command ends all the same, after its looks.
TEST_F(Babble, ALineThatNeverGoesQuietIsNotJudgedWithinTheBound) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  std::atomic<bool> stop{false};
  std::thread babbler([&] {
    const unsigned char noise = 0x55;
    while (!stop) {
      (void)!::write(master, &noise, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string trace = "/tmp/okavin-babble-" + std::to_string(::getpid()) + ".trace";
  ::unlink(trace.c_str());
  const auto began = std::chrono::steady_clock::now();
  Detached run({"relay", "1b", "on", "--com1", slave, "--trace", trace});
  const int status = run.wait(std::chrono::seconds(30));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  babbler.join();
  ::close(master);
  EXPECT_EQ(status, kNotJudged) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("relay 1b: not judged (", 0), 0u) << run.out;
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("gave up, the line keeps talking"), std::string::npos) << text.str();
  std::printf("the babbling line's command took %.2f s\n", took);
  ::unlink(trace.c_str());
}

}  // namespace
