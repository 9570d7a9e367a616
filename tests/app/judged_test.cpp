// Verdicts the commands cannot vouch for, told apart from the ones they can: a probe that did not go
// out on a quiet line is not judged, and a line whose echo is not as the options say stops the
// command. On a clean line neither is ever raised.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "command_rig.hpp"

namespace okavin::testing {
namespace {

const std::string kBytes = "bytes came in while the probe went out";

struct Outcome {
  int status;
  std::string out, err;
  std::size_t frames;
};

Outcome run(std::vector<std::string> words, BusOptions bus) {
  CommandRun command(bus);
  EXPECT_FALSE(command.parse(words));
  Outcome o{};
  try {
    o.status = command.run();
  } catch (const ProgramExit& e) {
    o.status = e.status;
  }
  o.out = command.out.text();
  o.err = command.err.text();
  o.frames = command.line.sim.sent_frames().size();
  return o;
}

// At 1200 baud an acknowledgement runs into the frame that judges it, and at 2400 a poll reply into
// the sweep's probe: those verdicts are named as not judged, with status 4, where the console shows
// whatever the bytes made of them. A node that is not there is judged as on any line.
TEST(NotJudged, VerdictsWhoseProbeWasDisturbedAreToldApart) {
  const struct {
    std::vector<std::string> words;
    std::vector<int> nodes;
    int status;
    std::string out, err;
  } cases[] = {
      {{"scan", "--baud", "1200"}, {0x02, 0x1B}, 4,
       "present: none\nnot judged: 02 1b (" + kBytes + ")\nnot judged: ff (no frame follows the one to ff)\n",
       "okavin: scan: not judged: 02 1b (" + kBytes + ")\n"},
      {{"scan", "--baud", "1200", "--json"}, {0x02, 0x1B}, 4,
       R"({"command":"scan","present":[],"not_judged":[2,27,255],"reasons":{"2":")" + kBytes + R"(","27":")" +
           kBytes + R"(","255":"no frame follows the one to ff"}})" + "\n",
       "okavin: scan: not judged: 02 1b (" + kBytes + ")\n"},
      {{"scan", "--baud", "1200"}, {}, 0, "present: none\nnot judged: ff (no frame follows the one to ff)\n", ""},
      {{"relay", "7", "on", "--baud", "1200", "--json"}, {0x07}, 4,
       R"({"command":"relay","address":7,"relay":"on","answered":null,"judged":false,"reason":")" + kBytes +
           "\"}\n",
       "okavin: relay 07: the answer could not be judged: " + kBytes + "\n"},
      {{"relay", "20", "on", "--baud", "1200"}, {0x07}, 3, "relay 20: no answer (Not connect)\n", ""},
      {{"preset", "7", "123456", "--baud", "1200"}, {0x07}, 4, "preset 07: not judged (" + kBytes + ")\n",
       "okavin: preset 07: the answer could not be judged: " + kBytes + "\n"},
      {{"poll", "5", "--baud", "2400"}, {0x05, 0x07}, 4,
       "not judged: 05 07 (" + kBytes + ")\npass 1: 05=ERR 06=ERR 07=ERR 08=ERR 09=ERR 0a=ERR 0b=ERR 0c=ERR 0d=ERR\n",
       "okavin: poll: not judged: 05 07 (" + kBytes + ")\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown);
    const Outcome o = run(c.words, {.nodes = c.nodes});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(NotJudged, PollJsonMarksTheNodesOfDisturbedProbes) {
  const Outcome o = run({"poll", "5", "--baud", "2400", "--json"}, {.nodes = {0x05, 0x07}});
  EXPECT_EQ(o.status, 4);
  const std::string unjudged = R"("answered":null,"judged":false,"reason":")" + kBytes + R"(","reading":null})";
  EXPECT_NE(o.out.find(R"({"address":5,)" + unjudged), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"address":7,)" + unjudged), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"address":6,"answered":false,"judged":true,"reading":null})"), std::string::npos)
      << o.out;
}

const std::string kUseEcho = "the frames sent come back as they go out: this adapter echoes; use --echo";
const std::string kNoEcho = "the echo of the frames sent did not come back: does this adapter echo? leave out --echo";

// An adapter that echoes, without --echo; --echo on one that does not. Either way the verdicts are
// worthless (every address answers, or acknowledgements are taken for echoes), and the command stops
// within a few frames with status 1 and no result.
TEST(LineFaults, AnEchoOtherwiseThanToldStopsTheCommand) {
  const std::vector<int> kAll = {0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  const struct {
    std::vector<std::string> words;
    std::vector<int> nodes;
    bool bus_echoes;
    const std::string& why;
    std::size_t frames_at_most;
  } cases[] = {
      {{"scan"}, {0x02, 0x07}, true, kUseEcho, 3},
      {{"scan", "--baud", "1200"}, {0x02, 0x07}, true, kUseEcho, 3},
      {{"relay", "7", "on", "--baud", "1200"}, {0x02, 0x07}, true, kUseEcho, 3},
      {{"setup", "7", "0", "0", "0", "0", "1"}, {0x02, 0x07}, true, kUseEcho, 3},
      {{"scan", "--echo"}, {0x02, 0x07}, false, kNoEcho, 8},
      {{"scan", "--echo", "--baud", "1200"}, {}, false, kNoEcho, 8},
      // Every frame answered: the acknowledgements are taken for the echoes, and only the poll
      // reply in place of the probe's echo gives it away.
      {{"relay", "7", "on", "--echo"}, {0x02, 0x07}, false, kNoEcho, 3},
      {{"reset", "7", "--echo"}, {0x02, 0x07}, false, kNoEcho, 4},
      {{"poll", "5", "--echo"}, kAll, false, kNoEcho, 5},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown + (c.bus_echoes ? "on an echoing bus" : "on a bus without echo"));
    const Outcome o = run(c.words, {.nodes = c.nodes, .echo = c.bus_echoes});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "okavin: " + c.words[0] + ": " + c.why + "\n");
    EXPECT_LE(o.frames, c.frames_at_most);
  }
}

// On a clean line, with echo and --echo or without either, at every rate, paced or in bursts: no
// line fault, the same results either way, and a verdict not judged only where a reply cannot fit
// the pause before its probe (1200 baud, and Polling data's sweep at 2400).
TEST(LineFaults, NoFalseAlarmOnACleanLine) {
  const std::vector<int> kNodes = {0x02, 0x05, 0x06, 0x07, 0x0C, 0x1B};
  const struct {
    std::vector<std::string> words;
    std::map<int, int> status;  // by rate
  } commands[] = {
      {{"scan"}, {{1200, 4}, {2400, 0}, {4800, 0}, {9600, 0}}},
      {{"poll", "5"}, {{1200, 4}, {2400, 4}, {4800, 0}, {9600, 0}}},
      {{"relay", "7", "on"}, {{1200, 4}, {2400, 0}, {4800, 0}, {9600, 0}}},
      {{"relay", "20", "off"}, {{1200, 3}, {2400, 3}, {4800, 3}, {9600, 3}}},
      {{"preset", "7", "123456"}, {{1200, 4}, {2400, 0}, {4800, 0}, {9600, 0}}},
      {{"divider", "7", "000010"}, {{1200, 4}, {2400, 0}, {4800, 0}, {9600, 0}}},
      {{"reset", "7"}, {{1200, 0}, {2400, 0}, {4800, 0}, {9600, 0}}},
      {{"setup", "7", "1", "0", "1", "0", "3"}, {{1200, 4}, {2400, 0}, {4800, 0}, {9600, 0}}},
  };
  for (const auto& c : commands) {
    for (const int baud : {1200, 2400, 4800, 9600}) {
      for (const bool burst : {false, true}) {
        std::string shown;
        for (const auto& w : c.words) shown += w + " ";
        SCOPED_TRACE(shown + "at " + std::to_string(baud) + (burst ? ", bursts" : ", paced"));
        auto words = c.words;
        words.insert(words.end(), {"--baud", std::to_string(baud)});
        const Outcome plain = run(words, {.nodes = kNodes, .burst = burst, .baud = baud});
        words.push_back("--echo");
        const Outcome echo = run(words, {.nodes = kNodes, .burst = burst, .echo = true, .baud = baud});
        EXPECT_EQ(plain.status, c.status.at(baud)) << plain.out << plain.err;
        EXPECT_EQ(echo.status, plain.status);
        EXPECT_EQ(echo.out, plain.out);
        EXPECT_EQ(echo.err, plain.err);
        EXPECT_EQ(plain.err.find("echo"), std::string::npos) << plain.err;
      }
    }
  }
}

}  // namespace
}  // namespace okavin::testing
