/*
 * Checks Modbus requests and lays out a node's values for the answers, with nothing kept between
 * calls. read_request turns raw PDU bytes into an Asked whose ranges are already checked, and the
 * functions after it lean on those ranges. On the read side, refuse_read decides whether the
 * snapshot can back the registers asked for, and tables_of lays the values out. On the write side,
 * plan_write makes queue requests, and refuse_push and refuse_result turn a failure at either
 * stage into an exception.
 */
#include "service/modbus_map.hpp"

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "protocol/hex.hpp"

namespace okavin::service::modbus {
namespace {

// Big-endian, as Modbus sends its words: bytes 01 02 give 258. The caller must know that at + 1 is
// inside the PDU, since nothing is checked here.
int word(std::span<const std::uint8_t> pdu, std::size_t at) { return pdu[at] << 8 | pdu[at + 1]; }

// An empty string passes too, so whoever converts the text must check its length first, as
// tables_of does.
bool digits(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

// Whether the read of `asked` covers any of the registers or bits from `first` to `last`.
bool covers(const Asked& asked, int first, int last) {
  // Two inclusive ranges overlap when each begins no later than the other ends. A read of address
  // 2, count 2 spans 2 to 3 and so touches both the preset (0-2) and the divider (3-5).
  return asked.address <= last && asked.address + asked.count - 1 >= first;
}

// Fills two registers, high word first: 70000 becomes 1 and 4464.
void put32(std::uint16_t* to, std::uint32_t value) {
  to[0] = static_cast<std::uint16_t>(value >> 16);
  to[1] = static_cast<std::uint16_t>(value & 0xFFFF);
}

// Needs six characters, as they are indexed without a check; "12" becomes 0x3132. The cast to an
// unsigned byte comes before the widening, or a negative char would set the high bits of the
// register.
void put_characters(std::uint16_t* to, const std::string& six) {
  for (std::size_t i = 0; i < 3; ++i)
    to[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(six[2 * i]) << 8 | static_cast<std::uint8_t>(six[2 * i + 1]));
}

// The service's own word for a line that is down, as the queue and the bus master give it.
bool line_down(const std::string& error) { return error.rfind("line down", 0) == 0; }

// Keeps the length, one '?' for each byte outside printable ASCII, whether char is signed or not.
// It serves two ends: text fit for a log line, and, by comparing the result with the input, a test
// in plan_write.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  return out;
}

}  // namespace

// The first check that fails picks the answer, so the order of the checks is part of the
// behaviour. Malformed is kept for a PDU with no usable function code; whatever else is wrong
// becomes a Refusal.
std::variant<Asked, Refusal, Malformed> read_request(int unit, std::span<const std::uint8_t> pdu, bool writes) {
  if (pdu.empty()) return Malformed{"no function code"};
  Asked a;
  a.unit = unit;
  a.function = pdu[0];
  if (a.function >= 0x80) return Malformed{"a function code with the exception bit"};
  int table = 0;  // the size of the table the function reaches
  int most = 0;   // the most values one request may carry
  // The limits keep frames within the 253-byte PDU: 1968 coils or 123 registers are both 246 data
  // bytes, 252 with the six bytes before them.
  switch (a.function) {
    case kReadCoils: table = kCoils, most = 2000; break;
    case kReadDiscreteInputs: table = kDiscreteInputs, most = 2000; break;
    case kReadHoldingRegisters: table = kHoldingRegisters, most = 125; break;
    case kReadInputRegisters: table = kInputRegisters, most = 125; break;
    case kWriteCoil: table = kCoils, most = 1; break;
    case kWriteCoils: table = kCoils, most = 1968; break;
    case kWriteRegisters: table = kHoldingRegisters, most = 123; break;
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "function %02x is not served", a.function);
      return Refusal{Exception::illegal_function, buf};
    }
  }
  if (a.write() && !writes) return Refusal{Exception::illegal_function, "writes are off (--modbus-writes)"};
  if (unit < kFirstUnit || unit > kLastUnit)
    return Refusal{Exception::path_unavailable, "unit " + std::to_string(unit) + ": no node is reachable there (units 1 to 247)"};
  // Function, address and one more word make five bytes, the least that a served function has.
  // Past this line both word() calls below are in range.
  if (pdu.size() < 5) return Refusal{Exception::illegal_value, "the request is too short for its function"};
  a.address = word(pdu, 1);
  // A single-coil write has a value where the other functions have a quantity, so the count is set
  // here and not read.
  if (a.function == kWriteCoil) {
    const int value = word(pdu, 3);
    if (pdu.size() != 5 || (value != 0xFF00 && value != 0x0000))
      return Refusal{Exception::illegal_value, "a coil is written 0000 or ff00"};
    a.count = 1;
    a.coils = {value == 0xFF00};
  } else {
    a.count = word(pdu, 3);
    if (a.count < 1 || a.count > most) return Refusal{Exception::illegal_value, "quantity " + std::to_string(a.count)};
    if (a.function == kWriteCoils || a.function == kWriteRegisters) {
      // Rounded up to whole bytes: 10 coils take (10 + 7) / 8 = 2.
      const std::size_t bytes = a.function == kWriteCoils ? static_cast<std::size_t>((a.count + 7) / 8)
                                                          : static_cast<std::size_t>(2 * a.count);
      // The size test stands first because it guards pdu[5]. The two equalities then make the data
      // exactly as long as the quantity needs, which the loop below relies on.
      if (pdu.size() < 6 || pdu[5] != bytes || pdu.size() != 6 + bytes)
        return Refusal{Exception::illegal_value, "the byte count does not match the quantity"};
      // Coils are packed lowest bit first: coil 9 of the request is bit 1 of the second data byte,
      // pdu[7].
      for (int i = 0; i < a.count; ++i) {
        if (a.function == kWriteCoils)
          a.coils.push_back((pdu[6 + static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1);
        else
          a.registers.push_back(static_cast<std::uint16_t>(word(pdu, 6 + 2 * static_cast<std::size_t>(i))));
      }
    } else if (pdu.size() != 5) {
      return Refusal{Exception::illegal_value, "the request is longer than its function"};
    }
  }
  // With six holding registers, address 4 quantity 2 just fits and address 5 quantity 2 is
  // refused. Both numbers come from 16-bit words, so the int sum cannot overflow.
  if (a.address + a.count > table)
    return Refusal{Exception::illegal_address, "address " + std::to_string(a.address) + " quantity " +
                                                   std::to_string(a.count) + " is outside the map"};
  return a;
}

// Only the part the read covers counts: a value that is not known refuses a read that touches it
// and no other.
std::optional<Refusal> refuse_read(const Asked& asked, const NodeSnapshot& node) {
  const std::string n = "node " + hex2(node.address);
  switch (asked.function) {
    case kReadCoils:
      if (covers(asked, 0, 0) && !node.relay)
        return Refusal{Exception::device_failure,
                       n + ": its relay has not been switched since the service started (a node cannot tell it)"};
      // Reached as well by a read of the reset coil alone, which needs no knowledge of the node
      // and reads 0.
      return std::nullopt;
    case kReadHoldingRegisters:
      if (covers(asked, 0, 2) && !node.preset)
        return Refusal{Exception::device_failure, n + ": no preset acknowledged since the service started"};
      if (covers(asked, 3, 5) && !node.divider)
        return Refusal{Exception::device_failure, n + ": no divider acknowledged since the service started"};
      return std::nullopt;
    default:
      break;
  }
  // Discrete inputs and input registers both come from the refresh passes, so without one there is
  // nothing to answer with.
  if (!node.polled) return Refusal{Exception::target_failed, n + ": no refresh pass has read it (is it polled?)"};
  // The discrete inputs are themselves the state of the node, and registers 5-8 hold counts and
  // age. These are answered even when the line is down or the node is silent.
  if (asked.function != kReadInputRegisters || !covers(asked, 0, 4)) return std::nullopt;
  // Tested before the verdict, because the other fields of a stale node are only the last known
  // ones.
  if (node.stale) return Refusal{Exception::path_unavailable, n + ": the line is down"};
  if (!node.judged) return Refusal{Exception::device_failure, n + ": not judged: " + node.why};
  if (!node.answered) return Refusal{Exception::target_failed, n + ": no answer"};
  if (!node.reading) return Refusal{Exception::device_failure, n + ": no reading: " + node.why};
  // Only the numeric registers need digits: a reading "12E456" is still served from registers 0-2,
  // but a read of 0-4 is refused.
  if (covers(asked, 3, 4) && !digits(*node.reading))
    return Refusal{Exception::device_failure, n + ": the reading \"" + printable(*node.reading) + "\" is not a number"};
  return std::nullopt;
}

// What is not known stays zero, which looks like a real value, so refuse_read has to be asked
// before these tables are used.
Tables tables_of(const NodeSnapshot& node) {
  Tables t;
  t.coils[0] = node.relay.value_or(false) ? 1 : 0;
  t.discrete_inputs[0] = node.answered ? 1 : 0;
  t.discrete_inputs[1] = node.judged ? 1 : 0;
  t.discrete_inputs[2] = node.stale ? 1 : 0;
  if (node.preset) put_characters(t.holding_registers, *node.preset);
  if (node.divider) put_characters(t.holding_registers + 3, *node.divider);
  // The length check guards put_characters and bounds the number to 999999, so stoul cannot
  // overflow. "004250" gives 0x3030, 0x3432, 0x3530 and then the number as 0 and 4250.
  if (node.reading && node.reading->size() == 6) {
    put_characters(t.input_registers, *node.reading);
    if (digits(*node.reading)) put32(t.input_registers + 3, static_cast<std::uint32_t>(std::stoul(*node.reading)));
  }
  put32(t.input_registers + 5, node.counts);
  // The largest value is reserved for a node that has not answered, so a real age is capped one
  // below it. The cast drops fractions: 12.9 s reads as 12.
  constexpr double kNotYet = std::numeric_limits<std::uint32_t>::max();
  put32(t.input_registers + 7, static_cast<std::uint32_t>(node.since_answer_s ? std::min(*node.since_answer_s, kNotYet - 1) : kNotYet));
  return t;
}

// All or nothing: the plan is only built here, so a refusal halfway leaves no operation queued. An
// empty plan is a valid result, as for a 0 written to the reset coil.
std::variant<std::vector<Request>, Refusal> plan_write(const Asked& asked) {
  const std::string address = "0x" + hex2(asked.unit);
  std::vector<Request> plan;
  // The operands pass through parse_operation as JSON text, so its rules judge them and its reason
  // goes into the refusal.
  auto take = [&](const std::string& op, const nlohmann::json& body) -> std::optional<Refusal> {
    std::string why;
    auto request = parse_operation(address, op, body.dump(), why);
    if (!request) return Refusal{Exception::illegal_value, why};
    plan.push_back(std::move(*request));
    return std::nullopt;
  };
  if (asked.function == kWriteRegisters) {
    // Each value is three registers written whole: a part of one is no six characters.
    if ((asked.address != 0 && asked.address != 3) || asked.count % 3 != 0)
      return Refusal{Exception::illegal_address, "the preset is registers 0-2 and the divider 3-5, each written whole"};
    for (std::size_t at = 0; at < asked.registers.size(); at += 3) {
      std::string six;
      for (std::size_t i = at; i < at + 3; ++i) {
        // The reverse of put_characters: 0x3132 becomes "12".
        six += static_cast<char>(asked.registers[i] >> 8);
        six += static_cast<char>(asked.registers[i] & 0xFF);
      }
      // Bytes that are not ASCII make no JSON text; what else the value must be, the API's rules say.
      if (printable(six) != six) return Refusal{Exception::illegal_value, "a value is six printable characters"};
      // Registers 0-5 in one write make two operations, the preset at 0 and the divider at 3. A
      // write that begins at address 3 also has at == 0, hence the test of the address.
      const bool preset = asked.address == 0 && at == 0;
      if (auto refused = take(preset ? "preset" : "divider", {{"value", six}})) return *refused;
    }
    return plan;
  }
  // Operations keep the order of the coils: 0 and 1 written from address 0 become relay off, then
  // reset.
  for (int i = 0; i < asked.count; ++i) {
    const bool on = asked.coils[static_cast<std::size_t>(i)];
    const int coil = asked.address + i;
    std::optional<Refusal> refused;
    if (coil == 0) refused = take("relay", {{"state", on ? "on" : "off"}});
    else if (on) refused = take("reset", nlohmann::json::object());  // 0 on the reset coil asks nothing
    if (refused) return *refused;
  }
  return plan;
}

// The tests go from the job to the node: whether it ran, whether its outcome was judged, whether
// the node answered. A field absent from the body counts as false, so an incomplete result is
// never acknowledged.
std::optional<Refusal> refuse_result(const Request& request, const JobResult& result) {
  const std::string what = request.command + " " + hex2(static_cast<int>(std::stol(request.operands.at(0), nullptr, 16)));
  // This status stands for a line that is down as well as a full queue, and only the error text
  // tells them apart.
  if (result.status == 503) {
    const std::string error = result.body.value("error", "");
    return Refusal{line_down(error) ? Exception::path_unavailable : Exception::busy, what + ": " + error};
  }
  if (result.status != 200) return Refusal{Exception::device_failure, what + ": " + result.body.value("error", "failed")};
  if (result.body.value("judged", false) != true)
    return Refusal{Exception::device_failure, what + ": not judged: " + result.body.value("reason", "")};
  if (result.body.value("answered", false) != true) return Refusal{Exception::target_failed, what + ": no answer"};
  return std::nullopt;
}

// The reason's opening words choose the exception; a reason that does not begin with "line down"
// is answered as busy.
Refusal refuse_push(const std::string& why) {
  return Refusal{line_down(why) ? Exception::path_unavailable : Exception::busy, why};
}

}  // namespace okavin::service::modbus
