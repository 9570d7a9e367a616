// The shared device-option parser: what each option sets, what it refuses, and what it leaves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/device_options.hpp"

namespace okavin {
namespace {

struct Outcome {
  DeviceOptions options;
  std::vector<std::string> others;  // words that were no device option, in order
  std::string error;
};

Outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "okavin");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  ArgReader args(static_cast<int>(argv.size()), argv.data());
  Outcome out;
  while (!args.done() && out.error.empty()) {
    const std::string word(args.next());
    if (take_device_option(word, args, out.options, out.error) == Taken::no)
      out.others.push_back(word);
  }
  if (out.error.empty())
    if (const auto clash = check_device_options(out.options)) out.error = *clash;
  return out;
}

TEST(DeviceOptions, TakesEachOptionAndLeavesOtherWords) {
  const Outcome o = parse({"scan", "--com1", "/dev/ttyUSB0", "--json", "--com2", "tcp:h:1",
                           "--rx-timeout", "250", "--trace", "t.log", "9"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.options.ports.com1, "/dev/ttyUSB0");
  EXPECT_EQ(o.options.ports.com2, "tcp:h:1");
  EXPECT_EQ(o.options.ports.rx_timeout, 250'000);
  EXPECT_EQ(o.options.ports.trace_path, "t.log");
  EXPECT_TRUE(o.options.com_given);
  EXPECT_FALSE(o.options.demo);
  EXPECT_EQ(o.others, (std::vector<std::string>{"scan", "--json", "9"}));
}

TEST(DeviceOptions, DefaultsWhenNoneGiven) {
  const Outcome o = parse({});
  EXPECT_EQ(o.options.ports.com1, "/dev/ttyS0");
  EXPECT_EQ(o.options.ports.com2, "/dev/ttyS1");
  EXPECT_EQ(o.options.ports.rx_timeout, 100'000);
  EXPECT_EQ(o.options.ports.trace_path, "");
}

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
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(parse(c.words).error, c.error) << shown;
  }
  EXPECT_EQ(parse({"--rx-timeout", "60000"}).options.ports.rx_timeout, 60'000'000);
}

}  // namespace
}  // namespace okavin
