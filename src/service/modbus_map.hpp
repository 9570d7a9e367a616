#pragma once
// The Modbus gateway's register map, apart from sockets and frames: what a request asks (read off
// its PDU), whether it is served, the values of a node's four tables, what a write becomes on the
// queue (the API's own requests, so that the same operand rules hold), and which exception answers
// a verdict that is not an answer. The unit identifier is the node address.
//
//   input registers   0-2  the six characters of the reading, two a register (the first the high byte)
//                     3-4  the reading as a number, where the six are digits (high word first)
//                     5-6  the counts okavin_counts_total added up, as a 32-bit counter (high word first)
//                     7-8  seconds since the node last answered (high word first; 4294967295: not yet)
//   discrete inputs   0 answered, 1 judged, 2 stale (the line is down: the last known)
//   coils             0 the relay (write: Set relay), 1 reset (write 1: Reset node)
//   holding registers 0-2 preset, 3-5 divider (six characters; written whole: the operation)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/job_queue.hpp"
#include "service/requests.hpp"

namespace okavin::service::modbus {

// The exceptions the gateway answers with, as Modbus numbers them.
enum class Exception : std::uint8_t {
  illegal_function = 0x01,      // a function not served (every write without --modbus-writes)
  illegal_address = 0x02,       // outside the map
  illegal_value = 0x03,         // a quantity or a value the function cannot take
  device_failure = 0x04,        // a verdict not judged, a reading not clean: the log says why
  busy = 0x06,                  // the queue is full, or the service is stopping
  path_unavailable = 0x0A,      // the line is down; or a unit no node can be (0, 248 to 255)
  target_failed = 0x0B,         // the node did not answer
};

// A request refused, and why, for the log.
struct Refusal {
  Exception exception;
  std::string why;
};

// A frame that is no Modbus request (a function code with its exception bit): the connection ends.
struct Malformed {
  std::string why;
};

constexpr int kFirstUnit = 1;
constexpr int kLastUnit = 247;
constexpr int kCoils = 2;
constexpr int kDiscreteInputs = 3;
constexpr int kHoldingRegisters = 6;
constexpr int kInputRegisters = 9;

enum Function : std::uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteCoil = 0x05,
  kWriteCoils = 0x0F,
  kWriteRegisters = 0x10,
};

// What a request asks, read off its PDU (the function code and what follows).
struct Asked {
  int unit = 0;
  int function = 0;
  int address = 0;
  int count = 0;
  std::vector<bool> coils;              // what a coil write writes
  std::vector<std::uint16_t> registers; // what a register write writes
  bool write() const { return function == kWriteCoil || function == kWriteCoils || function == kWriteRegisters; }
};

// The request's fields, or why it is refused (function, unit, quantity, address, in that order).
std::variant<Asked, Refusal, Malformed> read_request(int unit, std::span<const std::uint8_t> pdu, bool writes);

// What the gateway knows of a node when a request comes: from the refresh passes (polled nodes only)
// and from the verdicts of the writes that any client asked for.
struct NodeSnapshot {
  int address = 0;
  bool polled = false;  // a refresh pass has told of it
  bool answered = false;
  bool judged = false;
  bool stale = false;
  std::optional<std::string> reading;
  std::string why;      // why there is no reading, when there is none
  std::uint32_t counts = 0;
  std::optional<double> since_answer_s;
  std::optional<bool> relay;          // as the node last acknowledged it
  std::optional<std::string> preset;  // likewise
  std::optional<std::string> divider;
};

// Why a read of `node` is not answered, if it is not.
std::optional<Refusal> refuse_read(const Asked& asked, const NodeSnapshot& node);

// The node's four tables, whole; a read answers the part it asks for.
struct Tables {
  std::uint8_t coils[kCoils] = {};
  std::uint8_t discrete_inputs[kDiscreteInputs] = {};
  std::uint16_t holding_registers[kHoldingRegisters] = {};
  std::uint16_t input_registers[kInputRegisters] = {};
};
Tables tables_of(const NodeSnapshot& node);

// The operations a write asks for, in order, as the API would take them; or why it is refused.
std::variant<std::vector<Request>, Refusal> plan_write(const Asked& asked);

// Why a job's result does not let the write be acknowledged, if it does not.
std::optional<Refusal> refuse_result(const Request& request, const JobResult& result);
// Likewise for a job the queue would not take, with the queue's reason.
Refusal refuse_push(const std::string& why);

}  // namespace okavin::service::modbus
