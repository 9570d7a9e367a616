// What clients may send: the node address of a path, the operations' bodies turned into the operands
// the console's prompts take, and every way a request can be wrong, told before anything is queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/requests.hpp"
#include "service/results.hpp"

namespace okavin::service {
namespace {

TEST(Requests, AddressesAreDecimalOrHexadecimalFrom1To255) {
  const std::vector<std::pair<std::string, int>> good = {{"1", 1}, {"27", 27}, {"0x1b", 27}, {"0X1B", 27},
                                                          {"255", 255}, {"0xff", 255}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_address(text), value) << text;
  for (const std::string bad : {"", "0", "0x0", "256", "0x100", "1b", "-1", "+5", "0x", "5 ", "1e2", "000000027"})
    EXPECT_FALSE(parse_address(bad)) << bad;
}

TEST(Requests, BodiesBecomeTheOperandsThePromptsTake) {
  struct Case {
    std::string address, op, body;
    std::string command;
    std::vector<std::string> operands;
  };
  const std::vector<Case> cases = {
      {"0x1b", "relay", R"({"state":"on"})", "relay", {"1b", "on"}},
      {"5", "relay", R"({"state":"off"})", "relay", {"5", "off"}},
      {"5", "preset", R"({"value":"123456"})", "preset", {"5", "123456"}},
      {"200", "divider", R"({"value":"00 10a"})", "divider", {"c8", "00 10a"}},
      {"5", "reset", "{}", "reset", {"5"}},
      {"5", "reset", "", "reset", {"5"}},
      {"5", "setup", R"({"count":1,"loop":0,"debounce":1,"power_on":0,"delay":9})", "setup",
       {"5", "1", "0", "1", "0", "9"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto r = parse_operation(c.address, c.op, c.body, error);
    ASSERT_TRUE(r) << c.op << " " << c.body << ": " << error;
    EXPECT_EQ(r->command, c.command);
    EXPECT_EQ(r->operands, c.operands);
  }
}

TEST(Requests, EveryWrongRequestIsToldWhatIsWrong) {
  struct Case {
    std::string address, op, body, says;
  };
  const std::vector<Case> cases = {
      {"0", "relay", R"({"state":"on"})", "node address"},
      {"0x100", "reset", "{}", "node address"},
      {"5", "relay", R"({"state":"on")", "not JSON"},
      {"5", "relay", R"(["on"])", "JSON object"},
      {"5", "relay", R"({"state":"on","force":true})", "unknown field \"force\""},
      {"5", "relay", R"({})", "missing field \"state\""},
      {"5", "relay", R"({"state":1})", "\"on\" or \"off\""},
      {"5", "relay", R"({"state":"ON"})", "\"on\" or \"off\""},
      {"5", "preset", R"({"value":"12345"})", "exactly six"},
      {"5", "preset", R"({"value":"1234567"})", "exactly six"},
      {"5", "preset", R"({"value":123456})", "exactly six"},
      {"5", "divider", "{\"value\":\"12345\\n\"}", "printable"},
      {"5", "reset", R"({"now":true})", "unknown field"},
      {"5", "setup", R"({"count":2,"loop":0,"debounce":0,"power_on":0,"delay":0})", "\"count\" must be"},
      {"5", "setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0,"delay":10})", "\"delay\" must be"},
      {"5", "setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0,"delay":1.5})", "\"delay\" must be"},
      {"5", "setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0})", "missing field \"delay\""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_operation(c.address, c.op, c.body, error)) << c.body;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.body << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(empty_body(" {} ", error));
  EXPECT_FALSE(empty_body(R"({"all":true})", error));
}

TEST(Times, IsoTimesAsClientsWriteThem) {
  const long long t = 1709643429000LL;  // 2024-03-05T12:57:09Z
  const std::vector<std::pair<std::string, long long>> good = {
      {"2024-03-05T12:57:09Z", t},          {"2024-03-05T12:57:09.250Z", t + 250},
      {"2024-03-05T13:57:09+01:00", t},     {"2024-03-05T07:57:09-0500", t},
      {"2024-03-05T12:57:09", t},           {"2024-03-05 12:57", t - 9000},
      {"2024-03-05", t - (12 * 3600 + 57 * 60 + 9) * 1000LL},
  };
  for (const auto& [text, ms] : good) EXPECT_EQ(parse_iso(text), ms) << text;
  for (const std::string bad : {"", "yesterday", "2024-13-01", "2024-03-05T25:00:00Z", "2024-03-05T12:57:09+1", "1709643429"})
    EXPECT_FALSE(parse_iso(bad)) << bad;
  EXPECT_EQ(iso_utc(SystemTime(std::chrono::milliseconds(t + 42))), "2024-03-05T12:57:09.042Z");
}

}  // namespace
}  // namespace okavin::service
