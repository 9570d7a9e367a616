// The device options' entries of the command line: what each option sets, what it refuses, and what
// it leaves to the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/device_options.hpp"

namespace okavin {
namespace {

// What one command line came to: the options it set, the words left over, and the first error
// found, empty when there was none.
struct Outcome {
  DeviceOptions options;
  std::vector<std::string> others;  // the operands, in order
  std::string error;
};

// Runs a command line through the same two steps for every test: cli::parse against a table
// holding only the device options, then the check of the options against each other. The program
// name goes in front because parsing takes argv[0] as that and does not return it among the
// operands.
Outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "okavin");
  // These pointers reach into the strings of `words`, so `words` must not grow or change from here
  // until cli::parse returns.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  Outcome out;
  std::vector<cli::Option> table;
  // The table is tied to out.options before any word is read; parsing then fills that object, so
  // `out` has to exist first and outlive the table's use.
  add_device_options(table, out.options, 0);
  const cli::Parsed parsed = cli::parse(static_cast<int>(argv.size()), argv.data(), table);
  out.others = parsed.operands;
  out.error = parsed.error;
  // Clashes are looked for only after a parse without error, so a parse error is never overwritten
  // by a later message.
  if (out.error.empty())
    if (const auto clash = check_device_options(out.options)) out.error = *clash;
  return out;
}

TEST(DeviceOptions, TakesEachOptionAndLeavesOtherWords) {
  const Outcome o = parse({"scan", "--com1", "/dev/ttyUSB0", "--com2", "tcp:h:1",
                           "--rx-timeout", "250", "--trace", "t.log", "9"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.options.ports.com1, "/dev/ttyUSB0");
  EXPECT_EQ(o.options.ports.com2, "tcp:h:1");
  // Typed in milliseconds but kept in microseconds: 250 becomes 250 * 1000 = 250'000.
  EXPECT_EQ(o.options.ports.rx_timeout, 250'000);
  EXPECT_EQ(o.options.ports.trace_path, "t.log");
  EXPECT_TRUE(o.options.com_given);
  EXPECT_FALSE(o.options.demo);
  // Operands keep their order even with options between them; "250" is missing here because
  // --rx-timeout consumed it as its value.
  EXPECT_EQ(o.others, (std::vector<std::string>{"scan", "9"}));
}

TEST(DeviceOptions, DefaultsWhenNoneGiven) {
  const Outcome o = parse({});
  EXPECT_EQ(o.options.ports.com1, "/dev/ttyS0");
  EXPECT_EQ(o.options.ports.com2, "/dev/ttyS1");
  EXPECT_EQ(o.options.ports.rx_timeout, 100'000);
  EXPECT_EQ(o.options.ports.trace_path, "");
}

// The timeout cases sit on both sides of the range: 0 and 60001 are just outside it, "12a" starts
// as a number but does not end as one, and "-5" is taken as a bad value, not as another option.
TEST(DeviceOptions, RefusesBadValuesAndClashes) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--com1"}, "--com1 needs a device"},
      {{"--com2", ""}, "--com2 needs a device"},
      {{"--trace"}, "--trace needs a file name"},
      {{"--rx-timeout"}, "--rx-timeout needs milliseconds from 1 to 60000"},
      {{"--rx-timeout", "0"}, "--rx-timeout needs milliseconds from 1 to 60000"},
      {{"--rx-timeout", "60001"}, "--rx-timeout needs milliseconds from 1 to 60000"},
      {{"--rx-timeout", "12a"}, "--rx-timeout needs milliseconds from 1 to 60000"},
      {{"--rx-timeout", "-5"}, "--rx-timeout needs milliseconds from 1 to 60000"},
      {{"--demo", "--com2", "/dev/ttyS3"}, "--demo brings its own ports; leave out --com1 and --com2"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep an empty word visible in a failure message: the second case shows as
    // [--com2][].
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(parse(c.words).error, c.error) << shown;
  }
  // The upper limit itself is accepted.
  EXPECT_EQ(parse({"--rx-timeout", "60000"}).options.ports.rx_timeout, 60'000'000);
}

TEST(DeviceOptions, EchoAndRs485) {
  const Outcome plain = parse({"--com1", "/dev/ttyUSB0"});
  EXPECT_FALSE(plain.options.ports.echo);
  EXPECT_FALSE(plain.options.ports.rs485);

  // One list sets three things at once; delay-before is left out of it and so must stay at 0.
  const Outcome both = parse({"--echo", "--rs485=rts-on-send=low,delay-after=3,rx-during-tx", "--com1", "/dev/ttyS4"});
  ASSERT_EQ(both.error, "");
  EXPECT_TRUE(both.options.ports.echo);
  ASSERT_TRUE(both.options.ports.rs485);
  EXPECT_FALSE(both.options.ports.rs485->rts_high_on_send);
  EXPECT_EQ(both.options.ports.rs485->delay_after_ms, 3u);
  EXPECT_EQ(both.options.ports.rs485->delay_before_ms, 0u);
  EXPECT_TRUE(both.options.ports.rs485->rx_during_tx);

  // Without a list: the defaults. The list is never the next word, which stays for the caller.
  const Outcome bare = parse({"--rs485", "delay-before=5"});
  ASSERT_EQ(bare.error, "");
  ASSERT_TRUE(bare.options.ports.rs485);
  EXPECT_TRUE(bare.options.ports.rs485->rts_high_on_send);
  EXPECT_EQ(bare.options.ports.rs485->delay_before_ms, 0u);
  // Had the next word been taken as the list, delay_before_ms would be 5 and no operand would
  // remain.
  EXPECT_EQ(bare.others, std::vector<std::string>{"delay-before=5"});

  // --echo goes with --demo: the demo bus echoes then.
  EXPECT_EQ(parse({"--demo", "--echo"}).error, "");

  // The device server cases put the option before and after the port, and on either port, so the
  // refusal cannot depend on the order of the words.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } refused[] = {
      {{"--rs485="}, "--rs485= needs settings after the ="},
      {{"--rs485=delay-before=500"}, "--rs485 delay-before needs milliseconds from 0 to 100"},
      {{"--rs485", "--com2", "tcp:192.0.2.1:4001"},
       "--rs485 sets a serial port of this computer; tcp:192.0.2.1:4001 is a device server's"},
      {{"--com1", "tcp:h:1", "--rs485=rts-on-send=low"},
       "--rs485 sets a serial port of this computer; tcp:h:1 is a device server's"},
      {{"--rs485", "--com1", "rfc2217:[::1]:2000"},
       "--rs485 sets a serial port of this computer; rfc2217:[::1]:2000 is a device server's"},
      {{"--demo", "--rs485"},
       "--rs485 needs a serial port; the --demo bus is a pseudo-terminal, which has none"},
      {{"--rs485x"}, "unknown option --rs485x"},
  };
  for (const auto& c : refused) EXPECT_EQ(parse(c.words).error, c.error) << c.words.front();
}

}  // namespace
}  // namespace okavin
