// The command line: what each command and option sets, and every usage error with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_rig.hpp"

namespace okavin::testing {
namespace {

struct Parsed {
  std::optional<int> status;
  Options options;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "okavin");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  Parsed p;
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  p.status = parse_options(static_cast<int>(argv.size()), argv.data(), p.options);
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(CommandLine, CommandsTheirOperandsAndOptionsAnywhere) {
  const Parsed p = parse({"--demo", "poll", "--baud", "1200", "1a", "--passes", "5", "--json",
                          "--port", "2", "--csv", "r.csv", "--rx-timeout", "300"});
  ASSERT_FALSE(p.status) << p.err;
  EXPECT_EQ(p.options.command, "poll");
  EXPECT_EQ(p.options.operands, std::vector<std::string>{"1a"});
  EXPECT_EQ(p.options.baud, 1200);
  EXPECT_EQ(p.options.passes, 5);
  EXPECT_EQ(p.options.port, 2);
  EXPECT_EQ(p.options.csv, "r.csv");
  EXPECT_TRUE(p.options.json);
  EXPECT_TRUE(p.options.device.demo);
  EXPECT_EQ(p.options.device.ports.rx_timeout, 300'000);

  // Defaults, and "--" before a value that begins with a dash.
  const Parsed d = parse({"preset", "-5", "--", "--1234"});
  ASSERT_FALSE(d.status) << d.err;
  EXPECT_EQ(d.options.operands, (std::vector<std::string>{"-5", "--1234"}));
  EXPECT_EQ(d.options.port, 1);
  EXPECT_EQ(d.options.baud, 9600);
  EXPECT_FALSE(d.options.json);

  // The console: no command, its own --log.
  const Parsed c = parse({"--log", "readings.csv", "--demo"});
  ASSERT_FALSE(c.status) << c.err;
  EXPECT_EQ(c.options.command, "");
  EXPECT_EQ(c.options.log, "readings.csv");
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"scan", "1"}, "scan takes no operands (usage: okavin scan)"},
      {{"poll"}, "poll takes ADDR (usage: okavin poll ADDR)"},
      {{"setup", "1", "0", "0", "0", "0"}, "setup takes ADDR C L D P R (usage: okavin setup ADDR C L D P R)"},
      {{"reset", "xyz"}, "ADDR must be a hexadecimal number, as at the console's prompt: xyz"},
      {{"reset", "1 2"}, "ADDR must be a hexadecimal number, as at the console's prompt: 1 2"},
      {{"reset", "123456789012345678901"}, "ADDR must be a hexadecimal number, as at the console's prompt: 123456789012345678901"},
      {{"preset", "1", "12345"}, "VALUE must be exactly six printable characters: 12345"},
      {{"preset", "1", "1234567"}, "VALUE must be exactly six printable characters: 1234567"},
      {{"divider", "1", "12\t456"}, "VALUE must be exactly six printable characters: 12\t456"},
      {{"preset", "1", "12\xc3\xa9" "45"}, "VALUE must be exactly six printable characters: 12\xc3\xa9" "45"},
      {{"relay", "1", "1"}, "relay takes on or off, not 1"},
      {{"setup", "1", "0", "g", "0", "0", "0"}, "L must be a hexadecimal number: g"},
      {{"setup", "1", "0", "0", "0", "0", "a"}, "R must be a control delay from 0 to 9: a"},
      {{"setup", "1", "0", "0", "0", "0", "-1"}, "R must be a control delay from 0 to 9: -1"},
      {{"scan", "--port", "3"}, "--port takes 1 or 2"},
      {{"scan", "--baud", "19200"}, "--baud takes 1200, 2400, 4800 or 9600"},
      {{"scan", "--baud"}, "--baud takes 1200, 2400, 4800 or 9600"},
      {{"poll", "1", "--passes", "0"}, "--passes takes a number from 1 to 1000000"},
      {{"scan", "--passes", "2"}, "--passes is for poll"},
      {{"reset", "1", "--csv", "x.csv"}, "--csv is for poll"},
      {{"poll", "1", "--csv"}, "--csv needs a file name, or - for standard output"},
      {{"poll", "1", "--csv", "-", "--json"}, "--json and --csv - would share standard output"},
      {{"--json"}, "--json is for the commands (see okavin --help)"},
      {{"--baud", "9600", "--demo"}, "--baud is for the commands (see okavin --help)"},
      {{"scan", "--log", "x.csv"}, "--log is for the console; poll writes its readings with --csv"},
      {{"scan", "--demo", "--com1", "/dev/ttyS3"}, "--demo brings its own ports; leave out --com1 and --com2"},
      {{"scan", "--com1"}, "--com1 needs a device"},
      {{"scan", "--frob"}, "unknown option --frob"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    const Parsed p = parse(c.words);
    EXPECT_EQ(p.status, kUsageError) << shown;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), std::string("okavin: ") + c.message) << shown;
    EXPECT_NE(p.err.find("usage: okavin"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace okavin::testing
