#pragma once
// What the Modbus gateway answers reads from, kept as the bus master tells it: each polled node's
// last pass, its counts and when it last answered, and what the nodes last acknowledged of the
// writes any client asked for (a node cannot tell its relay, preset or divider back).
#include <map>
#include <mutex>

#include "service/bus_events.hpp"
#include "service/modbus_map.hpp"

namespace okavin::service::modbus {

// What a count rose by from one reading to the next. A reading that fell (a preset, a reset, six
// digits that wrapped) begins the count again from there and adds nothing: no count is made up.
std::uint64_t count_rise(unsigned long before, unsigned long now);

class ModbusState final : public BusListener {
 public:
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;

  NodeSnapshot node(int address, SystemTime now) const;

 private:
  struct Node {
    std::optional<PolledNode> polled;
    std::optional<unsigned long> number;  // the last reading that was digits, for the counts
    std::uint32_t counts = 0;             // wraps as a Modbus 32-bit counter does
    std::optional<SystemTime> answered_at;
    std::optional<bool> relay;
    std::optional<std::string> preset, divider;
  };
  mutable std::mutex mutex_;
  std::map<int, Node> nodes_;
};

}  // namespace okavin::service::modbus
