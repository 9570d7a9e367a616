// The command line: what each command and option sets, and every usage error with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_rig.hpp"

namespace okavin::testing {
namespace {

// What one call of parse_options left behind: the status it returned, the options it filled in and
// what it wrote to stderr. The tests below check nothing but these three and, where asked for,
// stdout.
struct Parsed {
  // Empty when the words were accepted and the program may go on; a value means it is to leave
  // with that status. Help returns 0, which is still a value, so ASSERT_FALSE(p.status) fails on
  // help as well as on a usage error: it asks whether there is a status, not whether the status is
  // zero.
  std::optional<int> status;
  Options options;
  // The whole text, message and usage lines together. Tests of accepted words print it when they
  // fail, so that the reason for the refusal is seen.
  std::string err;
};

// Runs parse_options as main would, with the program's name put in front as the first word.
// `words` is taken by value because the argument array points into it and needs writable
// characters. With `out` null, stdout is not captured and goes wherever the test's own output
// goes; stderr is captured on each call.
Parsed parse(std::vector<std::string> words, std::string* out = nullptr) {
  words.insert(words.begin(), "okavin");
  // These pointers refer to the strings inside `words`, so the array is filled after the insert
  // above, and `words` must not change until parse_options has returned. A later insert could move
  // the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  Parsed p;
  // The capture redirects the stream's descriptor, so text still buffered from before would
  // otherwise end up in what is captured and be taken for the parser's.
  std::fflush(stderr);
  std::fflush(stdout);
  ::testing::internal::CaptureStderr();
  if (out) ::testing::internal::CaptureStdout();
  p.status = parse_options(static_cast<int>(argv.size()), argv.data(), p.options);
  // Help text may still sit in stdio's buffer; it is pushed out while stdout is still redirected,
  // so that it reaches the capture and not the test's log.
  std::fflush(stdout);
  // Reading the captured text also ends the capture. GoogleTest allows one capture per stream at a
  // time, so each one started above has to be ended here before the next call of this helper.
  if (out) *out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

// Options stand before the command, between it and its operand, and after the operand; the one
// word that is neither an option nor an option's value, 1a, has to come out as the only operand.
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
  // The option's number is kept a thousandfold: 300 on the command line becomes 300'000 here.
  EXPECT_EQ(p.options.device.ports.rx_timeout, 300'000);

  // Defaults, and "--" before a value that begins with a dash.
  const Parsed d = parse({"preset", "-5", "--", "--1234"});
  ASSERT_FALSE(d.status) << d.err;
  // A single dash does not make -5 an option, so it stays an operand as typed. --1234 would be
  // read as an unknown option but for the "--" before it, and it has the six characters that VALUE
  // must have. The separator itself is not among the operands.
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

// Each row is a command line and the first line it must bring on stderr. Rows about ranges often
// sit one past the bound, such as 86401 where 86400 is the most, 10081 for 10080, or 65536 for a
// port, so a bound that is moved shows up here.
TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> words;
    // Without the leading "okavin: ", which the comparison below adds.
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
      {{"relay", "1", "2"}, "the relay's state must be on or off (or 1 or 0): 2"},
      {{"relay", "1", "onn"}, "the relay's state must be on or off (or 1 or 0): onn"},
      {{"setup", "1", "0", "g", "0", "0", "0"}, "L must be 0 or 1: g"},
      {{"setup", "5", "ff", "0", "1", "0", "3"}, "C must be 0 or 1: ff"},
      {{"setup", "5", "0", "0", "0", "2", "3"}, "P must be 0 or 1: 2"},
      {{"setup", "5", "0", "0", "0", "0", "10"}, "R must be a control delay from 0 to 9: 10"},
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
      // Written out whole: an abbreviation would change its meaning once a longer option is added.
      {{"scan", "--bau", "1200"}, "unknown option --bau"},
      {{"scan", "--c", "x"}, "unknown option --c"},
      {{"scan", "--json=yes"}, "--json takes no value"},
      {{"scan", "--baud=19200"}, "--baud takes 1200, 2400, 4800 or 9600"},
      {{"scan", "--baud="}, "--baud takes 1200, 2400, 4800 or 9600"},
      {{"scan", "--retries", "+3"}, "--retries takes a number from 0 to 10"},
      {{"scan", "--wait", "1.5"}, "--wait takes seconds from 0 to 86400"},
      {{"scan", "--wait", "86401"}, "--wait takes seconds from 0 to 86400"},
      {{"--log-every", "5"}, "--log-every goes with --log"},
      {{"--log", "x.csv", "--log-every", "0"}, "--log-every takes seconds from 1 to 86400"},
      {{"scan", "--log-every", "5"}, "--log-every is for the console"},
      {{"--wait", "5"}, "--wait is for the commands (see okavin --help)"},
      {{"--", "scan"}, "operands need a command"},
      {{"help", "frob"}, "unknown command frob"},
      {{"help", "scan", "poll"}, "help takes one command at most"},
      {{"serve", "1"}, "serve takes no operands (usage: okavin serve)"},
      {{"serve", "--json"}, "--json is not for okavin serve"},
      {{"serve", "--passes", "2"}, "--passes is not for okavin serve"},
      {{"scan", "--http", "8470"}, "--http is for okavin serve"},
      {{"--poll", "1"}, "--poll is for okavin serve"},
      {{"serve", "--keep", "3"}, "--keep goes with --db"},
      {{"serve", "--store-every", "10"}, "--store-every goes with --db"},
      {{"serve", "--db", "r.db", "--store-every", "86401"}, "--store-every takes seconds from 0 to 86400"},
      {{"serve", "--http", "::1:80"}, "--http takes [HOST:]PORT, such as 127.0.0.1:8470"},
      {{"serve", "--http", ":80"}, "--http takes [HOST:]PORT, such as 127.0.0.1:8470"},
      {{"serve", "--http", "[::1]:65536"}, "--http takes [HOST:]PORT, such as 127.0.0.1:8470"},
      {{"serve", "--poll", "1g"}, "--poll takes a hexadecimal node address, such as 1b"},
      {{"serve", "--scan-every", "10081"}, "--scan-every takes minutes from 0 to 10080"},
      {{"serve", "--max-clients", "1"}, "--max-clients takes a number from 2 to 1024"},
      {{"serve", "--max-per-address", "0"}, "--max-per-address takes a number from 1 to 1024"},
      {{"serve", "--allow-host", ""}, "--allow-host takes a host name or an address, such as okavin.example.net"},
      {{"serve", "--allow-host", "a/b"}, "--allow-host takes a host name or an address, such as okavin.example.net"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep empty words and blanks visible in a failure: the row with an empty host
    // name shows as [serve][--allow-host][].
    for (const auto& w : c.words) shown += "[" + w + "]";
    const Parsed p = parse(c.words);
    // An optional without a value equals no number, so words that are wrongly accepted fail here
    // too.
    EXPECT_EQ(p.status, kUsageError) << shown;
    // The first line must match in full, so a message with anything added to it fails. Without a
    // line break, find gives npos and substr keeps the whole text.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), std::string("okavin: ") + c.message) << shown;
    EXPECT_NE(p.err.find("usage: okavin"), std::string::npos) << shown;
  }
}

TEST(CommandLine, ValuesAfterEqualsAsAfterABlank) {
  const std::vector<std::string> blank = {"poll", "1a", "--baud", "1200", "--passes", "5", "--port", "2",
                                          "--csv", "r.csv", "--rx-timeout", "300", "--com1", "tcp:h:1",
                                          "--trace", "t.log", "--retries", "0", "--wait", "30"};
  std::vector<std::string> equals;
  // Derives the second form from the first: "--baud", "1200" becomes "--baud=1200", and words that
  // are not options are copied. Every option in `blank` must take a value, because the word after
  // it is joined on without a check; a flag such as --json would swallow the word that follows.
  for (std::size_t i = 0; i < blank.size(); ++i) {
    if (blank[i].rfind("--", 0) == 0) {
      equals.push_back(blank[i] + "=" + blank[i + 1]);
      // Steps over the value just joined, which would otherwise be added again as an operand.
      ++i;
    } else {
      equals.push_back(blank[i]);
    }
  }
  for (const auto& words : {blank, equals}) {
    const Parsed p = parse(words);
    ASSERT_FALSE(p.status) << p.err;
    EXPECT_EQ(p.options.operands, std::vector<std::string>{"1a"});
    EXPECT_EQ(p.options.baud, 1200);
    EXPECT_EQ(p.options.passes, 5);
    EXPECT_EQ(p.options.port, 2);
    EXPECT_EQ(p.options.csv, "r.csv");
    EXPECT_EQ(p.options.device.ports.rx_timeout, 300'000);
    EXPECT_EQ(p.options.device.ports.com1, "tcp:h:1");
    EXPECT_EQ(p.options.device.ports.trace_path, "t.log");
    // Zero is the lowest number taken and has to arrive as a number given, not be mistaken for the
    // option being left out.
    EXPECT_EQ(p.options.retries, 0);
    EXPECT_EQ(p.options.wait, 30);
  }
  // Neither option needs a command, but --log-every is accepted only together with --log, as the
  // usage errors above show.
  const Parsed console = parse({"--log=r.csv", "--log-every=60"});
  ASSERT_FALSE(console.status) << console.err;
  EXPECT_EQ(console.options.log, "r.csv");
  EXPECT_EQ(console.options.log_every, 60);
}

// The service takes the commands' line options and its own, in either form; --poll adds up.
TEST(CommandLine, TheServiceItsOwnOptionsAndTheLines) {
  const Parsed p = parse({"serve", "--http", "[::1]:9000", "--poll", "1b", "--poll=105", "--scan-every", "0",
                          "--db", "r.db", "--keep=7", "--store-every", "0", "--token-file", "t", "--max-clients", "8", "--baud",
                          "1200", "--port", "2", "--retries", "0", "--demo", "--allow-host", "okavin.lan",
                          "--allow-host=[fd00::5]", "--max-per-address", "4"});
  ASSERT_FALSE(p.status) << p.err;
  const auto& s = p.options.serve;
  EXPECT_EQ(p.options.command, "serve");
  // The brackets mark where an IPv6 address ends and the port begins, and are not part of the
  // host. Without them ::1:80 is refused, as its last colon could belong to either.
  EXPECT_EQ(s.http_host, "::1");
  EXPECT_EQ(s.http_port, 9000);
  // Both forms of --poll add to one list, in the order given. The numbers are hexadecimal and only
  // the low byte counts: 105 is 0x105, or 261, which leaves 0x05.
  EXPECT_EQ(s.polls, (std::vector<int>{0x1b, 0x05}));
  EXPECT_EQ(s.scan_every_min, 0);
  EXPECT_EQ(s.db, "r.db");
  EXPECT_EQ(s.keep_days, 7);
  EXPECT_EQ(s.store_every_s, 0);
  EXPECT_EQ(s.token_file, "t");
  EXPECT_EQ(s.max_clients, 8u);
  EXPECT_EQ(s.max_per_address, 4u);
  // An address in brackets is stored without them, while a host name is kept as typed.
  EXPECT_EQ(s.allow_hosts, (std::vector<std::string>{"okavin.lan", "fd00::5"}));
  EXPECT_EQ(p.options.baud, 1200);
  EXPECT_EQ(p.options.port, 2);
  EXPECT_EQ(p.options.retries, 0);
  EXPECT_TRUE(p.options.device.demo);

  // A number alone is the port, and the host then stays at the loopback address. Port 0 is
  // accepted here, unlike in --mqtt.
  const Parsed port_only = parse({"serve", "--http", "0"});
  ASSERT_FALSE(port_only.status) << port_only.err;
  EXPECT_EQ(port_only.options.serve.http_host, "127.0.0.1");
  EXPECT_EQ(port_only.options.serve.http_port, 0);

  std::string help;
  EXPECT_EQ(parse({"serve", "--help"}, &help).status, 0);
  // rfind from position 0 matches only at the very start, so nothing may be printed before the
  // usage line.
  EXPECT_EQ(help.rfind("usage: okavin serve [--port 1|2] [--baud RATE] [--retries N]", 0), 0u) << help;
  // The line break and the blanks around the name tie the match to the option's own entry in the
  // list; a mention of it in running text would not do.
  EXPECT_NE(help.find("\n  --token-file FILE  "), std::string::npos) << help;
  EXPECT_NE(help.find("Exit status of the service:"), std::string::npos) << help;
  EXPECT_EQ(help.find("--json"), std::string::npos) << "a command's own option: " << help;
}

TEST(CommandLine, TheServicesBroker) {
  const Parsed p = parse({"serve", "--demo", "--mqtt", "broker.lan", "--mqtt-user", "okavin", "--mqtt-password-file",
                          "pw", "--mqtt-tls-ca", "ca.pem", "--mqtt-prefix", "site/hall", "--mqtt-commands",
                          "--mqtt-discovery", "--bus-name", "hall-1", "--names", "names.txt"});
  ASSERT_FALSE(p.status) << p.err;
  // The broker's settings are gathered in a group of their own within the service's options.
  const auto& m = p.options.serve.mqtt;
  EXPECT_EQ(m.host, "broker.lan");
  EXPECT_EQ(m.broker_port(), 8883);  // TLS's port where none is given
  EXPECT_EQ(m.user, "okavin");
  EXPECT_EQ(m.password_file, "pw");
  EXPECT_EQ(m.prefix, "site/hall");
  EXPECT_TRUE(m.commands);
  // --mqtt-discovery was given without a value, so the default prefix is taken, and the --bus-name
  // after it is read as the next option. A prefix of one's own is joined on with an equals sign,
  // as in the loop below.
  EXPECT_EQ(m.discovery, "homeassistant");
  EXPECT_EQ(p.options.serve.bus_name, "hall-1");
  EXPECT_EQ(p.options.serve.names_file, "names.txt");

  // What is given, then the host and port it must yield. Without TLS a missing port becomes 1883,
  // and the brackets around an IPv6 address come off whether or not a port follows.
  const std::tuple<std::string, std::string, int> brokers[] = {
      {"127.0.0.1", "127.0.0.1", 1883}, {"127.0.0.1:1884", "127.0.0.1", 1884}, {"[::1]:1885", "::1", 1885}, {"[::1]", "::1", 1883}};
  for (const auto& [given, host, port] : brokers) {
    const Parsed b = parse({"serve", "--mqtt", given, "--mqtt-discovery=ha"});
    ASSERT_FALSE(b.status) << given << ": " << b.err;
    EXPECT_EQ(b.options.serve.mqtt.host, host);
    EXPECT_EQ(b.options.serve.mqtt.broker_port(), port);
    EXPECT_EQ(b.options.serve.mqtt.discovery, "ha");
  }
  // Here the text need only occur somewhere in stderr, so a row may hold just the start of its
  // message. The prefixes refused have an empty level (a//b, /a) or one of MQTT's wildcards, + and
  // #, which a topic published to may not contain.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"serve", "--mqtt", "::1"}, "--mqtt takes HOST[:PORT]"},
      {{"serve", "--mqtt", "h:0"}, "--mqtt takes HOST[:PORT]"},
      {{"serve", "--mqtt", "h:"}, "--mqtt takes HOST[:PORT]"},
      {{"serve", "--mqtt", ":1883"}, "--mqtt takes HOST[:PORT]"},
      {{"serve", "--mqtt-commands"}, "the --mqtt-... options go with --mqtt HOST"},
      {{"serve", "--mqtt", "h", "--mqtt-password-file", "pw"}, "--mqtt-password-file goes with --mqtt-user"},
      {{"serve", "--mqtt", "h", "--mqtt-prefix", "a/+/b"}, "--mqtt-prefix takes topic levels"},
      {{"serve", "--mqtt", "h", "--mqtt-prefix", "a//b"}, "--mqtt-prefix takes topic levels"},
      {{"serve", "--mqtt", "h", "--mqtt-prefix", "/a"}, "--mqtt-prefix takes topic levels"},
      {{"serve", "--mqtt", "h", "--mqtt-discovery=#"}, "--mqtt-discovery= takes a topic prefix"},
      {{"serve", "--bus-name", "hall 1"}, "--bus-name takes 1 to 64 letters, digits, _ or -"},
      {{"serve", "--bus-name", "hall/1"}, "--bus-name takes 1 to 64 letters, digits, _ or -"},
      {{"scan", "--mqtt", "h"}, "--mqtt is for okavin serve"},
  };
  for (const auto& [words, message] : refused) {
    const Parsed r = parse(words);
    EXPECT_EQ(r.status, 2) << words.back();
    EXPECT_NE(r.err.find(message), std::string::npos) << words.back() << ": " << r.err;
  }
}

// The parser itself turns the state into "on" or "off", so the code that runs the command meets
// two spellings only. The address beside it is left as typed.
TEST(CommandLine, RelayTakesOnAndOffInAnyCaseAndOneAndZero) {
  const struct {
    const char* word;
    const char* taken;
  } cases[] = {{"on", "on"}, {"ON", "on"}, {"On", "on"}, {"1", "on"},
               {"off", "off"}, {"OFF", "off"}, {"oFf", "off"}, {"0", "off"}};
  for (const auto& c : cases) {
    const Parsed p = parse({"relay", "1b", c.word});
    ASSERT_FALSE(p.status) << c.word << ": " << p.err;
    EXPECT_EQ(p.options.operands, (std::vector<std::string>{"1b", c.taken})) << c.word;
  }
}

// Each command has its own help and its own usage line; the program's help lists them all.
TEST(CommandLine, EachCommandItsOwnHelpAndUsage) {
  // Three ways to ask for the same page; in the last, --help comes before the command and another
  // option follows, and it must still be scan's help. The type is written out because it cannot be
  // deduced from nested braces.
  for (const auto& words : std::vector<std::vector<std::string>>{{"scan", "--help"}, {"help", "scan"},
                                                                  {"--help", "scan", "--json"}}) {
    std::string out;
    const Parsed p = parse(words, &out);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(out.rfind("usage: okavin scan [--port 1|2]", 0), 0u) << out;
    EXPECT_NE(out.find("Check active: sweeps"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  --wait SECONDS   "), std::string::npos) << out;
    EXPECT_NE(out.find("\n  --com1 DEV       "), std::string::npos) << out;
    // Options that belong to other commands or to the console must be left out of this page, so an
    // option added to the wrong group is noticed here.
    EXPECT_EQ(out.find("--passes"), std::string::npos) << "poll's own option: " << out;
    EXPECT_EQ(out.find("--log FILE"), std::string::npos) << "the console's own option: " << out;
  }
  std::string poll;
  EXPECT_EQ(parse({"help", "poll"}, &poll).status, 0);
  EXPECT_EQ(poll.rfind("usage: okavin poll ADDR [--port 1|2]", 0), 0u) << poll;
  EXPECT_NE(poll.find("\n  --passes N       poll: refresh passes"), std::string::npos) << poll;

  std::string all;
  EXPECT_EQ(parse({"help"}, &all).status, 0);
  // Each text may stand anywhere in the help, as their order is not checked. Those that begin with
  // a line break must start a line, and their blanks hold the columns in place.
  for (const char* line : {"usage: okavin [--com1 DEV]", "\n       okavin COMMAND [OPERANDS]",
                           "\n  setup ADDR C L D P R   Setup:", "\n  help [COMMAND]", "\n  --log-every SECONDS",
                           "\n  --passes N       ", "Exit status of the console:", "Exit status of a command:"})
    EXPECT_NE(all.find(line), std::string::npos) << line << " in\n" << all;

  // A usage error names the command's own syntax, or the program's usage without a command.
  const Parsed bad = parse({"poll", "--baud", "7"});
  EXPECT_EQ(bad.status, kUsageError);
  // The line break before "usage" puts it on a line of its own after the message.
  EXPECT_NE(bad.err.find("\nusage: okavin poll ADDR [--port 1|2]"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("okavin COMMAND"), std::string::npos) << bad.err;
  const Parsed early = parse({"--baud", "7", "relay", "1b", "on"});  // the command comes after the fault
  // The fault in --baud is met before the command is reached, yet the usage shown is relay's: the
  // command has to be looked for in the words beyond the one at fault.
  EXPECT_NE(early.err.find("\nusage: okavin relay ADDR on|off"), std::string::npos) << early.err;
  const Parsed none = parse({"--frob"});
  // With no command among the words, the program's own usage is shown, the very text that must be
  // absent when poll is named above.
  EXPECT_NE(none.err.find("\n       okavin COMMAND [OPERANDS]"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace okavin::testing
