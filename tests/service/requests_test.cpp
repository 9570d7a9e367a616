// What clients may send: the node address of a path, the operations' bodies turned into the operands
// the console's prompts take, and every way a request can be wrong, told before anything is queued;
// times as clients write them, and a pass's readings as the service keeps them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/uart.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"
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

// A pass as the service keeps it holds what a command would log: a reading only where every receive
// came in clean and the reply's head in its place, the sweep's verdict only where it stands.
TEST(Readings, APassHoldsOnlyWhatTheNodeSent) {
  auto answered = [](int address) {
    NodeReading n{address, true, Reason::none, {0x00, kStx, address, kPoll, 6}, {}, "000123"};
    for (int k = 0; k < 6; ++k) n.words[k] = "000123"[k];
    return n;
  };
  PollPass pass;
  pass.start = 0x105;  // as typed; its byte on the wire
  pass.nodes[0] = answered(5);
  pass.nodes[1] = answered(6);
  pass.nodes[1].dropped[2] = 7;  // another node's reply where the head should be
  pass.nodes[2] = answered(7);
  pass.nodes[2].words[4] |= kTimedOut << 8;
  pass.nodes[3] = answered(8);
  pass.nodes[3].not_judged = Reason::bytes_during_probe;
  pass.nodes[4] = {9, false, Reason::none, {}, {}, " ERR! "};
  const PassResult r = pass_result(pass, SystemTime(), 1.5);
  ASSERT_EQ(r.nodes.size(), 9u);
  EXPECT_EQ(r.start, 5);
  EXPECT_EQ(r.nodes[0].reading, "000123");
  EXPECT_EQ(r.nodes[0].answered, true);
  const struct {
    std::size_t k;
    std::optional<bool> answered;
    bool judged, unclean;
    std::string reason;
  } none[] = {
      {1, true, true, true, "the reply was not where the reading is taken from"},
      {2, true, true, true, "a receive timed out"},
      {3, std::nullopt, false, false, "bytes came in while the probe went out"},
      {4, false, true, false, "no answer to the sweep"},
  };
  for (const auto& c : none) {
    const PolledNode& n = r.nodes[c.k];
    EXPECT_FALSE(n.reading) << c.k;
    EXPECT_EQ(n.answered, c.answered) << c.k;
    EXPECT_EQ(n.judged, c.judged) << c.k;
    EXPECT_EQ(n.unclean, c.unclean) << c.k;
    EXPECT_EQ(n.reason, c.reason) << c.k;
    EXPECT_TRUE(n.json()["reading"].is_null()) << c.k;
  }
}

}  // namespace
}  // namespace okavin::service
