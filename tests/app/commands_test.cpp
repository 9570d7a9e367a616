// The commands' results: JSON objects, CSV rows, and the exit status when the device will not open
// or goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_rig.hpp"
#include "base/stop.hpp"

namespace okavin::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh directory for files, removed at the end.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/okavin-app-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Commands, JsonOneObjectPerResult) {
  const struct {
    std::vector<std::string> words;
    std::vector<int> nodes;
    int status;
    const char* json;
  } cases[] = {
      // Each address that answered the sweep is confirmed by a second look.
      {{"scan"}, {0xFF, 0x1B, 0x01, 0xFE}, 0,
       R"({"command":"scan","present":[1,27,254],"not_judged":[255],"reasons":{"255":"no frame follows the one to ff"},"looks":{"1":2,"27":2,"254":2},"complete":true})"},
      // Nobody answered: a dead bus is not a healthy one.
      {{"scan"}, {}, 3, R"({"command":"scan","present":[],"not_judged":[255],"reasons":{"255":"no frame follows the one to ff"},"looks":{},"complete":true})"},
      {{"relay", "11b", "off"}, {0x1B}, 0,
       R"({"command":"relay","address":27,"relay":"off","answered":true,"judged":true,"looks":1})"},
      {{"preset", "7", "a\"b\\c "}, {}, 3,
       R"({"command":"preset","address":7,"value":"a\"b\\c ","answered":false,"judged":true,"looks":1})"},
      {{"reset", "-1"}, {0xFF}, 0, R"({"command":"reset","address":255,"answered":true,"judged":true,"looks":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    CommandRun command(BusOptions{.nodes = c.nodes});
    auto words = c.words;
    words.push_back("--json");
    ASSERT_FALSE(command.parse(words));
    EXPECT_EQ(command.run(), c.status);
    EXPECT_EQ(command.out.text(), std::string(c.json) + "\n");
  }
}

TEST(Commands, PollJsonOneObjectPerPass) {
  CommandRun command(BusOptions{.nodes = {0xFE, 0x01}});
  ASSERT_FALSE(command.parse({"poll", "fe", "--passes", "2", "--json"}));
  EXPECT_EQ(command.run(), 0);
  const auto lines = lines_of(command.out.text());
  ASSERT_EQ(lines.size(), 2u);
  // The nine nodes from fe wrap to 00..06 on the wire; fe and 01 answered.
  const std::regex pass(
      R"(\{"command":"poll","pass":([12]),"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d","looks":1,"nodes":\[)"
      R"(\{"address":254,"answered":true,"judged":true,"reading":"[0-9]{6}"\},)"
      R"(\{"address":255,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\},)"
      R"(\{"address":0,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\},)"
      R"(\{"address":1,"answered":true,"judged":true,"reading":"[0-9]{6}"\},)"
      R"(\{"address":2,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\},)"
      R"(\{"address":3,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\},)"
      R"(\{"address":4,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\},)"
      R"(\{"address":5,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\},)"
      R"(\{"address":6,"answered":false,"judged":true,"reading":null,"reason":"no answer to the sweep"\}\]\})");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, pass)) << lines[i];
    EXPECT_EQ(m[1], std::to_string(i + 1));
  }
}

// At 1200 baud the reply to each poll made for 02 to 04, which are not there, is still coming in as
// 05 is polled, and pushes 05's reply out of the place the reading is taken from (on a paced line):
// 05 is read again alone, each pass. Every reading shown is one the node sent.
TEST(Commands, PollReadsANodeAgainAloneWhereThePassCouldNotTakeItsReading) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "paced");
    CommandRun command(BusOptions{.nodes = {0x01, 0x05}, .burst = burst, .baud = 1200});
    ASSERT_FALSE(command.parse({"poll", "1", "--passes", "3", "--json", "--baud", "1200"}));
    EXPECT_EQ(command.run(), 0) << command.err.text();
    std::set<std::string> sent[6];  // the readings each node sent
    for (const BusEvent& e : command.line.sim.bus().log())
      if (e.answered && e.reply[2] == kPoll) sent[e.reply[1] % 6].insert(std::string(e.reply.begin() + 4, e.reply.end() - 2));
    const auto lines = lines_of(command.out.text());
    ASSERT_EQ(lines.size(), 3u);
    const std::regex node1(R"re(\{"address":1,"answered":true,"judged":true,"reading":"(\d{6})"\})re");
    const std::regex node5(R"re(\{"address":5,"answered":true,"judged":true,"reading":"(\d{6})"(,"looks":2)?\})re");
    for (const std::string& pass : lines) {
      std::smatch m1, m5;
      ASSERT_TRUE(std::regex_search(pass, m1, node1)) << pass;
      ASSERT_TRUE(std::regex_search(pass, m5, node5)) << pass;
      EXPECT_TRUE(sent[1].count(m1[1])) << m1[1];
      EXPECT_TRUE(sent[5].count(m5[1])) << m5[1];
      if (!burst) {
        EXPECT_TRUE(m5[2].matched) << "read again alone: " << pass;
      }
    }
  }
}

// A poll runs for hours, pass after pass, on the verdicts of its one sweep: long after the ledger has
// let the sweep's frames and bytes go, they stand as they were judged.
TEST(Commands, PollVerdictsStandLongAfterTheLedgerLetTheSweepGo) {
  CommandRun command(BusOptions{.nodes = {0x01, 0x05}});
  ASSERT_FALSE(command.parse({"poll", "1", "--passes", "250", "--json"}));
  EXPECT_EQ(command.run(), 0) << command.err.text();
  const auto lines = lines_of(command.out.text());
  ASSERT_EQ(lines.size(), 250u);
  const std::regex node1(R"re(\{"address":1,"answered":true,"judged":true,"reading":"\d{6}"\})re");
  const std::regex node2(R"re(\{"address":2,"answered":false,"judged":true,"reading":null,)re");
  for (const std::size_t pass : {std::size_t{0}, lines.size() - 1}) {
    EXPECT_TRUE(std::regex_search(lines[pass], node1)) << lines[pass];
    EXPECT_TRUE(std::regex_search(lines[pass], node2)) << lines[pass];
  }
}

TEST(Commands, DeviceThatWillNotOpenOrGoesAwayEndsWithStatus1) {
  {
    CommandRun command(BusOptions{.nodes = {1}});
    command.line.sim.set_dead(true);
    ASSERT_FALSE(command.parse({"relay", "1", "on", "--port", "2"}));
    EXPECT_EQ(command.run(), 1);
    EXPECT_EQ(command.err.text(), "okavin: /dev/ttyS1: no such device\n");
    EXPECT_TRUE(command.line.serial.calls.empty());  // nothing was sent
    EXPECT_EQ(command.out.text(), "");
  }
  for (const char* name : {"scan", "poll"}) {
    SCOPED_TRACE(name);
    CommandRun command(BusOptions{.nodes = {1, 2}});
    ASSERT_FALSE(command.parse(std::string(name) == "scan" ? std::vector<std::string>{"scan"}
                                                          : std::vector<std::string>{"poll", "1"}));
    command.line.serial.after_call = [&] {
      if (command.line.serial.calls.size() == 100) command.line.sim.set_dead(true);
      if (command.line.serial.calls.size() == 130) command.line.sim.set_dead(false);
    };
    EXPECT_EQ(command.run(), 1);
    EXPECT_EQ(command.err.text(), std::string("okavin: ") + name +
                                      ": the device went away during the command\n");
    if (std::string(name) == "scan") {
      EXPECT_EQ(command.out.text(), "");  // no list that the device cannot vouch for
    }
  }
}

// A stop raised in the middle of a frame (as a signal raises it) ends the command once that frame is
// out, with the stop's status, telling what the sweep had found up to the last address whose step it
// took: the frame to 07 went out whole, but the stop came before its status words were judged.
TEST(Commands, StopEndsBetweenFramesWithItsStatusAndWhatWasFound) {
  const struct {
    int status;
    bool json;
    const char* out;
  } cases[] = {
      {130, false, "present: 01\nnot judged: ff (no frame follows the one to ff)\nscan cut short after address 06\n"},
      {143, true,
       R"({"command":"scan","present":[1],"not_judged":[255],"reasons":{"255":"no frame follows the one to ff"},)"
       R"("looks":{},"complete":false,"cut_short_after":6})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    CommandRun command(BusOptions{.nodes = {1}});
    ASSERT_FALSE(command.parse(c.json ? std::vector<std::string>{"scan", "--json"} : std::vector<std::string>{"scan"}));
    command.line.serial.after_call = [&] {
      if (command.line.serial.calls.size() == 53) request_stop(c.status);  // the 4th byte of a frame
    };
    try {
      command.run();
      ADD_FAILURE() << "the command ran to its end";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, c.status);
    }
    EXPECT_FALSE(stop_requested());
    EXPECT_EQ(command.out.text(), c.out);
    EXPECT_EQ(command.err.text(), "");
    const auto frames = command.line.sim.sent_frames();
    ASSERT_EQ(frames.size(), 9u);  // the start-up frame and eight of the sweep, the last one whole
    for (const auto& f : frames) EXPECT_EQ(f.bytes.size(), 6u);
  }
}

TEST(Commands, CsvAppendsRowsUnderOneHeaderAndNeverTruncates) {
  TempDir dir;
  const std::string path = dir.file("readings.csv");
  { std::ofstream(path) << "kept,line\n"; }
  auto poll = [&](const char* start, int passes) {
    std::string error;
    auto log = CsvLog::open(path, error);
    ASSERT_TRUE(log) << error;
    CommandRun command(BusOptions{.nodes = {0x05, 0x07}});
    ASSERT_FALSE(command.parse({"poll", start, "--passes", std::to_string(passes), "--csv", path}));
    EXPECT_EQ(command.run(log.get()), 0);
    EXPECT_EQ(command.out.text(), "");  // the rows go to the file, nothing to standard output
  };
  poll("5", 2);
  poll("5", 1);
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "kept,line");
  EXPECT_EQ(lines[1], "time,05,06,07,08,09,0a,0b,0c,0d");
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  const std::regex row5(R"(([^,]+),[0-9a-f]{6},ERR,[0-9a-f]{6},ERR,ERR,ERR,ERR,ERR,ERR)");
  for (const int i : {2, 3, 4}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row5)) << lines[i];
    EXPECT_TRUE(std::regex_match(m[1].str(), time)) << lines[i];
  }
}

// Rows of other addresses under a second header would break a spreadsheet: a file keeps to the
// addresses of its last header, and says which they are.
TEST(CsvLog, RefusesRowsOfOtherAddressesNamingTheFileAndWhatItHolds) {
  TempDir dir;
  const std::string path = dir.file("readings.csv");
  { std::ofstream(path) << "time,fa,fb,fc,fd,fe,ff,00,01,02\n2026-01-01T00:00:00.000+00:00,1,2,3,4,5,6,7,8,9\n"; }
  std::string error;
  auto log = CsvLog::open(path, error);
  ASSERT_TRUE(log) << error;
  EXPECT_FALSE(log->holds_others(0xFA));
  EXPECT_FALSE(log->holds_others(0x1FA));  // the same bytes on the wire
  EXPECT_EQ(log->holds_others(5), "the CSV file " + path + " holds the readings of fa to 02, not those of 05 to 0d");
  const std::string before = read_file(path);
  log->row(5, {"000001", "ERR", "000003", "000004", "000005", "000006", "000007", "000008", "000009"});
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(log->refusal(), *log->holds_others(5));
  log->row(0xFA, {"000001", "ERR", "000003", "000004", "000005", "000006", "000007", "000008", "000009"});
  EXPECT_EQ(lines_of(read_file(path)).size(), 3u);
  EXPECT_EQ(lines_of(read_file(path)).back().substr(29), ",000001,ERR,000003,000004,000005,000006,000007,000008,000009");

  // A new file takes the first addresses it is given; a header of another shape is quoted.
  auto fresh = CsvLog::open(dir.file("new.csv"), error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_FALSE(fresh->holds_others(5));
  { std::ofstream(dir.file("odd.csv")) << "time,a,b\n"; }
  auto odd = CsvLog::open(dir.file("odd.csv"), error);
  ASSERT_TRUE(odd) << error;
  EXPECT_EQ(odd->holds_others(5), "the CSV file " + dir.file("odd.csv") +
                                      " holds the readings of \"time,a,b\", not those of 05 to 0d");
}

TEST(Commands, CsvToStandardOutputReplacesThePlainLines) {
  CommandRun command(BusOptions{.nodes = {0x05}});
  ASSERT_FALSE(command.parse({"poll", "5", "--csv", "-"}));
  // Standard output of the test is not the command's; what the log writes there is not checked here,
  // only that the plain lines make way for it.
  std::string error;
  auto log = CsvLog::open("-", error);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(command.run(log.get()), 0);
  const std::string written = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(command.out.text(), "");
  const auto lines = lines_of(written);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "time,05,06,07,08,09,0a,0b,0c,0d");
}

// Results nobody can take (a reader of the pipe that has gone, a full disk) end poll at once: no
// pass goes out after the one whose line or row could not be written.
TEST(Commands, PollEndsAtOnceWhenItsResultsCannotBeWritten) {
  auto frames_of = [](CommandRun& command) { return command.line.sim.sent_frames().size(); };
  CommandRun one(BusOptions{.nodes = {0x05, 0x07}});
  ASSERT_FALSE(one.parse({"poll", "5", "--passes", "1"}));
  ASSERT_EQ(one.run(), 0);

  for (const bool csv : {false, true}) {
    SCOPED_TRACE(csv ? "CSV rows" : "plain lines");
    CommandRun command(BusOptions{.nodes = {0x05, 0x07}});
    std::vector<std::string> words{"poll", "5", "--passes", "50"};
    std::string error;
    std::unique_ptr<CsvLog> log;
    if (csv) {
      words.insert(words.end(), {"--csv", "/dev/full"});
      log = CsvLog::open("/dev/full", error);
      ASSERT_TRUE(log) << error;
    }
    ASSERT_FALSE(command.parse(words));
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_TRUE(full);
    CommandOutput output{csv ? command.out.file() : full, command.err.file(), nullptr, log.get(), {}};
    int status = -1;
    try {
      status = run_command(command.options, command.line.serial, command.line.sim.clock(), output);
    } catch (const ProgramExit& e) {
      status = e.status;
    }
    std::fclose(full);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(stop_requested());
    EXPECT_EQ(frames_of(command), frames_of(one));
    EXPECT_NE(command.err.text().find("No space left on device"), std::string::npos) << command.err.text();
  }
}

TEST(CsvLog, FilesThatCannotBeWrittenAreRefusedAtOpen) {
  TempDir dir;
  const std::string target = dir.file("target.csv");
  { std::ofstream(target) << "x\n"; }
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("none/r.csv"), "cannot write the CSV file " + dir.file("none/r.csv") +
                                   ": No such file or directory"},
      {dir.file("link.csv"), "cannot write the CSV file " + dir.file("link.csv") +
                                 ": it is a symbolic link (give the file it points to, or - for "
                                 "standard output)"},
      {dir.file("fifo"), "cannot write the CSV file " + dir.file("fifo") + ": a FIFO with no reader"},
      {dir.path, "cannot write the CSV file " + dir.path + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(CsvLog::open(c.path, error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(read_file(target), "x\n");
}

TEST(CsvLog, TimeIsLocalWithMillisecondsAndOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
  const struct {
    const char* tz;
    const char* text;
  } cases[] = {{"UTC0", "2023-11-14T22:13:20.042+00:00"},
               {"EST5", "2023-11-14T17:13:20.042-05:00"},
               {"IST-5:30", "2023-11-15T03:43:20.042+05:30"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(iso_local_time(when), c.text) << c.tz;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// The console's --log takes the same rows while Polling data runs.
TEST(ConsoleLog, PollingDataAppendsARowPerPass) {
  TempDir dir;
  const std::string path = dir.file("log.csv");
  std::string error;
  auto log = CsvLog::open(path, error);
  ASSERT_TRUE(log) << error;
  // The log's report judges the sweep on the console's own line, which the run makes.
  std::unique_ptr<CsvReport> csv;
  struct Later final : Report {
    std::unique_ptr<CsvReport>& to;
    explicit Later(std::unique_ptr<CsvReport>& r) : to(r) {}
    void probed(int address, std::span<const int> words, ProbeSent sent) override { to->probed(address, words, sent); }
    void refreshed(int nd1, const std::array<NodeReading, kPollShown>& nodes) override { to->refreshed(nd1, nodes); }
  } later(csv);
  ConsoleRun console(BusOptions{.nodes = {0x1B}}, later);
  csv = std::make_unique<CsvReport>(*log, console.line.serial);
  // Polling data from 1b; an Enter typed 2 s into the refresh ends it after the pass it falls in.
  console.keys.type("1\r3\r11b\r").key(kEnter, kStart + 2'000'000);
  console.run();
  const auto lines = lines_of(read_file(path));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "time,1b,1c,1d,1e,1f,20,21,22,23");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"([^,]+,[0-9a-f]{6}(,ERR){8})"))) << lines[i];
}

// --log-every: the first pass's row, then one for the first pass at or after each further interval.
TEST(ConsoleLog, EverySecondsWritesTheFirstPassAndThenOnePerInterval) {
  TempDir dir;
  const std::string path = dir.file("log.csv");
  std::string error;
  auto log = CsvLog::open(path, error);
  ASSERT_TRUE(log) << error;
  VirtualClock clock(0);
  test::ForwardingLine quiet;  // nothing heard: the sweep is judged on nothing
  CsvReport report(*log, quiet, &clock, 2'000'000);
  std::array<NodeReading, kPollShown> shown{};
  for (int k = 0; k < 9; ++k) shown[k].address = 1 + k;
  shown[0].answered = true;
  shown[0].dropped = {'3', 0x02, 0x01, 0x21, 0x06};
  for (int i = 0; i < 6; ++i) shown[0].words[i] = i == 5 ? '1' : '0';
  int rows = 0;
  std::vector<int> written_at;  // milliseconds of the passes that got a row
  for (const Micros at : {0, 500'000, 1'999'000, 2'100'000, 2'600'000, 3'900'000, 4'000'000, 9'000'000, 9'400'000}) {
    clock.sleep_until(at);
    report.refreshed(1, shown);
    const int now = static_cast<int>(lines_of(read_file(path)).size()) - 1;
    if (now > rows) written_at.push_back(static_cast<int>(at / 1000));
    rows = now;
  }
  EXPECT_EQ(written_at, (std::vector<int>{0, 2100, 4000, 9000}));
}

}  // namespace
}  // namespace okavin::testing
