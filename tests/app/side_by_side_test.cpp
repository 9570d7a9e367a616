// Each operation run from the console's menu and as a command, on the same simulated bus: the same
// serial calls in the same order at the same times with the same status words, from the port's
// initialisation to the operation's last frame. The command then reports what the screen showed.
// A command first waits for the line to be quiet, as an operator takes time to answer the menu: the
// console's operator presses the menu key at the moment the command's wait ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "command_rig.hpp"
#include "console/keyboard.hpp"

namespace okavin::testing {
namespace {

// The frames as the simulated line carried them: bytes, and when the first and the last went out.
struct OnTheLine {
  std::vector<std::uint8_t> bytes;
  Micros first, last;
  bool operator==(const OnTheLine&) const = default;
};
std::ostream& operator<<(std::ostream& os, const OnTheLine& f) {
  os << "{";
  for (auto b : f.bytes) os << std::hex << int(b) << " ";
  return os << std::dec << "at " << f.first << ".." << f.last << "}";
}
std::vector<OnTheLine> on_the_line(const SimLine& line) {
  std::vector<OnTheLine> out;
  for (const auto& f : line.sent_frames()) out.push_back({f.bytes, f.time, f.last});
  return out;
}

// "1\r" at the port question, then the baud choice.
std::string start_keys(int baud) {
  return "1\r" + std::to_string(baud_choice(baud)) + "\r";
}

struct Case {
  const char* name;
  std::vector<std::string> command;  // the words after "okavin", without --baud
  const char* menu_keys;             // what the operator types at the menu for the same
  std::vector<int> nodes;
  int status;
  const char* output;                // the command's plain output
};

const Case kCases[] = {
    {"scan", {"scan"}, "2", {0x01, 0x1B, 0xFE, 0xFF}, 0,
     "present: 01 1b fe\nnot judged: ff (no frame follows the one to ff)\n"},
    {"scan, nobody", {"scan"}, "2", {}, 3,
     "present: none\nnot judged: ff (no frame follows the one to ff)\n"},
    {"preset", {"preset", "1a", "123456"}, "31a\r123456", {0x1A}, 0, "preset 1a: answered\n"},
    {"preset, nobody", {"preset", "1a", "123456"}, "31a\r123456", {0x05}, 3,
     "preset 1a: no answer (Not connect)\n"},
    {"divider, cut to 23", {"divider", "123", "0 1 2 "}, "4123\r0 1 2 ", {0x23}, 0,
     "divider 23: answered\n"},
    {"reset", {"reset", "3"}, "53\r", {0x03}, 0, "reset 03: answered\n"},
    {"reset, nobody", {"reset", "3"}, "53\r", {}, 3, "reset 03: no answer (Not connect)\n"},
    {"setup", {"setup", "5", "1", "0", "1", "0", "3"}, "65\r1\r0\r1\r0\r3\r", {0x05}, 0,
     "setup 05: answered\n"},
    {"relay on", {"relay", "a", "on"}, "7a\r1\r", {0x0A}, 0, "relay 0a: answered\n"},
    {"relay 1", {"relay", "a", "1"}, "7a\r1\r", {0x0A}, 0, "relay 0a: answered\n"},
    {"relay OFF", {"relay", "a", "OFF"}, "7a\r0\r", {0x0A}, 0, "relay 0a: answered\n"},
    {"relay off, nobody", {"relay", "a", "off"}, "7a\r0\r", {0x0B}, 3,
     "relay 0a: no answer (Not connect)\n"},
};

TEST(SideBySide, EveryOperationSendsAsTheConsoleDoesAndReportsItsAnswer) {
  for (const Case& c : kCases) {
    for (const int baud : {9600, 4800}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud));
      const BusOptions bus{.nodes = c.nodes, .baud = baud};

      CommandRun command(bus);
      std::vector<std::string> words = c.command;
      words.insert(words.end(), {"--baud", std::to_string(baud)});
      ASSERT_FALSE(command.parse(words));
      EXPECT_EQ(command.run(), c.status);
      EXPECT_EQ(command.out.text(), c.output);
      EXPECT_EQ(command.err.text(), "");
      const Micros settled = command.line.serial.first_ended(PauseEnd::line_heard_quiet);
      ASSERT_GT(settled, kStart);

      ConsoleRun console(bus);
      console.keys.type(start_keys(baud)).type(c.menu_keys, settled);
      console.run();

      // The scan goes on to confirm what its sweep found; up to there the two are one.
      ASSERT_FALSE(console.line.serial.calls.empty());
      auto calls = command.line.serial.calls;
      auto frames = on_the_line(command.line.sim);
      const auto console_frames = on_the_line(console.line.sim);
      if (c.command[0] == "scan") {
        ASSERT_GE(calls.size(), console.line.serial.calls.size());
        calls.resize(console.line.serial.calls.size());
        ASSERT_GE(frames.size(), console_frames.size());
        frames.resize(console_frames.size());
      }
      EXPECT_EQ(calls, console.line.serial.calls);
      EXPECT_EQ(frames, console_frames);
      // Not just the same record twice: the line carried the operation's frames.
      EXPECT_GT(command.line.sim.sent_frames().size(), 1u);
    }
  }
}

// Polling data: the console's refresh ends when an Enter waits at the end of a pass. The Enter is
// typed at the time the command's last pass ended, so the console makes the same passes.
TEST(SideBySide, PollingDataMakesTheSamePassesAndReportsWhatTheScreenShows) {
  for (const int passes : {1, 3}) {
    SCOPED_TRACE(passes);
    const BusOptions bus{.nodes = {0x05, 0x07, 0x0D}, .baud = 9600};

    CommandRun command(bus);
    ASSERT_FALSE(command.parse({"poll", "5", "--passes", std::to_string(passes)}));
    EXPECT_EQ(command.run(), 0);
    const Micros ended = command.line.sim.clock().now();
    const Micros settled = command.line.serial.first_ended(PauseEnd::line_heard_quiet);

    ConsoleRun console(bus);
    console.keys.type(start_keys(9600)).type("15\r", settled).key(kEnter, ended);
    Screen grid_shown;  // the screen as the Enter handling found it, before the menu came back
    console.on_wait = [&] {
      if (console.screen.text(19, 25, 36) == "Complete   :") grid_shown = console.screen;
    };
    console.run();
    EXPECT_EQ(command.line.serial.calls, console.line.serial.calls);
    EXPECT_EQ(on_the_line(command.line.sim), on_the_line(console.line.sim));
    int receives = 0;
    for (const auto& call : command.line.serial.calls) receives += call.function == 2;
    EXPECT_GT(receives, 0);

    // One line per pass, each node as the console's grid showed it in that pass.
    const std::string out = command.out.text();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), passes);
    const std::string last = out.substr(out.rfind("pass "));
    std::string grid = "pass " + std::to_string(passes) + ":";
    const char* const places[9][2] = {{"24", "13"}, {"34", "13"}, {"44", "13"},
                                      {"24", "15"}, {"34", "15"}, {"44", "15"},
                                      {"24", "17"}, {"34", "17"}, {"44", "17"}};
    for (int k = 0; k < 9; ++k) {
      const int x = std::stoi(places[k][0]), y = std::stoi(places[k][1]);
      const std::string shown = grid_shown.text(y, x, x + 5);
      char addr[4];
      std::snprintf(addr, sizeof addr, "%02x", 5 + k);
      grid += std::string(" ") + addr + "=" + (shown == " ERR! " ? "ERR" : shown);
    }
    EXPECT_EQ(last, grid + "\n");
    // Nodes 05, 07 and 0d answered the sweep; 0d is the ninth, the rest show ERR.
    EXPECT_NE(last.find(" 06=ERR "), std::string::npos) << last;
    EXPECT_EQ(last.find(" 05=ERR "), std::string::npos) << last;
    EXPECT_EQ(last.find(" 0d=ERR"), std::string::npos) << last;
  }
}

}  // namespace
}  // namespace okavin::testing
