// What clients may send: the node address of a path, the operations' bodies turned into the operands
// the console's prompts take, and every way a request can be wrong, told before anything is queued;
// times as clients write them, and a pass's readings as the service keeps them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/uart.hpp"
#include "operations/operation_table.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"
#include "service/requests.hpp"
#include "service/results.hpp"
#include "support/realtime.hpp"

namespace okavin::service {
namespace {

TEST(Requests, AddressesAreHexadecimalFrom1ToFf) {
  const std::vector<std::pair<std::string, int>> good = {{"1", 1},       {"10", 0x10},  {"1b", 0x1b}, {"1B", 0x1b},
                                                          {"0x1b", 0x1b}, {"0X1B", 0x1b}, {"ff", 0xff}, {"001b", 0x1b}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_address(text), value) << text;
  for (const std::string bad : {"", "0", "0x0", "100", "0x100", "-1", "+5", "0x", "5 ", "1g", "1e2", "0000001b"})
    EXPECT_FALSE(parse_address(bad)) << bad;
}

TEST(Requests, BodiesBecomeTheOperandsThePromptsTake) {
  struct Case {
    std::string address, op, body;
    std::vector<std::string> operands;
  };
  const std::vector<Case> cases = {
      {"0x1b", "relay", R"({"state":"on"})", {"1b", "on"}},
      {"5", "relay", R"({"state":"OFF"})", {"5", "off"}},
      {"5", "relay", R"({"state":1})", {"5", "on"}},
      {"5", "relay", R"({"state":"0"})", {"5", "off"}},
      {"5", "relay", R"({"state":false})", {"5", "off"}},
      {"5", "preset", R"({"value":"123456"})", {"5", "123456"}},
      {"c8", "divider", R"({"value":"00 10a"})", {"c8", "00 10a"}},
      {"5", "reset", "{}", {"5"}},
      {"5", "reset", "", {"5"}},
      {"5", "setup", R"({"count":1,"loop":0,"debounce":1,"power_on":0,"delay":9})", {"5", "1", "0", "1", "0", "9"}},
      {"5", "setup", R"({"count":"1","loop":"0","debounce":"0","power_on":"1","delay":"3"})", {"5", "1", "0", "0", "1", "3"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto r = parse_operation(c.address, c.op, c.body, error);
    ASSERT_TRUE(r) << c.op << " " << c.body << ": " << error;
    EXPECT_EQ(r->command, c.op);
    EXPECT_EQ(r->operands, c.operands) << c.body;
  }
}

// A field given as a string takes exactly what the command line takes for that operand, in the same
// form, for every operand of every operation on one node.
TEST(Requests, AFieldTakesWhatTheCommandLineTakes) {
  const std::vector<std::string> texts = {"on", "ON", "Off", "1", "0", "2", "onn", "", "9", "a", "10", "0x1",
                                          "-1", "123456", "12345", "1234567", "12\t456"};
  int compared = 0;
  for (const OperationSpec& op : operation_table()) {
    if (op.finds != Finds::answer) continue;
    for (std::size_t i = 1; i < op.operands.size(); ++i) {
      for (const std::string& text : texts) {
        // The other fields as the command line would have them, this one as `text`.
        Json body = Json::object();
        std::vector<std::string> words = {"5"};
        for (std::size_t k = 1; k < op.operands.size(); ++k) {
          const Operand& other = op.operands[k];
          const std::string word = k == i ? text : other.holds == Holds::characters ? "123456" : other.holds == Holds::relay_state ? "on" : "0";
          body[other.key] = word;
          words.push_back(word);
        }
        std::vector<std::string> taken = words;
        const bool command_takes = !take_operands(op, taken);
        std::string error;
        const auto request = parse_operation("5", op.name, body.dump(), error);
        EXPECT_EQ(request.has_value(), command_takes) << op.name << " " << body.dump() << ": " << error;
        if (request && command_takes) {
          EXPECT_EQ(request->operands, taken) << op.name << " " << body.dump();
        } else if (!request) {
          EXPECT_NE(error.find("\"" + std::string(op.operands[i].key) + "\" must be"), std::string::npos) << error;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(Requests, EveryWrongRequestIsToldWhatIsWrong) {
  struct Case {
    std::string address, op, body, says;
  };
  const std::vector<Case> cases = {
      {"0", "relay", R"({"state":"on"})", "node address must be 1 to ff"},
      {"100", "reset", "{}", "node address"},
      {"27z", "reset", "{}", "node address"},
      {"5", "poll", "{}", "no such operation"},
      {"5", "relay", R"({"state":"on")", "not JSON"},
      {"5", "relay", R"(["on"])", "JSON object"},
      {"5", "relay", R"({"state":"on","force":true})", "unknown field \"force\""},
      {"5", "relay", R"({})", "missing field \"state\""},
      {"5", "relay", R"({"state":2})", "\"state\" must be on or off (or 1 or 0), or true or false"},
      {"5", "relay", R"({"state":1.0})", "\"state\" must be"},
      {"5", "relay", R"({"state":null})", "\"state\" must be"},
      {"5", "preset", R"({"value":123456})", "exactly six"},
      {"5", "divider", "{\"value\":\"12345\\n\"}", "printable"},
      {"5", "reset", R"({"now":true})", "unknown field"},
      {"5", "setup", R"({"count":2,"loop":0,"debounce":0,"power_on":0,"delay":0})", "\"count\" must be 0 or 1"},
      {"5", "setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0,"delay":10})", "\"delay\" must be a control delay from 0 to 9"},
      {"5", "setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0,"delay":-1})", "\"delay\" must be"},
      {"5", "setup", R"({"count":0,"loop":0,"debounce":0,"power_on":0,"delay":1.5})", "\"delay\" must be"},
      {"5", "setup", R"({"count":true,"loop":0,"debounce":0,"power_on":0,"delay":1})", "\"count\" must be"},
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
  // An offset is taken off to reach UTC: 13:57:09+01:00 and 07:57:09-0500 are both 12:57:09Z.
  // Without one the time is read as UTC, and parts left out are zero, so 12:57 falls 9000 ms
  // before t.
  const std::vector<std::pair<std::string, long long>> good = {
      {"2024-03-05T12:57:09Z", t},          {"2024-03-05T12:57:09.250Z", t + 250},
      {"2024-03-05T13:57:09+01:00", t},     {"2024-03-05T07:57:09-0500", t},
      {"2024-03-05T12:57:09", t},           {"2024-03-05 12:57", t - 9000},
      {"2024-03-05", t - (12 * 3600 + 57 * 60 + 9) * 1000LL},
  };
  for (const auto& [text, ms] : good) EXPECT_EQ(parse_iso(text), ms) << text;
  for (const std::string bad : {"", "yesterday", "2024-13-01", "2024-03-05T25:00:00Z", "2024-03-05T12:57:09+1", "1709643429"})
    EXPECT_FALSE(parse_iso(bad)) << bad;
  // Milliseconds are padded to three digits: 42 becomes .042.
  EXPECT_EQ(iso_utc(SystemTime(std::chrono::milliseconds(t + 42))), "2024-03-05T12:57:09.042Z");
}

struct Readings : okavin::test::RealTime<Readings> {};

// A pass as the service keeps it holds what a command would log: a reading only where every receive
// came in clean and the reply's head in its place, the sweep's verdict only where it stands.
TEST_F(Readings, APassHoldsOnlyWhatTheNodeSent) {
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
  // The service's object of each node is the command's, with when it was read and whether it is stale.
  for (std::size_t k = 0; k < 5; ++k) {
    Json j = r.nodes[k].json();
    EXPECT_EQ(j["stale"], false);
    j.erase("time");
    j.erase("stale");
    EXPECT_EQ(j, node_json(pass.nodes[k])) << k;
  }
}

}  // namespace
}  // namespace okavin::service
