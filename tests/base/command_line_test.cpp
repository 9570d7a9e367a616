// The command line from one table: what the parser makes of each kind of word, and the help and
// usage lines made from the same table.
#include "base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace okavin::cli {
namespace {

// Both bounds count as inside: 100 is taken and 101 is not. Leading zeros do not switch to octal,
// so 0010 is 10. A sign, a blank on either side, a trailing letter or a number too big for a long
// all give no value.
TEST(Decimal, DigitsOnlyWithinTheBounds) {
  const struct {
    const char* text;
    std::optional<long> value;
  } cases[] = {{"0", 0},       {"7", 7},           {"0010", 10},       {"100", 100},
               {"101", {}},    {"", {}},           {"+5", {}},         {"-5", {}},
               {" 5", {}},     {"5 ", {}},         {"5x", {}},         {"0x5", {}},
               {"1.5", {}},    {"99999999999999999999999", {}}};
  // The brackets make a leading or trailing blank visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(decimal(c.text, 0, 100), c.value) << "[" << c.text << "]";
}

struct Seen {
  std::vector<std::string> taken;  // "name=value", "name" for a flag, "name!" for a missing value
};

std::vector<Option> table(Seen& seen) {
  // The handler copies the name, because this parameter is gone once note returns, but keeps a
  // reference to seen. The Seen must therefore outlive the table.
  auto note = [&seen](std::string name) {
    return [&seen, name](const char* value) -> std::string {
      // A null value is kept apart from an empty one: --baud= records "baud=", while --json, which
      // has no value to give, passes null and records "json!".
      seen.taken.push_back(value ? name + "=" + value : name + "!");
      return "";
    };
  };
  // The order matters: Parsed::given holds positions in this vector (baud 0, json 1, rs485 2, help
  // 3), and the help and usage lines follow it too.
  std::vector<Option> t;
  t.emplace_back("baud", Arg::required, "RATE", "the rate", note("baud"));
  t.emplace_back("json", Arg::none, "", "one object\nper result", note("json"));
  t.emplace_back("rs485", Arg::optional, "LIST", "the mode", note("rs485"));
  t.push_back(Option("help", Arg::none, "", "this help", note("help")).also('h'));
  t.push_back(Option("listen", Arg::required, "[HOST:]PORT", "serve over TCP", note("listen")));
  t.push_back(Option("secret", Arg::none, "", "", note("secret")).unlisted());
  return t;
}

Parsed parse(std::vector<std::string> words, Seen& seen) {
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  // The pointers reach into the strings of words, so they are taken only after the insert, which
  // may move those strings.
  for (auto& w : words) argv.push_back(w.data());
  return cli::parse(static_cast<int>(argv.size()), argv.data(), table(seen));
}

TEST(CommandLineTable, EachKindOfWord) {
  Seen seen;
  const Parsed p = parse({"scan", "--baud", "1200", "-1", "--json", "-", "--rs485", "x", "--rs485=a,b",
                          "--baud=", "-h", "--", "--json", "-2"},
                         seen);
  EXPECT_EQ(p.error, "");
  // A negative number and a single dash are operands, not options. So is x, because an optional
  // value is taken only when joined with an equals sign, as in --rs485=a,b.
  EXPECT_EQ(p.operands, (std::vector<std::string>{"scan", "-1", "-", "x", "--json", "-2"}));
  // The number of operands in front of the double dash: scan, -1, - and x.
  EXPECT_EQ(p.after_dashes, 4u);
  EXPECT_EQ(seen.taken, (std::vector<std::string>{"baud=1200", "json!", "rs485!", "rs485=a,b", "baud=", "help!"}));
  EXPECT_EQ(p.given, (std::vector<std::size_t>{0, 1, 2, 2, 0, 3}));

  const struct {
    std::vector<std::string> words;
    const char* error;
  } faults[] = {
      {{"--ba", "1"}, "unknown option --ba"},  // an abbreviation
      {{"--frob=1"}, "unknown option --frob=1"},
      {{"-x"}, "unknown option -x"},
      {{"--json=1"}, "--json takes no value"},
      {{"--secret", "--nothing", "--json=1"}, "unknown option --nothing"},  // the first fault is told
  };
  for (const auto& f : faults) {
    Seen s;
    EXPECT_EQ(parse(f.words, s).error, f.error) << f.words.front();
  }
  Seen missing;
  EXPECT_EQ(parse({"--baud"}, missing).error, "");
  EXPECT_EQ(missing.taken, std::vector<std::string>{"baud!"});  // the option says what it needs
}

TEST(CommandLineTable, HelpAndUsageFromTheTable) {
  Seen seen;
  const auto t = table(seen);
  auto all = [](const Option&) { return true; };
  // Help texts start at column 16. The --rs485 label is itself 16 characters wide, so two blanks
  // follow it instead of padding. The unlisted secret stays out although the filter lets
  // everything through.
  EXPECT_EQ(help_lines(t, all, 16),
            "  --baud RATE   the rate\n"
            "  --json        one object\n"
            "                per result\n"
            "  --rs485[=LIST]  the mode\n"
            "  --help        this help\n"
            "  --listen [HOST:]PORT  serve over TCP\n");
  // The indent of 15 is the length of "usage: program" and a blank. The second line is exactly 40
  // wide (15 + 16 + 1 + 8), so the limit itself still fits, and an item is not broken at its own
  // blank.
  EXPECT_EQ(wrap("usage: program", usage_items(t, all), 15, 40),
            "usage: program [--baud RATE] [--json]\n"
            "               [--rs485[=LIST]] [--help]\n"
            "               [--listen [HOST:]PORT]\n");
  EXPECT_EQ(completion_lines(t),
            "option --baud value\noption --json flag\noption --rs485 optional\noption --help flag\n"
            "option --listen value\n");
}

}  // namespace
}  // namespace okavin::cli
