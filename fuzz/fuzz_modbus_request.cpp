// The Modbus gateway's map on any PDU: a request is served only inside the map, a write only with
// writes on, and what a write puts on the queue is one of the node operations, on the unit asked,
// with a value of six printable characters where it carries one.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "protocol/hex.hpp"
#include "service/modbus_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin::service::modbus;
  if (size < 2) return 0;
  const int unit = data[0];
  const bool writes = data[1] & 1;
  const auto request = read_request(unit, std::span<const std::uint8_t>(data + 2, size - 2), writes);
  const auto* asked = std::get_if<Asked>(&request);
  if (!asked) return 0;
  const int table = asked->function == kReadInputRegisters    ? kInputRegisters
                    : asked->function == kReadDiscreteInputs  ? kDiscreteInputs
                    : asked->function == kReadHoldingRegisters || asked->function == kWriteRegisters ? kHoldingRegisters
                                                                                                     : kCoils;
  if (asked->count < 1 || asked->address < 0 || asked->address + asked->count > table) std::abort();
  if (asked->unit < kFirstUnit || asked->unit > kLastUnit) std::abort();
  if (!asked->write()) {
    NodeSnapshot node;
    node.address = unit;
    refuse_read(*asked, node);
    tables_of(node);
    return 0;
  }
  if (!writes) std::abort();
  const auto plan = plan_write(*asked);
  if (const auto* requests = std::get_if<std::vector<okavin::service::Request>>(&plan)) {
    for (const auto& r : *requests) {
      if (r.operands.empty() || r.operands[0] != okavin::hex(unit)) std::abort();
      if (r.command == "preset" || r.command == "divider") {
        if (r.operands.size() != 2 || r.operands[1].size() != 6) std::abort();
        for (char c : r.operands[1])
          if (c < 0x20 || c > 0x7E) std::abort();
      } else if (r.command != "relay" && r.command != "reset") {
        std::abort();
      }
    }
  }
  return 0;
}
