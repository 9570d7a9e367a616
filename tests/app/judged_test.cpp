// Verdicts the commands cannot vouch for, told apart from the ones they can: a probe that did not go
// out on a quiet line is not judged, and a line whose echo is not as the options say stops the
// command. On a clean line neither is ever raised.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "command_rig.hpp"
#include "operations/verdicts_json.hpp"

namespace okavin::testing {
namespace {

const std::string kBytes = "bytes came in while the probe went out";
const std::string kAnother = "what came before the probe was another node's reply";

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

// A node that turns its replies around so late that each one runs into the probe that is to judge
// it: its verdicts are named as not judged, with status 4, where the console shows whatever the bytes
// made of them, unless a further look that waits longer hears it (a scan's, at one address alone).
// Nodes that are not there are judged as on any line, whatever names another node. The turnaround puts the reply's first byte just after the probe's first send: the pause
// before the probe (20 ms for Check active at 9600, 50 ms for the others) begins two character times
// before the frame it follows has left the wire.
TEST(NotJudged, VerdictsWhoseProbeWasDisturbedAreToldApart) {
  const Micros kLateForScan = 20'000 - 2 * 1042 + 300;
  const Micros kLateForOthers = 50'000 - 2 * 1042 + 300;
  const struct {
    std::vector<std::string> words;
    std::vector<int> nodes;
    Micros turnaround;
    int status;
    std::string out, err;
  } cases[] = {
      // What ran on past the probe of 02 and 1b falls, whole, into the windows of 03 and 1c: their
      // sweep verdicts pass on replies that name 02 and 1b, and do not stand. A further look at each
      // alone gives it the time of a longest reply more: 02 and 1b are heard, 03 and 1c found not
      // there, and every verdict stands.
      {{"scan"}, {0x02, 0x1B}, kLateForScan, 0,
       "present: 02 1b\nnot judged: ff (no frame follows the one to ff)\n", ""},
      {{"scan", "--json"}, {0x02, 0x1B}, kLateForScan, 0,
       R"({"command":"scan","present":[2,27],"not_judged":[255],"reasons":{"255":"no frame follows the one to ff"},"looks":{"2":2,"3":2,"27":2,"28":2},"complete":true})"
       "\n",
       ""},
      // Without further looks, what could not be judged stays so.
      {{"scan", "--retries", "0", "--json"}, {0x02, 0x1B}, kLateForScan, 4,
       R"({"command":"scan","present":[],"not_judged":[2,3,27,28,255],"reasons":{"2":")" + kBytes + R"(","3":")" +
           kAnother + R"(","27":")" + kBytes + R"(","28":")" + kAnother +
           R"(","255":"no frame follows the one to ff"},"looks":{},"complete":true})" + "\n",
       "okavin: scan: not judged: 02 1b (" + kBytes + ")\nokavin: scan: not judged: 03 1c (" + kAnother + ")\n"},
      {{"relay", "7", "on", "--json"}, {0x07}, kLateForOthers, 4,
       R"({"command":"relay","address":7,"relay":"on","answered":null,"judged":false,"looks":3,"reason":")" +
           kBytes + "\"}\n",
       "okavin: relay 07: the answer could not be judged: " + kBytes + "\n"},
      {{"relay", "20", "on"}, {0x07}, kLateForOthers, 3, "relay 20: no answer (Not connect)\n", ""},
      {{"preset", "7", "123456", "--retries", "1"}, {0x07}, kLateForOthers, 4,
       "preset 07: not judged (" + kBytes + ") (2 looks)\n",
       "okavin: preset 07: the answer could not be judged: " + kBytes + "\n"},
      // The sweep's probes of 05 and 07 have the replies run into them, and the rest of those comes
      // in while the polls to 06 and 08 go out, so that their probes pass on replies that name 05 and
      // 07: none of the four is judged, none has a reading.
      {{"poll", "5"}, {0x05, 0x07}, kLateForOthers, 4,
       "not judged: 05 07 (" + kBytes + ")\nnot judged: 06 08 (" + kAnother +
           ")\npass 1: 05=- 06=- 07=- 08=- 09=ERR 0a=ERR 0b=ERR 0c=ERR 0d=ERR\n",
       "okavin: poll: not judged: 05 07 (" + kBytes + ")\nokavin: poll: not judged: 06 08 (" + kAnother + ")\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown);
    const Outcome o = run(c.words, {.nodes = c.nodes, .turnaround = c.turnaround});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(NotJudged, PollJsonMarksTheNodesOfDisturbedProbes) {
  const Outcome o = run({"poll", "5", "--json"}, {.nodes = {0x05, 0x07}, .turnaround = 50'000 - 2 * 1042 + 300});
  EXPECT_EQ(o.status, 4);
  const std::string unjudged =
      R"("answered":null,"judged":false,"reading":null,"reason":")" + kBytes + R"("})";
  EXPECT_NE(o.out.find(R"("looks":3,)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"address":5,)" + unjudged), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"address":7,)" + unjudged), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"({"address":6,"answered":null,"judged":false,"reading":null,"reason":")" + kAnother),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(R"({"address":9,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"})"),
            std::string::npos)
      << o.out;
}

// A node that answered the sweep and is gone by its own look (a device server that another connection
// still held took its reply, a node switched off): that answer is not confirmed, and since the line
// has lost a reply it had brought, no other address is vouched for as not there either.
TEST(NotJudged, AScanThatLostAnAnswerVouchesForNoAbsence) {
  CommandRun command(BusOptions{.nodes = {0x05, 0x1B}});
  ASSERT_FALSE(command.parse({"scan", "--json"}));
  command.line.serial.after_call = [&] {
    if (command.line.sim.sent_frames().size() == 258) command.line.sim.bus().remove_node(0x1B);  // the sweep is over
  };
  EXPECT_EQ(command.run(), 4);
  const Json j = Json::parse(command.out.text());
  EXPECT_EQ(j["present"], Json::array({5}));
  EXPECT_EQ(j["not_judged"].size(), 254u) << "every address but 05";
  EXPECT_EQ(j["reasons"]["27"], "it answered the sweep but not a look of its own");
  EXPECT_EQ(j["reasons"]["6"], describe(Reason::answers_lost));
}

// A bridge that stops carrying after the first bytes of a reply (socat's forked child stuck in a read
// of the device that the child before it took the bytes of): the rest of that reply never comes, and
// nothing the console sends from then on reaches the bus, so every later look is quiet. Quiet looks
// cannot say that a node whose reply came cut short is not there, nor, on a line that lost part of a
// reply, that any other address is empty.
TEST(NotJudged, AReplyCutShortAndThenSilenceVouchesForNoAbsence) {
  const std::string kCut = R"("judged":false,"looks":3,"reason":")" + std::string(describe(Reason::stray_bytes)) + "\"";
  const std::string kLost = R"("judged":false,"reading":null,"reason":")" + std::string(describe(Reason::answers_lost));
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> has;
  } cases[] = {
      {{"relay", "5", "on"}, {R"({"command":"relay","address":5,"relay":"on","answered":null,)" + kCut + "}"}},
      // The poll before the reset frame is the one cut short; the probe's own exchange is quiet.
      {{"reset", "5"}, {R"({"command":"reset","address":5,"answered":null,)" + kCut + "}"}},
      {{"poll", "5", "--passes", "1"},
       {R"("looks":3,)", R"({"address":5,"answered":null,"judged":false,"reading":null,"reason":")" +
                             std::string(describe(Reason::stray_bytes)),
        R"({"address":6,"answered":null,)" + kLost, R"({"address":13,"answered":null,)" + kLost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    CommandRun command(BusOptions{.nodes = {0x05, 0x1B}});
    auto words = c.words;
    words.push_back("--json");
    ASSERT_FALSE(command.parse(words));
    command.line.sim.stall_after(3);
    EXPECT_EQ(command.run(), 4);
    for (const std::string& part : c.has) EXPECT_NE(command.out.text().find(part), std::string::npos) << part << "\n" << command.out.text();
  }

  CommandRun command(BusOptions{.nodes = {0x05, 0x1B}});
  ASSERT_FALSE(command.parse({"scan", "--json"}));
  command.line.sim.stall_after(3);
  EXPECT_EQ(command.run(), 4);
  const Json j = Json::parse(command.out.text());
  EXPECT_EQ(j["present"], Json::array());
  EXPECT_EQ(j["not_judged"].size(), 255u) << "every address";
  EXPECT_EQ(j["reasons"]["5"], describe(Reason::stray_bytes));
  EXPECT_EQ(j["reasons"]["6"], describe(Reason::answers_lost));
  EXPECT_EQ(j["reasons"]["27"], describe(Reason::answers_lost));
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
      // The poll reply in place of the probe's echo is one wrong echo; the second look's is the second.
      {{"relay", "7", "on", "--echo"}, {0x02, 0x07}, false, kNoEcho, 5},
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

// The commands on a clean line with node 02, which the start-up frame goes to, on the bus: the scan
// lists exactly the nodes there; Polling data reads every one of them; a command to a node that is
// there answers, and to one that is not says so.
const std::vector<int> kCleanNodes = {0x02, 0x05, 0x06, 0x07, 0x0C, 0x1B};
const struct {
  std::vector<std::string> words;
  int status;
} kCleanCommands[] = {
    {{"scan"}, 0},
    {{"poll", "5"}, 0},
    {{"relay", "7", "on"}, 0},
    {{"relay", "20", "off"}, 3},
    {{"preset", "7", "123456"}, 0},
    {{"preset", "8", "123456"}, 3},
    {{"divider", "7", "000010"}, 0},
    {{"reset", "7"}, 0},
    {{"reset", "7e"}, 3},
    {{"setup", "7", "1", "0", "1", "0", "3"}, 0},
    {{"setup", "7e", "0", "0", "0", "0", "1"}, 3},
};

// Each of them at every rate, for nodes that turn around at once or take up to 10 ms, paced or in
// bursts, on `bus`; `check` is given the words and what the plain run brought.
template <typename Check>
void on_clean_lines(BusOptions bus, Check check) {
  const std::string kPresent = "present: 02 05 06 07 0c 1b\nnot judged: ff (no frame follows the one to ff)\n";
  const std::regex kReadings(R"(pass 1: 05=\d{6} 06=\d{6} 07=\d{6} 08=ERR 09=ERR 0a=ERR 0b=ERR 0c=\d{6} 0d=ERR\n)");
  for (const auto& c : kCleanCommands) {
    for (const int baud : {1200, 2400, 4800, 9600}) {
      for (const Micros turnaround : {0, 3'000, 10'000}) {
        for (const bool burst : {false, true}) {
          std::string shown;
          for (const auto& w : c.words) shown += w + " ";
          SCOPED_TRACE(shown + "at " + std::to_string(baud) + ", turnaround " + std::to_string(turnaround) +
                       (burst ? ", bursts" : ", paced"));
          auto words = c.words;
          words.insert(words.end(), {"--baud", std::to_string(baud)});
          bus.turnaround = turnaround;
          bus.burst = burst;
          bus.baud = baud;
          const Outcome plain = run(words, bus);
          EXPECT_EQ(plain.status, c.status) << plain.out << plain.err;
          if (c.words[0] == "scan") {
            EXPECT_EQ(plain.out, kPresent);
          }
          if (c.words[0] == "poll") {
            EXPECT_TRUE(std::regex_match(plain.out, kReadings)) << plain.out;
          }
          EXPECT_EQ(plain.err, "");
          check(words, bus, plain);
        }
      }
    }
  }
}

// With echo and --echo or without either: no line fault, the same results either way, and every
// verdict judged and right.
TEST(LineFaults, NoFalseAlarmOnACleanLine) {
  on_clean_lines(BusOptions{.nodes = kCleanNodes}, [](std::vector<std::string> words, BusOptions bus,
                                                      const Outcome& plain) {
    words.push_back("--echo");
    bus.echo = true;
    const Outcome echo = run(words, bus);
    EXPECT_EQ(echo.status, plain.status);
    EXPECT_EQ(echo.out, plain.out);
    EXPECT_EQ(echo.err, plain.err);
  });
}

// A peer with no wire before it answers as soon as it has read a frame's last byte, and one that
// hands its replies over whole hands each over before the probe after it could have left a line:
// Polling data polls each node twice in a row, and the second reply, handed over after the probe,
// is the probe's own, not the first one held back. Every verdict stands as on a wired line.
TEST(LineFaults, NoFalseAlarmFromAPeerWithNoWire) {
  on_clean_lines(BusOptions{.nodes = kCleanNodes, .no_wire = true},
                 [](const std::vector<std::string>&, const BusOptions&, const Outcome&) {});
}

}  // namespace
}  // namespace okavin::testing
