// The gateway's register map without a socket: which requests are served and which exception
// answers the others, the tables a node's state makes, what a write puts on the queue, and how a
// verdict becomes an acknowledgement or an exception.
#include <gtest/gtest.h>

#include <variant>

#include "service/modbus_map.hpp"
#include "service/modbus_state.hpp"

namespace okavin::service::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 0 when served, the exception's code when refused, -1 when the frame ends its connection.
int outcome(const std::variant<Asked, Refusal, Malformed>& r) {
  // The code that the variant's Refusal carries is passed on as a number, so the tables below can
  // hold plain integers. The codes they expect start at 1, which leaves 0 and -1 free for the
  // other two outcomes.
  if (std::holds_alternative<Asked>(r)) return 0;
  if (const auto* refusal = std::get_if<Refusal>(&r)) return static_cast<int>(refusal->exception);
  return -1;
}

// Requests go straight into read_request as unit, PDU and the writes switch, with no MBAP header.
// A PDU is the function code followed by big-endian fields, so 04 00 08 00 02 asks for two
// registers from address 8; that range ends at 9, one past the last of the nine.
TEST(ModbusRequests, WhichAreServedAndWhichRefusedWithWhat) {
  struct Case {
    const char* what;
    int unit;
    Bytes pdu;
    bool writes;
    // In terms of outcome(): 0, an exception code or -1.
    int expected;
  };
  // Some rows break more than one rule and so pin which check wins. 126 registers from address 0
  // also run past the nine of the map, yet the answer is 3, because a quantity over the protocol's
  // limit of 125 is refused before the range is looked at.
  const std::vector<Case> cases = {
      {"input registers, the whole map", 0x1b, {0x04, 0, 0, 0, 9}, false, 0},
      {"discrete inputs", 1, {0x02, 0, 0, 0, 3}, false, 0},
      {"coils", 1, {0x01, 0, 0, 0, 2}, false, 0},
      {"holding registers", 1, {0x03, 0, 3, 0, 3}, false, 0},
      {"the last unit", 247, {0x04, 0, 0, 0, 1}, false, 0},
      {"a register past the map", 1, {0x04, 0, 8, 0, 2}, false, 0x02},
      {"a discrete input past the map", 1, {0x02, 0, 3, 0, 1}, false, 0x02},
      {"a coil past the map", 1, {0x05, 0, 2, 0xFF, 0}, true, 0x02},
      {"quantity 0", 1, {0x04, 0, 0, 0, 0}, false, 0x03},
      {"126 registers", 1, {0x04, 0, 0, 0, 126}, false, 0x03},
      {"unit 0", 0, {0x04, 0, 0, 0, 1}, false, 0x0A},
      {"unit 248", 248, {0x04, 0, 0, 0, 1}, false, 0x0A},
      {"a function not served (device identification)", 1, {0x2B, 0x0E, 1, 0}, false, 0x01},
      {"write single register: not served", 1, {0x06, 0, 0, 0x31, 0x32}, true, 0x01},
      {"a write without --modbus-writes", 1, {0x05, 0, 0, 0xFF, 0}, false, 0x01},
      {"registers written without --modbus-writes", 1, {0x10, 0, 0, 0, 3, 6, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30}, false, 0x01},
      {"a coil written 1234", 1, {0x05, 0, 0, 0x12, 0x34}, true, 0x03},
      {"coils whose byte count is not their quantity's", 1, {0x0F, 0, 0, 0, 2, 2, 1, 0}, true, 0x03},
      {"registers whose byte count is not their quantity's", 1, {0x10, 0, 0, 0, 3, 5, 0x30, 0x30, 0x30, 0x30, 0x30}, true, 0x03},
      {"a read with bytes after it", 1, {0x04, 0, 0, 0, 1, 0}, false, 0x03},
      {"a read cut short", 1, {0x04, 0, 0}, false, 0x03},
      {"an exception sent as a request", 1, {0x84, 0x02}, false, -1},
      {"no function at all", 1, {}, false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_request(c.unit, c.pdu, c.writes)), c.expected) << c.what;
}

// std::get throws if the request was refused, so a refusal fails the test before a value is
// compared.
TEST(ModbusRequests, WritesAreReadAsTheirValues) {
  // The data byte 0b10 has bit 0 clear and bit 1 set, which gives coil 0 off and coil 1 on.
  const auto coils = std::get<Asked>(read_request(5, Bytes{0x0F, 0, 0, 0, 2, 1, 0b10}, true));
  EXPECT_EQ(coils.coils, (std::vector<bool>{false, true}));  // the first coil in the lowest bit
  // Register bytes come high byte first: 0x31, 0x32 become 0x3132, which keeps two characters in
  // reading order within one register.
  const auto regs = std::get<Asked>(read_request(5, Bytes{0x10, 0, 3, 0, 3, 6, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36}, true));
  EXPECT_EQ(regs.address, 3);
  EXPECT_EQ(regs.registers, (std::vector<std::uint16_t>{0x3132, 0x3334, 0x3536}));
  // FF 00 is the protocol's "on" for a single coil. It arrives as a vector of one, the same form
  // as function 0x0F gives, so both can be planned alike.
  const auto one = std::get<Asked>(read_request(5, Bytes{0x05, 0, 0, 0xFF, 0}, true));
  EXPECT_EQ(one.coils, std::vector<bool>{true});
}

// Builds the request by hand rather than through read_request, so that refuse_read is tested on
// the node's state alone. The unit matches the address of the snapshots used with it.
Asked ask(int function, int address, int count) {
  Asked a;
  a.unit = 5;
  a.function = function;
  a.address = address;
  a.count = count;
  return a;
}

// The healthy state from which the cases below are made by changing only the fields that matter to
// them.
NodeSnapshot answered(const std::string& reading) {
  NodeSnapshot n;
  n.address = 5;
  n.polled = n.answered = n.judged = true;
  n.reading = reading;
  return n;
}

// The reading's registers give an exception wherever its value does not stand; the status beside it
// (counts, seconds since the last answer, the discrete inputs) is answered all the same, so that a
// client can read what the node's state is.
TEST(ModbusReads, AReadingThatDoesNotStandIsAnException) {
  NodeSnapshot stale = answered("000123");
  stale.stale = true;
  NodeSnapshot not_judged = answered("000123");
  not_judged.judged = false;
  not_judged.answered = false;
  not_judged.reading.reset();
  not_judged.why = "bytes came in while the probe went out";
  // Still judged, unlike the case above: a verdict of silence is 0x0B, while the lack of a verdict
  // is 0x04.
  NodeSnapshot silent = answered("000123");
  silent.answered = false;
  silent.reading.reset();
  // Answered and judged stay true here; only the missing reading makes the characters an
  // exception.
  NodeSnapshot unclean = answered("000123");
  unclean.reading.reset();
  unclean.why = "a receive came in with a framing error";
  NodeSnapshot never;
  never.address = 5;
  struct Case {
    const char* what;
    NodeSnapshot node;
    // One expectation for each of three reads: the characters in input registers 0 to 2, the
    // counts and seconds in 5 to 8, and the three discrete inputs.
    int characters, status, bits;  // 0: answered; else the exception's code
  };
  const std::vector<Case> cases = {
      {"answered", answered("000123"), 0, 0, 0},
      {"letters", answered("12AB56"), 0, 0, 0},
      {"stale", stale, 0x0A, 0, 0},
      {"not judged", not_judged, 0x04, 0, 0},
      {"no answer", silent, 0x0B, 0, 0},
      {"answered, no clean reading", unclean, 0x04, 0, 0},
      {"never polled", never, 0x0B, 0x0B, 0x0B},
  };
  auto code = [](const std::optional<Refusal>& r) { return r ? static_cast<int>(r->exception) : 0; };
  for (const Case& c : cases) {
    EXPECT_EQ(code(refuse_read(ask(kReadInputRegisters, 0, 3), c.node)), c.characters) << c.what;
    EXPECT_EQ(code(refuse_read(ask(kReadInputRegisters, 5, 4), c.node)), c.status) << c.what;
    EXPECT_EQ(code(refuse_read(ask(kReadDiscreteInputs, 0, 3), c.node)), c.bits) << c.what;
  }
  // The number only where the six are digits; the characters all the same.
  EXPECT_EQ(code(refuse_read(ask(kReadInputRegisters, 3, 2), answered("12AB56"))), 0x04);
  EXPECT_EQ(code(refuse_read(ask(kReadInputRegisters, 3, 2), answered("000123"))), 0);
  // The log says why a verdict does not stand.
  EXPECT_NE(refuse_read(ask(kReadInputRegisters, 0, 9), not_judged)->why.find(not_judged.why), std::string::npos);
}

// A node cannot tell its relay, preset or divider: those are what it last acknowledged through the
// service, and an exception until it has.
TEST(ModbusReads, WhatANodeCannotTellIsWhatItLastAcknowledged) {
  // This node has never been polled. What it acknowledged is served regardless of that, unlike the
  // input registers.
  NodeSnapshot n;
  n.address = 5;
  // A range is refused whole if one value in it is unknown: coil 0 is the relay, so reading both
  // coils fails while coil 1 alone is served.
  EXPECT_EQ(refuse_read(ask(kReadCoils, 0, 2), n)->exception, Exception::device_failure);
  EXPECT_FALSE(refuse_read(ask(kReadCoils, 1, 1), n)) << "the reset coil reads 0";
  EXPECT_TRUE(refuse_read(ask(kReadHoldingRegisters, 3, 3), n));
  n.relay = true;
  n.divider = "000010";
  EXPECT_FALSE(refuse_read(ask(kReadCoils, 0, 2), n));
  EXPECT_FALSE(refuse_read(ask(kReadHoldingRegisters, 3, 3), n));
  // Registers 0 to 2 are the preset and 3 to 5 the divider, so the known divider does not save a
  // read that also covers the preset.
  EXPECT_TRUE(refuse_read(ask(kReadHoldingRegisters, 0, 6), n)) << "no preset yet";
  const Tables t = tables_of(n);
  EXPECT_EQ(t.coils[0], 1);
  EXPECT_EQ(t.coils[1], 0);
  // "000010" is split into "00", "00" and "10", so registers 3 and 4 hold 0x3030 and register 5
  // holds 0x3130.
  EXPECT_EQ(t.holding_registers[3], 0x3030);
  EXPECT_EQ(t.holding_registers[5], 0x3130);
}

TEST(ModbusReads, TheTablesOfANode) {
  NodeSnapshot n = answered("012345");
  n.stale = true;
  // Chosen to need both words: the high register is 1 and the low one 7.
  n.counts = 65536 + 7;
  // The fraction is dropped, not rounded: 70000 is 1 * 65536 + 4464, where rounding up would give
  // 4465 in the low register.
  n.since_answer_s = 70000.6;
  Tables t = tables_of(n);
  // In order: three registers of characters, then the number, the counts and the seconds as pairs
  // with the high word first. 12345 fits in 16 bits, so its high word is 0.
  EXPECT_EQ(std::vector<std::uint16_t>(t.input_registers, t.input_registers + kInputRegisters),
            (std::vector<std::uint16_t>{0x3031, 0x3233, 0x3435, 0, 12345, 1, 7, 1, 70000 - 65536}));
  EXPECT_EQ(std::vector<std::uint8_t>(t.discrete_inputs, t.discrete_inputs + kDiscreteInputs),
            (std::vector<std::uint8_t>{1, 1, 1}));
  // The largest six-digit number is 15 * 65536 + 16959, so it does not fit in a single register.
  n.reading = "999999";
  // With no last answer both words read 0xFFFF, which a client can tell from 0, an answer just
  // now.
  n.since_answer_s.reset();
  t = tables_of(n);
  EXPECT_EQ(t.input_registers[3], 999999 >> 16);
  EXPECT_EQ(t.input_registers[4], 999999 & 0xFFFF);
  EXPECT_EQ(t.input_registers[7], 0xFFFF) << "never answered";
  EXPECT_EQ(t.input_registers[8], 0xFFFF);
}

// Runs a PDU through read_request and plan_write and flattens the plan to text. A refusal by
// read_request makes std::get throw, so an "exception N" string can only come from plan_write.
std::vector<std::string> plan_of(const Bytes& pdu) {
  const auto asked = std::get<Asked>(read_request(0x1b, pdu, true));
  const auto plan = plan_write(asked);
  if (const auto* refusal = std::get_if<Refusal>(&plan))
    return {"exception " + std::to_string(static_cast<int>(refusal->exception))};
  std::vector<std::string> out;
  for (const Request& r : std::get<std::vector<Request>>(plan)) {
    std::string line = r.command;
    // Operands are joined with spaces, so a value that itself holds a space looks like two
    // operands in the expected text.
    for (const auto& o : r.operands) line += " " + o;
    out.push_back(line);
  }
  return out;
}

// What a write becomes: the API's own requests, in the order of the coils or the blocks written.
TEST(ModbusWrites, WhatAWritePutsOnTheQueue) {
  using Plan = std::vector<std::string>;
  EXPECT_EQ(plan_of({0x05, 0, 0, 0xFF, 0}), Plan{"relay 1b on"});
  EXPECT_EQ(plan_of({0x05, 0, 0, 0, 0}), Plan{"relay 1b off"});
  EXPECT_EQ(plan_of({0x05, 0, 1, 0xFF, 0}), Plan{"reset 1b"});
  // An empty plan is not a refusal: there is nothing to queue, and no exception is given.
  EXPECT_EQ(plan_of({0x05, 0, 1, 0, 0}), Plan{}) << "0 on the reset coil asks nothing";
  EXPECT_EQ(plan_of({0x0F, 0, 0, 0, 2, 1, 0b11}), (Plan{"relay 1b on", "reset 1b"}));
  EXPECT_EQ(plan_of({0x10, 0, 0, 0, 6, 12, '1', '2', '3', '4', '5', '6', '0', '0', '0', '0', '1', '0'}),
            (Plan{"preset 1b 123456", "divider 1b 000010"}));
  // Space and ~ are the first and last printable ASCII characters, so this value tests both ends
  // of the accepted range; 0x0D and 0xB0 below lie outside it.
  EXPECT_EQ(plan_of({0x10, 0, 3, 0, 3, 6, 'A', 'b', ' ', '~', '0', '9'}), Plan{"divider 1b Ab ~09"});
  // Registers 1 to 3 would take the last four characters of the preset and the first two of the
  // divider. The range is inside the map, so it is plan_write that refuses it.
  EXPECT_EQ(plan_of({0x10, 0, 1, 0, 3, 6, '1', '2', '3', '4', '5', '6'}), Plan{"exception 2"}) << "a part of two values";
  EXPECT_EQ(plan_of({0x10, 0, 0, 0, 2, 4, '1', '2', '3', '4'}), Plan{"exception 2"}) << "a part of one";
  EXPECT_EQ(plan_of({0x10, 0, 0, 0, 3, 6, '1', '2', 0x0D, '4', '5', '6'}), Plan{"exception 3"});
  EXPECT_EQ(plan_of({0x10, 0, 0, 0, 3, 6, '1', '2', 0xB0, '4', '5', '6'}), Plan{"exception 3"});
}

// A JobResult is an HTTP status with its JSON body, and both count. Two cases share status 503 and
// differ only in the error text: a line that is down gives 0x0A, a stopping service 0x06.
TEST(ModbusWrites, TheVerdictDecidesTheAnswer) {
  const Request relay{"relay", {"1b", "on"}};
  struct Case {
    const char* what;
    JobResult result;
    int expected;  // 0: acknowledged
  };
  const std::vector<Case> cases = {
      {"answered", {200, {{"answered", true}, {"judged", true}}}, 0},
      {"no answer", {200, {{"answered", false}, {"judged", true}}}, 0x0B},
      {"not judged", {200, {{"answered", nullptr}, {"judged", false}, {"reason", "a late reply"}}}, 0x04},
      {"the line went down", {503, {{"error", "line down: the device went away"}}}, 0x0A},
      {"the service stops", {503, {{"error", "the service is stopping"}}}, 0x06},
      {"the operation failed", {500, {{"error", "the operation's prompt did not take the operands"}}}, 0x04},
  };
  for (const Case& c : cases) {
    const auto refusal = refuse_result(relay, c.result);
    EXPECT_EQ(refusal ? static_cast<int>(refusal->exception) : 0, c.expected) << c.what;
  }
  // Index 2 is the "not judged" case, so a row inserted before it would break this line. The
  // reason names the request as well as the cause.
  EXPECT_NE(refuse_result(relay, cases[2].result)->why.find("relay 1b: not judged: a late reply"), std::string::npos);
  EXPECT_EQ(refuse_push("the command queue is full").exception, Exception::busy);
  EXPECT_EQ(refuse_push("line down: no such device").exception, Exception::path_unavailable);
  EXPECT_EQ(refuse_push("the service is stopping").exception, Exception::busy);
}

// Makes a pass with node 5 alone, in one of three states: a reading means answered, nullopt means
// judged silent, and judged false leaves answered unset.
PassResult pass_of(const std::optional<std::string>& reading, bool judged = true) {
  PassResult p;
  PolledNode n;
  n.address = 5;
  n.judged = judged;
  if (judged) n.answered = reading.has_value();
  n.reading = reading;
  // A fixed time, so the age of the answer can be checked exactly: seen from second 1012 it is
  // 12.0.
  n.time = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  p.nodes.push_back(n);
  return p;
}

// When the node last answered and whether it is stale follow the passes; the counts are those the
// metrics added up, as a Modbus 32-bit counter that wraps.
TEST(ModbusState, LastAnswerStalenessAndCounts) {
  // 2^32 + 12 wraps to 12 in a 32-bit counter. A double holds this sum exactly, so nothing is lost
  // before the wrap.
  double counted = 4294967296.0 + 12;
  // The count source knows node 5 only; for another address it returns nullopt, which the snapshot
  // shows as 0.
  ModbusState state([&](int address) { return address == 5 ? std::optional<double>(counted) : std::nullopt; });
  const auto later = std::chrono::system_clock::time_point(std::chrono::seconds(1012));
  EXPECT_FALSE(state.node(5, later).polled);
  state.pass(pass_of(std::string("000100")));
  NodeSnapshot n = state.node(5, later);
  EXPECT_TRUE(n.polled);
  EXPECT_EQ(n.counts, 12u);
  EXPECT_EQ(state.node(6, later).counts, 0u);
  EXPECT_EQ(n.since_answer_s, 12.0);
  EXPECT_FALSE(n.stale);
  state.line(false, "the device went away");
  EXPECT_TRUE(state.node(5, later).stale);
  // A new pass clears the staleness by itself, even one the node did not answer; no call reports
  // the line up in between.
  state.pass(pass_of(std::nullopt));
  n = state.node(5, later);
  EXPECT_FALSE(n.answered);
  EXPECT_FALSE(n.stale) << "a pass since";
  EXPECT_EQ(n.since_answer_s, 12.0) << "from the last pass it answered";
  state.pass(pass_of(std::nullopt, false));
  EXPECT_FALSE(state.node(5, later).judged);
}

// A write's effect is remembered only once the node acknowledged it, whoever asked.
TEST(ModbusState, WhatTheNodesAcknowledged) {
  // With no count source, node() still works and can be asked for what was acknowledged.
  ModbusState state(nullptr);
  VerdictEvent v;
  v.command = "relay";
  v.address = 5;
  v.body = {{"relay", "on"}};
  v.outcome = Outcome::no_answer;
  state.verdict(v);
  EXPECT_FALSE(state.node(5, {}).relay);
  v.outcome = Outcome::answered;
  state.verdict(v);
  EXPECT_EQ(state.node(5, {}).relay, true);
  // The event is reused, so its outcome is still answered from the relay step. The body's key
  // depends on the command: "relay" for a relay, "value" for a preset.
  v.command = "preset";
  v.body = {{"value", "123456"}};
  state.verdict(v);
  EXPECT_EQ(state.node(5, {}).preset, "123456");
  // The acknowledged values are kept apart, so a preset's verdict leaves the relay's state as it
  // was.
  EXPECT_EQ(state.node(5, {}).relay, true);
}

}  // namespace
}  // namespace okavin::service::modbus
